#include "core/line_breaks.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

TEST(EscapeLineBreaks, LineFeedAndCarriageReturnBecomeBackslashAndLetter) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"C:\\new\\app.asar", "C:\\new\\app.asar"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"\n\n", "\\n\\n"},
        {"end\r", "end\\r"},
        // other control characters, tabs and bytes beyond ASCII stay as they are
        {std::string("t\tv\vf\fnul\0e\xC3\xA9", 13), std::string("t\tv\vf\fnul\0e\xC3\xA9", 13)},
    };
    for (const Case& c : cases) EXPECT_EQ(escapeLineBreaks(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace handover
