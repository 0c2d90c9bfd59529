#include "core/wtf8.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

struct Wtf8Case {
    std::u16string utf16;
    std::string utf8;
};

class Wtf8RoundTrip : public ::testing::TestWithParam<Wtf8Case> {};

TEST_P(Wtf8RoundTrip, BothWays) {
    EXPECT_EQ(wtf8FromUtf16(GetParam().utf16), GetParam().utf8);
    EXPECT_EQ(utf16FromWtf8(GetParam().utf8), GetParam().utf16);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Wtf8RoundTrip,
    ::testing::Values(Wtf8Case{u"", ""}, Wtf8Case{u"C:\\x.asar", "C:\\x.asar"},
                      Wtf8Case{u"\u007f\u0080\u07ff\u0800\uffff", "\x7f\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
                      Wtf8Case{u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
                      // unpaired surrogates: their own three-byte form, and back
                      Wtf8Case{std::u16string(1, char16_t(0xD83D)), "\xED\xA0\xBD"},
                      Wtf8Case{std::u16string(1, char16_t(0xDE00)) + u"x", "\xED\xB8\x80x"},
                      // a low surrogate before a high one is two lone units, not a pair
                      Wtf8Case{std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xED\xB8\x80\xED\xA0\xBD"}));

TEST(Utf16FromWtf8, MalformedBytesBecomeReplacementCharacters) {
    EXPECT_EQ(utf16FromWtf8("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(utf16FromWtf8("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form
    EXPECT_EQ(utf16FromWtf8("\xE2\x82"), u"\uFFFD\uFFFD");   // cut short
    EXPECT_EQ(utf16FromWtf8("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // beyond U+10FFFF
    // a surrogate pair as two three-byte halves: the pair's form is F0 90 80 80
    EXPECT_EQ(utf16FromWtf8("\xED\xA0\x80\xED\xB0\x80"), std::u16string(6, u'\uFFFD'));
    EXPECT_EQ(utf16FromWtf8("a\xED\xAF\xBF\xED\xBF\xBF" "b"), u"a" + std::u16string(6, u'\uFFFD') + u"b");
    // a high half before a high half, or a low half first, is no pair: lone units
    EXPECT_EQ(utf16FromWtf8("\xED\xA0\x80\xED\xA0\x81\xED\xB0\x80"),
              std::u16string(1, char16_t(0xD800)) + std::u16string(6, u'\uFFFD'));
    EXPECT_EQ(utf16FromWtf8("\xED\xB0\x80\xED\xA0\x80"), (std::u16string{char16_t(0xDC00), char16_t(0xD800)}));
    // a high half before a four-byte character stays a lone unit
    EXPECT_EQ(utf16FromWtf8("\xED\xA0\x80\xF0\x90\x80\x80"),
              (std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}));
}

}  // namespace
}  // namespace handover
