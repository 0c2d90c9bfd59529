/*
 * These tests define which texts parsePid accepts as a signed 64-bit decimal number and which it
 * turns down with nullopt. Each row gives one text and its result, and the whole text has to be a
 * number, so a blank at either end is enough to refuse it.
 */
#include "core/pid.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

struct PidCase {
    const char* text;
    // An empty optional means the text was refused, which keeps it apart from a valid 0.
    std::optional<std::int64_t> pid;
};

class ParsePid : public ::testing::TestWithParam<PidCase> {};

TEST_P(ParsePid, ReadsSignedDecimal) {
    EXPECT_EQ(parsePid(GetParam().text), GetParam().pid) << "text: \"" << GetParam().text << '"';
}

// One sign and leading zeros are accepted, so +0042 is 42. Both ends of the 64-bit range must be
// readable, and one step beyond either end gives nullopt, not the nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsePid,
    ::testing::Values(PidCase{"0", 0}, PidCase{"4242", 4242}, PidCase{"+42", 42}, PidCase{"+0042", 42},
                      PidCase{"-1", -1}, PidCase{"-0", 0}, PidCase{"007", 7},
                      PidCase{"9223372036854775807", INT64_MAX},
                      PidCase{"-9223372036854775808", INT64_MIN},
                      PidCase{"9223372036854775808", std::nullopt},
                      PidCase{"-9223372036854775809", std::nullopt},
                      PidCase{"99999999999999999999", std::nullopt}, PidCase{"", std::nullopt},
                      PidCase{"+", std::nullopt}, PidCase{"-", std::nullopt}, PidCase{"abc", std::nullopt},
                      PidCase{" 42", std::nullopt}, PidCase{"42 ", std::nullopt}, PidCase{"0x2a", std::nullopt},
                      PidCase{"1_000", std::nullopt}, PidCase{"1,000", std::nullopt}, PidCase{"++1", std::nullopt},
                      PidCase{"+-1", std::nullopt}, PidCase{"4e2", std::nullopt},
                      PidCase{"\xD9\xA4", std::nullopt}));  // an Arabic-Indic digit is no decimal digit

}  // namespace
}  // namespace handover
