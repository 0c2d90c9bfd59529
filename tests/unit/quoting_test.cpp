#include "core/quoting.h"

#include <gtest/gtest.h>

#include "core/command_line.h"
#include "core/wtf8.h"

namespace handover {
namespace {

struct QuoteCase {
    const char* argument;
    const char* quoted;
};

const QuoteCase quoteCases[] = {
    {"C:\\App\\app.exe", "C:\\App\\app.exe"},
    {"app", "app"},
    {"", "\"\""},
    // a blank or a tab: the whole word in quotes
    {"C:\\Program Files\\My App\\My App.exe", "\"C:\\Program Files\\My App\\My App.exe\""},
    {"C:\\a\tb.exe", "\"C:\\a\tb.exe\""},
    // backslashes alone are left as they are, even at the end
    {"C:\\dir\\", "C:\\dir\\"},
    {"\\\\server\\share\\app.exe", "\\\\server\\share\\app.exe"},
    // inside quotes, the backslashes at the end are doubled
    {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
    {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
    // a double quote gets a backslash, and the backslashes before it are doubled
    {"a\"b", "a\\\"b"},
    {"a\\\"b", "a\\\\\\\"b"},
    {"a\\\\\"b", "a\\\\\\\\\\\"b"},
    {"\"", "\\\""},
    {"a b\"c", "\"a b\\\"c\""},
    {"a b\\\"c\\", "\"a b\\\\\\\"c\\\\\""},
    // other characters pass unchanged
    {"C:\\\xC3\xA9\xE4\xB8\xAD\\app.exe", "C:\\\xC3\xA9\xE4\xB8\xAD\\app.exe"},
};

TEST(QuoteArgument, Cases) {
    for (const QuoteCase& c : quoteCases) EXPECT_EQ(quoteArgument(c.argument), c.quoted) << c.argument;
}

// Quoting and splitting check each other: a quoted word alone on a command
// line splits back into that very word, and so does each word of a line of
// several.
TEST(QuoteArgument, SplitsBackUnchanged) {
    std::vector<std::string> words;
    std::string line;
    for (const QuoteCase& c : quoteCases) {
        std::string quoted = quoteArgument(c.argument);
        EXPECT_EQ(splitCommandLine(utf16FromWtf8(quoted)), std::vector<std::string>{c.argument}) << quoted;
        words.push_back(c.argument);
        line += (line.empty() ? "" : " ") + quoted;
    }
    EXPECT_EQ(splitCommandLine(utf16FromWtf8(line)), words) << line;
}

TEST(QuoteForMessage, EscapesBackslashesAndQuotes) {
    EXPECT_EQ(quoteForMessage("C:\\App\\app"), "\"C:\\\\App\\\\app\"");
    EXPECT_EQ(quoteForMessage("say \"hi\""), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(quoteForMessage("app"), "\"app\"");
    EXPECT_EQ(quoteForMessage(""), "\"\"");
    EXPECT_EQ(quoteForMessage("\xC3\xA9 x\ty"), "\"\xC3\xA9 x\ty\"");
}

}  // namespace
}  // namespace handover
