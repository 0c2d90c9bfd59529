/*
 * Checks the text of a whole log line, which is a timestamp, a colon and a blank, the message, and
 * one line feed as the only line break. The timestamp format is also checked by itself, at the
 * edges of its field widths.
 */
#include "core/log_line.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

TEST(LogLine, StampColonBlankMessageLineFeed) {
    EXPECT_EQ(logLine({2026, 3, 7, 9, 5, 1}, "Updater started."), "2026-03-07 09:05:01: Updater started.\n");
}

// Percent signs, quotes and backslashes must come through as they are: the message is not a format
// string.
TEST(LogLine, MessageIsWrittenUnchangedButForItsControlCharacters) {
    const CivilTime t{2026, 12, 31, 23, 59, 59};
    struct Case {
        // Holds its own length, so a NUL can sit inside: "nul\0byte" is 8 bytes, where a C string
        // would end after "nul".
        std::string message;
        std::string line;
    } cases[] = {
        {"", "2026-12-31 23:59:59: \n"},
        {"%s %d %v\\\"", "2026-12-31 23:59:59: %s %d %v\\\"\n"},
        {"tab\tstays", "2026-12-31 23:59:59: tab\tstays\n"},
        // no control character reaches the line: nothing for a terminal to act on
        {std::string("nul\0byte", 8), "2026-12-31 23:59:59: nul\\x00byte\n"},
        {"\x1B[31mred\x1B[0m\x07\x7F", "2026-12-31 23:59:59: \\x1B[31mred\\x1B[0m\\x07\\x7F\n"},
        // a line break cannot start a line of its own
        {"a\nb", "2026-12-31 23:59:59: a\\nb\n"},
        {"Args: --pid=1\r\n2026-01-01 00:00:00: Error: forged", "2026-12-31 23:59:59: Args: --pid=1\\r\\n2026-01-01 00:00:00: Error: forged\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(logLine(t, c.message), c.line) << c.message;
}

// Four digits are the year's least width, not its limit: 999 becomes "0999", while 30827 keeps all
// five.
TEST(FormatTimestamp, FieldsAreZeroPadded) {
    struct Case {
        CivilTime time;
        const char* text;
    } cases[] = {
        {{2026, 1, 2, 3, 4, 5}, "2026-01-02 03:04:05"},
        {{2026, 10, 11, 12, 13, 14}, "2026-10-11 12:13:14"},
        {{1601, 1, 1, 0, 0, 0}, "1601-01-01 00:00:00"},
        {{999, 1, 1, 0, 0, 0}, "0999-01-01 00:00:00"},
        {{30827, 12, 31, 23, 59, 59}, "30827-12-31 23:59:59"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatTimestamp(c.time), c.text);
}

}  // namespace
}  // namespace handover
