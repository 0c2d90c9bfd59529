/*
 * These tests fix the text of the result document: how strings are encoded as JSON, how the time
 * is written, which fields appear and which names the outcomes get. String encoding is checked
 * twice, by a table of exact results and by generated bytes whose output is scanned for broken
 * rules. The document is then compared as a whole, so its field order and its final newline count
 * as part of the format.
 */
#include "core/run_result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace handover {
namespace {

// Both members are std::string rather than C strings because a text may contain a zero byte.
struct JsonCase {
    std::string text;
    std::string json;
};

// U+FFFD, the replacement character, `count` times in UTF-8.
std::string repeated(int count) {
    std::string text;
    // One replacement character takes three bytes, so repeated(2) is six bytes long.
    for (int i = 0; i < count; ++i) text += "\xEF\xBF\xBD";
    return text;
}

class JsonString : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, EncodesTheText) { EXPECT_EQ(jsonString(GetParam().text), GetParam().json); }

// Each byte that fits no well-formed character gives its own U+FFFD: C0 AF gives two, and F4 90 80
// 80, which would lie beyond U+10FFFF, gives four. Texts with control characters pass their length
// explicitly, since a std::string built from a bare pointer would end at the zero byte in a\0b.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonString,
    ::testing::Values(
        JsonCase{"", "\"\""},
        JsonCase{"C:\\Program Files\\My App\\app.asar", "\"C:\\\\Program Files\\\\My App\\\\app.asar\""},
        JsonCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
        // the short forms, and \u00XX for the other control characters
        JsonCase{std::string("\b\f\n\r\t\x01\x1f", 7), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
        JsonCase{std::string("a\0b", 3), "\"a\\u0000b\""},
        // DEL and the line and paragraph separators are valid as they are
        JsonCase{"\x7f\xE2\x80\xA8", "\"\x7f\xE2\x80\xA8\""},
        // well-formed UTF-8 stays as it is: two, three and four bytes
        JsonCase{"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
        // an unpaired surrogate, high or low, anywhere: a \u escape
        JsonCase{"a\xED\xA0\x80z", "\"a\\ud800z\""},
        JsonCase{"\xED\xBF\xBF", "\"\\udfff\""},
        JsonCase{"\xED\xB8\x80\xED\xA0\xBD", "\"\\ude00\\ud83d\""},
        // a pair written as two halves is not well-formed: six bytes, six U+FFFD
        JsonCase{"\xED\xA0\xBD\xED\xB8\x80", "\"" + repeated(6) + "\""},
        // bytes that are not UTF-8 at all
        JsonCase{"\xFF", "\"" + repeated(1) + "\""},
        JsonCase{"\xC3", "\"" + repeated(1) + "\""},
        JsonCase{"\xC0\xAF", "\"" + repeated(2) + "\""},
        JsonCase{"\xF4\x90\x80\x80", "\"" + repeated(4) + "\""},
        // U+D000 to U+D7FF also begin with ED, and are no surrogates
        JsonCase{"\xED\x9F\xBF", "\"\xED\x9F\xBF\""}));

// Whatever the bytes, the result is one JSON string: well-formed UTF-8
// without a surrogate's form, no raw control character, every quote and
// backslash inside escaped.
TEST(JsonString, AnyBytesGiveValidJson) {
    // A fixed seed gives the same texts in every run, so the round number in a failure message is
    // enough to find the input again.
    std::uint32_t state = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = static_cast<int>(state % 12);
        for (int i = 0; i < length; ++i) {
            // Unsigned arithmetic wraps around by definition, so the overflow here is intended and
            // portable.
            state = state * 1103515245u + 12345u;
            // The higher bits are used because the lowest bits of such a generator repeat after
            // very few steps.
            const int pick = static_cast<int>((state >> 16) % 8);
            // Mostly bytes near the interesting ranges.
            const unsigned char bytes[] = {0x00, 0x1F, '"', '\\', 0x80, 0xED, 0xA0, 0xF0};
            text += static_cast<char>(pick < 4 ? bytes[(state >> 8) % 8] : (state >> 20) & 0xFF);
        }
        const std::string json = jsonString(text);
        // The size is settled first, because front, back and the loop below rely on there being
        // two quotes.
        ASSERT_GE(json.size(), 2u);
        ASSERT_EQ(json.front(), '"');
        ASSERT_EQ(json.back(), '"');
        // Runs between the two outer quotes: it starts at 1 and stops before the last character.
        for (std::size_t i = 1; i + 1 < json.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(json[i]);
            ASSERT_GE(c, 0x20) << "raw control character for input round " << round;
            if (c == '\\') {
                ++i;
                ASSERT_NE(std::string("\"\\/bfnrtu").find(json[i]), std::string::npos);
                continue;
            }
            ASSERT_NE(c, '"') << "unescaped quote";
            if (c == 0xED) {
                ASSERT_LT(i + 1, json.size());
                // After ED, a second byte from A0 up encodes a surrogate, while one below A0
                // belongs to U+D000 to U+D7FF and is allowed.
                ASSERT_LT(static_cast<unsigned char>(json[i + 1]), 0xA0) << "a surrogate's three-byte form";
            }
            // Bytes 80 to BF can only continue a character, C0 and C1 could only begin overlong
            // forms, and anything above F4 would lie beyond U+10FFFF.
            ASSERT_TRUE(c < 0x80 || (c >= 0xC2 && c <= 0xF4)) << "not the start of a UTF-8 character";
            // The first byte tells how many more follow: C3 asks for one, E4 for two, F0 for
            // three.
            const int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            for (int k = 0; k < more; ++k) {
                ++i;
                // The continuation byte must come before the closing quote, or the character would
                // be cut short.
                ASSERT_LT(i + 1, json.size());
                // A continuation byte has 10 as its top two bits, which the mask C0 leaves as 80.
                ASSERT_EQ(static_cast<unsigned char>(json[i]) & 0xC0, 0x80);
            }
        }
    }
}

