#include "core/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace handover {
namespace {

struct SplitCase {
    std::u16string line;
    std::vector<std::string> words;
};

class SplitCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, GivesTheWords) {
    EXPECT_EQ(splitCommandLine(GetParam().line), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SplitCommandLine,
    ::testing::Values(
        // blanks and tabs separate; nothing else does
        SplitCase{u"prog a b", {"prog", "a", "b"}},
        SplitCase{u"prog \t a\t\tb  ", {"prog", "a", "b"}},
        SplitCase{u"prog a\nb a\rb a\vb", {"prog", "a\nb", "a\rb", "a\vb"}},
        SplitCase{u"", {}},
        SplitCase{u"   \t ", {}},
        // the program name follows the same rules as the rest
        SplitCase{u"\"C:\\Program Files\\h.exe\" -pid 1", {"C:\\Program Files\\h.exe", "-pid", "1"}},
        SplitCase{u"C:\\a\\\"b c\" d", {"C:\\a\"b", "c d"}},
        // quotes may enclose the whole word or a part of it
        SplitCase{u"p \"--new-asar=C:\\a b\\x.asar\"", {"p", "--new-asar=C:\\a b\\x.asar"}},
        SplitCase{u"p --new-asar=\"C:\\a b\\x.asar\"", {"p", "--new-asar=C:\\a b\\x.asar"}},
        SplitCase{u"p a\"b c\"d", {"p", "ab cd"}},
        // backslashes are literal unless a quote follows
        SplitCase{u"p a\\b a\\\\b \\\\", {"p", "a\\b", "a\\\\b", "\\\\"}},
        SplitCase{u"p \\\"a", {"p", "\"a"}},              // 1 backslash: literal quote
        SplitCase{u"p \\\\\"a b\"", {"p", "\\a b"}},      // 2: one backslash, quote delimits
        SplitCase{u"p \\\\\\\"a", {"p", "\\\"a"}},        // 3: one backslash, literal quote
        SplitCase{u"p \\\\\\\\\"a b\"", {"p", "\\\\a b"}},  // 4: two backslashes, quote delimits
        // a quoted value ending in one backslash swallows the rest of the line
        SplitCase{u"p \"C:\\dir\\\" -pid 1", {"p", "C:\\dir\" -pid 1"}},
        SplitCase{u"p \"C:\\dir\\\\\" -pid 1", {"p", "C:\\dir\\", "-pid", "1"}},
        // two quotes inside quotes: a literal quote, and the quoted stretch ends
        SplitCase{u"p \"a\"\"b c\"", {"p", "a\"b", "c"}},
        SplitCase{u"p \"a\"\"\"b c\"", {"p", "a\"b c"}},
        // outside quotes, "" opens and closes at once
        SplitCase{u"p a\"\"b", {"p", "ab"}},
        // empty words count
        SplitCase{u"p \"\" \"\"", {"p", "", ""}},
        SplitCase{u"\"\" x", {"", "x"}},
        // an unclosed quote runs to the end; held backslashes are written out
        SplitCase{u"p \"a b", {"p", "a b"}},
        SplitCase{u"p \"a b\\\\", {"p", "a b\\\\"}},
        SplitCase{u"p a\\", {"p", "a\\"}},
        SplitCase{u"p \"", {"p", ""}},
        // non-ASCII, a surrogate pair and unpaired surrogates are kept
        SplitCase{u"p \u00e9\u4e2d \U0001F600", {"p", "\xC3\xA9\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}},
        SplitCase{std::u16string(u"p a") + char16_t(0xD800) + u"b", {"p", "a\xED\xA0\x80" "b"}},
        SplitCase{std::u16string(u"p ") + char16_t(0xDC01), {"p", "\xED\xB0\x81"}}));

}  // namespace
}  // namespace handover
