#include "core/control_characters.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

TEST(EscapeControlCharacters, EveryControlCharacterButTheTabIsWrittenOut) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"C:\\new\\app.asar", "C:\\new\\app.asar"},
        // line breaks: a backslash and a letter
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"\n\n", "\\n\\n"},
        {"end\r", "end\\r"},
        // the others: "\x" and two upper-case hex digits
        {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x01\x08\x0B\x0C\x1F\x7F", "\\x01\\x08\\x0B\\x0C\\x1F\\x7F"},
        // the tab, the printable characters around the controls, bytes beyond
        // ASCII (a C1 control's UTF-8 form included) and backslashes stay
        {"t\tt", "t\tt"},
        {" ~", " ~"},
        {"\xC3\xA9\xC2\x9B\x80\xFF", "\xC3\xA9\xC2\x9B\x80\xFF"},
        {"\\x1B\\n", "\\x1B\\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeControlCharacters(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace handover