// The milliseconds are a separate argument and are padded to three digits, so 42 becomes .042,
// just as month, day and clock fields are padded to two.
TEST(UtcTime, RfcThreeThreeThreeNineWithMilliseconds) {
    EXPECT_EQ(formatUtcTime(CivilTime{2026, 12, 15, 9, 5, 7}, 42), "2026-12-15T09:05:07.042Z");
    EXPECT_EQ(formatUtcTime(CivilTime{2024, 2, 29, 23, 59, 59}, 999), "2024-02-29T23:59:59.999Z");
    EXPECT_EQ(formatUtcTime(CivilTime{1601, 1, 1, 0, 0, 0}, 0), "1601-01-01T00:00:00.000Z");
}

// One RunResult is used twice. The second part changes the fields it needs and keeps the time from
// the first, so both expected documents show the same time.
TEST(ResultDocument, HoldsTheSixFieldsInOrder) {
    // No error is set at first, and the document must then say null rather than leave the field
    // out.
    RunResult result;
    result.outcome = RunOutcome::updated;
    result.message = "Application relaunched with new PID: 77. Updater will now exit.";
    result.relaunchedPid = 77;
    result.time = "2026-12-15T09:05:07.042Z";
    result.logPath = "C:\\Temp\\updater-log.txt";
    EXPECT_EQ(resultDocument(result),
              "{\"outcome\":\"updated\",\"message\":\"Application relaunched with new PID: 77. Updater will now "
              "exit.\",\"error\":null,\"relaunchedPid\":77,\"time\":\"2026-12-15T09:05:07.042Z\",\"log\":\"C:\\\\Temp\\\\updater-"
              "log.txt\"}\n");

    result.outcome = RunOutcome::timedOut;
    result.message = "Error: Timed out waiting for main process to exit.";
    // The error is set separately from the message, even where both carry the same text.
    result.error = "Error: Timed out waiting for main process to exit.";
    // Without a process ID the field is null, not 0, which a reader could take for a number.
    result.relaunchedPid.reset();
    result.logPath = "updater-log.txt";
    EXPECT_EQ(resultDocument(result),
              "{\"outcome\":\"timed-out\",\"message\":\"Error: Timed out waiting for main process to "
              "exit.\",\"error\":\"Error: Timed out waiting for main process to exit.\",\"relaunchedPid\":null,\"time\":\"2026-12-15T09:05:07.042Z\",\"log\":\"updater-log.txt\"}\n");
}

// The test looks at the beginning of the line and respects case. Error is enough by itself, but
// Failed needs the word to after it, and an Error further along, as in the Args line, does not
// count.
TEST(ResultDocument, ErrorLinesBeginWithErrorOrFailedTo) {
    const struct {
        const char* message;
        bool error;
    } cases[] = {
        {"Error: New asar file does not match its checksum: C:\\new.asar", true},
        {"Error moving new asar file: access denied", true},
        {"Failed to relaunch application: not found", true},
        {"Failed to write result file: disk full", true},
        {"Error", true},
        {"Relaunching application: C:\\app.exe", false},
        {"Old asar file restored.", false},
        {"Args: --new-asar=Error.asar", false},
        {"Failed", false},
        {"error: lower case is not the log's", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isErrorLine(c.message), c.error) << c.message;
}

// These names are what the outcome field of the document contains, so renaming one changes the
// format for whoever reads it. The STREQ form compares the characters, where EQ would compare two
// pointers.
TEST(ResultDocument, OutcomeNames) {
    EXPECT_STREQ(outcomeName(RunOutcome::updated), "updated");
    EXPECT_STREQ(outcomeName(RunOutcome::relaunchFailed), "relaunch-failed");
    EXPECT_STREQ(outcomeName(RunOutcome::failed), "failed");
    EXPECT_STREQ(outcomeName(RunOutcome::restoreFailed), "restore-failed");
    EXPECT_STREQ(outcomeName(RunOutcome::refused), "refused");
    EXPECT_STREQ(outcomeName(RunOutcome::timedOut), "timed-out");
}

}  // namespace
}  // namespace handover
