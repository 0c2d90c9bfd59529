/*
 * Holds the parser of SHA-512 hex text to exactly 128 digits in either case, giving 64 bytes, and
 * to no digest for near misses.
 */
#include "core/sha512_hex.h"

#include <gtest/gtest.h>

#include <string>

namespace handover {
namespace {

TEST(Sha512Hex, ReadsOneHundredTwentyEightDigitsOfEitherCase) {
    std::string text;
    // Byte 0 comes from 09 and byte 1 from aF, high digit first.
    for (int i = 0; i < 64; ++i) text += i % 2 ? "aF" : "09";
    const std::optional<Sha512Digest> digest = parseSha512Hex(text);
    ASSERT_TRUE(digest);
    for (int i = 0; i < 64; ++i) EXPECT_EQ((*digest)[i], i % 2 ? 0xAF : 0x09) << i;
}

TEST(Sha512Hex, RefusesEveryOtherText) {
    const std::string valid(128, 'c');
    // The 0x text is 128 characters long, so its x must refuse it, not its length.
    for (const std::string& text : {std::string(), std::string(127, 'c'), std::string(129, 'c'), std::string(64, 'c'),
                                    valid.substr(0, 127) + "g", "x" + valid.substr(1), valid.substr(0, 127) + " ",
                                    " " + valid.substr(1), "0x" + valid.substr(2), valid.substr(0, 127) + '\0'}) {
        EXPECT_FALSE(parseSha512Hex(text)) << text;
    }
}

}  // namespace
}  // namespace handover
