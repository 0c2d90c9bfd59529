/*
 * These tests pin down how readOptions turns the words after the program name into texts, an error
 * or a request for help, and how usageText prints its listing. A table row travels through
 * GetParam into a single test body, which compares the kind first, then the error, and the texts
 * only when the kind is ok. The rows share no state, so their order does not matter. Messages and
 * the usage listing are compared character for character, so a change of wording in the code has
 * to be repeated here.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace handover {
namespace {

using Kind = OptionsOutcome::Kind;

// The braces in the table fill OptionTexts by position: newAsar, oldAsar, appPath, pidStr, sha512,
// result, onFailure, relaunch, newUnpacked. Texts left out at the end keep their defaults, so {"",
// "", "", "2"} expects a pidStr of 2 and nothing else. A field inserted in the middle of
// OptionTexts would silently shift the expectations of these rows.
struct ReadCase {
    std::vector<std::string> words;  // after the program name
    Kind kind;
    // The whole expected message, empty when the kind is ok or help.
    std::string error;
    // Compared only when kind is ok; the other rows leave it as {}.
    OptionTexts texts;
};

// Holds no state of its own; it exists to hand one ReadCase to each run of the test.
class ReadOptions : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadOptions, GivesTextsOrError) {
    const ReadCase& c = GetParam();
    OptionsOutcome outcome = readOptions(c.words);
    // A wrong kind ends the test here, since comparing the remaining fields would only add
    // misleading failures.
    ASSERT_EQ(outcome.kind, c.kind);
    // Checked for ok and help too, so neither may leave a message behind.
    EXPECT_EQ(outcome.error, c.error);
    // Options read before an error or a help word are not part of the contract: --pid=1 followed
    // by -h expects help, and the row says nothing about the 1 already read.
    if (c.kind != Kind::ok) return;
    // The texts are compared one by one so that a failure names the field. A new option needs its
    // own line here, or its value goes unchecked.
    EXPECT_EQ(outcome.texts.newAsar, c.texts.newAsar);
    EXPECT_EQ(outcome.texts.oldAsar, c.texts.oldAsar);
    EXPECT_EQ(outcome.texts.appPath, c.texts.appPath);
    EXPECT_EQ(outcome.texts.pidStr, c.texts.pidStr);
    EXPECT_EQ(outcome.texts.sha512, c.texts.sha512);
    EXPECT_EQ(outcome.texts.result, c.texts.result);
    EXPECT_EQ(outcome.texts.onFailure, c.texts.onFailure);
    EXPECT_EQ(outcome.texts.relaunch, c.texts.relaunch);
    EXPECT_EQ(outcome.texts.newUnpacked, c.texts.newUnpacked);
}

// Words are read from left to right and the first decisive one settles the outcome: --pid=1 -h
// --bogus is help because -h comes before the unknown name, while --bogus -h is an error. Messages
// about an unknown name or a lacking value show the name with one dash and without its value, so
// --bogus=x is reported as -bogus. A syntax error repeats the whole word with the dashes as typed,
// as in ---pid=1.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReadOptions,
    ::testing::Values(
        ReadCase{{}, Kind::ok, "", {}},
        ReadCase{{"--new-asar", "n", "--old-asar", "o", "--app-path", "a", "--pid", "1"}, Kind::ok, "", {"n", "o", "a", "1"}},
        ReadCase{{"-new-asar=n", "-old-asar=o", "-app-path=a", "-pid=1"}, Kind::ok, "", {"n", "o", "a", "1"}},
        // the value after "=" may be empty and may hold further "="
        ReadCase{{"--pid=", "--new-asar=a=b=c"}, Kind::ok, "", {"a=b=c", "", "", ""}},
        // without "=", the next word is the value even when it starts with a dash
        ReadCase{{"--new-asar", "--old-asar", "--pid", "-5"}, Kind::ok, "", {"--old-asar", "", "", "-5"}},
        ReadCase{{"--app-path", ""}, Kind::ok, "", {}},
        // the last of two wins
        ReadCase{{"--pid=1", "-pid", "2"}, Kind::ok, "", {"", "", "", "2"}},
        // values kept byte for byte
        ReadCase{{"--new-asar=C:\\a b\\\"q\"\\\xC3\xA9\xED\xA0\x80"}, Kind::ok, "", {"C:\\a b\\\"q\"\\\xC3\xA9\xED\xA0\x80", "", "", ""}},
        // reading stops at a non-option word, a lone "-", an empty word, and at "--" (consumed)
        ReadCase{{"update", "--pid=1"}, Kind::ok, "", {}},
        ReadCase{{"--pid=1", "x", "--bogus"}, Kind::ok, "", {"", "", "", "1"}},
        ReadCase{{"-", "--pid=1"}, Kind::ok, "", {}},
        ReadCase{{"", "--pid=1"}, Kind::ok, "", {}},
        ReadCase{{"--pid=1", "--", "--bogus"}, Kind::ok, "", {"", "", "", "1"}},
        // names match exactly, case included
        ReadCase{{"--PID=1"}, Kind::error, "flag provided but not defined: -PID", {}},
        ReadCase{{"--bogus=x"}, Kind::error, "flag provided but not defined: -bogus", {}},
        ReadCase{{"-x", "1"}, Kind::error, "flag provided but not defined: -x", {}},
        ReadCase{{"--pid=1", "--bogus"}, Kind::error, "flag provided but not defined: -bogus", {}},
        // "=" as the name's first character is bad syntax, not a name ending
        ReadCase{{"-=x"}, Kind::error, "bad flag syntax: -=x", {}},
        ReadCase{{"--=x"}, Kind::error, "bad flag syntax: --=x", {}},
        ReadCase{{"---pid=1"}, Kind::error, "bad flag syntax: ---pid=1", {}},
        ReadCase{{"--pid"}, Kind::error, "flag needs an argument: -pid", {}},
        ReadCase{{"--new-asar", "n", "-app-path"}, Kind::error, "flag needs an argument: -app-path", {}},
        // help, with one or two dashes, with or without a value
        ReadCase{{"-h"}, Kind::help, "", {}},
        ReadCase{{"--help"}, Kind::help, "", {}},
        ReadCase{{"-help=yes"}, Kind::help, "", {}},
        ReadCase{{"--h="}, Kind::help, "", {}},
        ReadCase{{"--pid=1", "-h", "--bogus"}, Kind::help, "", {}},
        ReadCase{{"--bogus", "-h"}, Kind::error, "flag provided but not defined: -bogus", {}},
        ReadCase{{"-H"}, Kind::error, "flag provided but not defined: -H", {}},
        // A control character in the offending word is escaped: the message
        // stays one line and sends a terminal nothing.
        ReadCase{{"-\n"}, Kind::error, "flag provided but not defined: -\\n", {}},
        ReadCase{{"-\r\nx=1"}, Kind::error, "flag provided but not defined: -\\r\\nx", {}},
        ReadCase{{"---\n"}, Kind::error, "bad flag syntax: ---\\n", {}},
        ReadCase{{"--pid\n", "1"}, Kind::error, "flag provided but not defined: -pid\\n", {}},
        ReadCase{{"-\x1B[2J\x7F=1"}, Kind::error, "flag provided but not defined: -\\x1B[2J\\x7F", {}},
        // the three optional texts, each in either form
        ReadCase{{"--sha512=AbC", "-result", "C:\\r.json", "--on-failure", "relaunch"},
                 Kind::ok,
                 "",
                 {"", "", "", "", "AbC", "C:\\r.json", "relaunch"}},
        ReadCase{{"--on-failure"}, Kind::error, "flag needs an argument: -on-failure", {}},
        ReadCase{{"-relaunch=never", "--relaunch", "always"},
                 Kind::ok,
                 "",
                 {"", "", "", "", "", "", "", "always"}},
        ReadCase{{"--relaunch"}, Kind::error, "flag needs an argument: -relaunch", {}},
        ReadCase{{"--new-unpacked", "C:\\new\\app.asar.unpacked", "-new-asar=n"},
                 Kind::ok,
                 "",
                 {"n", "", "", "", "", "", "", "", "C:\\new\\app.asar.unpacked"}},
        ReadCase{{"--new-unpacked"}, Kind::error, "flag needs an argument: -new-unpacked", {}},
        ReadCase{{"--new-unpack=x"}, Kind::error, "flag provided but not defined: -new-unpack", {}},
        ReadCase{{"--sha-512=x"}, Kind::error, "flag provided but not defined: -sha-512", {}}));

// Byte order decides close neighbours by their first differing letter: -old-asar precedes
// -on-failure because l sorts before n, and -relaunch precedes -result because l sorts before s.
// Each description line starts with four spaces and a tab, which an editor that converts tabs
// would break.
TEST(UsageText, ListsTheOptionsInByteOrder) {
    // The program path must come out exactly as passed in: the doubled backslashes are C++ escapes
    // in both literals, and the text itself has single ones.
    EXPECT_EQ(usageText("C:\\Apps\\handover.exe"),
              "Usage of C:\\Apps\\handover.exe:\n"
              "  -app-path string\n"
              "    \tPath to the main application executable to relaunch\n"
              "  -new-asar string\n"
              "    \tPath to the new app.asar file\n"
              "  -new-unpacked string\n"
              "    \tPath to the new app.asar.unpacked folder, replaced together with the archive\n"
              "  -old-asar string\n"
              "    \tPath to the old app.asar file to be replaced\n"
              "  -on-failure string\n"
              "    \tSet to relaunch to start the application again when the update fails\n"
              "  -pid string\n"
              "    \tThe process ID of the Electron main process to monitor\n"
              "  -relaunch string\n"
              "    \tSet to never to leave the application closed after the update\n"
              "  -result string\n"
              "    \tPath of a file that receives the outcome of the update as JSON\n"
              "  -sha512 string\n"
              "    \tSHA-512 of the new app.asar file in hex; the update is refused if it differs\n");
}

}  // namespace
}  // namespace handover
