/*
 * Reads hex digits in pairs, high half first, into a fixed-size digest, and gives up at the first
 * wrong character.
 */
#include "core/sha512_hex.h"

namespace handover {
namespace {

int hexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Sha512Digest> parseSha512Hex(std::string_view text) {
    Sha512Digest digest{};
    // With the length settled here, both indexes in the loop stay inside the text.
    if (text.size() != digest.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

}  // namespace handover
