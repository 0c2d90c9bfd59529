// The command line and the run up to the built request, through the real
// handover.exe.
#include "harness.h"

namespace e2e {
namespace {

using testsupport::utf8;

class CommandLine : public HandoverRun {};

TEST_F(CommandLine, NoOptionsLogsStartArgsAndTheMissingArguments) {
    Outcome outcome = run(L"");
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"Updater started.",
                                                       "Args: --new-asar= --old-asar= --app-path= --pid=",
                                                       "Error: All arguments are required."}));
    // Standard output echoes the very same lines.
    EXPECT_EQ(outcome.out, logText());
}

TEST_F(CommandLine, BlankOnlyCommandLineCountsAsNoOptions) {
    Launch launchOptions;
    launchOptions.commandLine = L" \t  ";
    Outcome outcome = launch(launchOptions);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(logMessages().back(), "Error: All arguments are required.");
}

struct OptionErrorCase {
    const wchar_t* arguments;
    const char* message;
};

class OptionErrors : public HandoverRun, public ::testing::WithParamInterface<OptionErrorCase> {};

TEST_P(OptionErrors, MessageThenUsageOnStandardErrorStatusTwoNothingLogged) {
    Outcome outcome = run(GetParam().arguments);
    EXPECT_EQ(outcome.exitCode, 2u);
    EXPECT_EQ(outcome.err, std::string(GetParam().message) + "\n" + expectedUsage(utf8(handoverPath())));
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(testsupport::pathExists(logPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Words, OptionErrors,
    ::testing::Values(OptionErrorCase{L"--bogus=1", "flag provided but not defined: -bogus"},
                      OptionErrorCase{L"--new-asar a --Pid 1", "flag provided but not defined: -Pid"},
                      OptionErrorCase{L"-pid", "flag needs an argument: -pid"},
                      OptionErrorCase{L"--new-asar \"C:\\a b\" --app-path", "flag needs an argument: -app-path"},
                      OptionErrorCase{L"---pid=1", "bad flag syntax: ---pid=1"},
                      OptionErrorCase{L"-=1", "bad flag syntax: -=1"},
                      OptionErrorCase{L"\"--=C:\\a b\"", "bad flag syntax: --=C:\\a b"},
                      // a control character in the word is escaped: the message is one
                      // line and sends the terminal nothing
                      OptionErrorCase{L"\"-\n\"", "flag provided but not defined: -\\n"},
                      OptionErrorCase{L"\"-\x1B[2J\x07\"", "flag provided but not defined: -\\x1B[2J\\x07"}));

class HelpRequest : public HandoverRun, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(HelpRequest, UsageOnStandardErrorStatusZero) {
    Outcome outcome = run(GetParam());
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.err, expectedUsage(utf8(handoverPath())));
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(testsupport::pathExists(logPath()));
}

INSTANTIATE_TEST_SUITE_P(Forms, HelpRequest,
                         ::testing::Values(L"-h", L"--h", L"-help", L"--help", L"--help=yes", L"-h=",
                                           L"--pid 1 --help --bogus"));

TEST_F(CommandLine, UsageNamesTheProgramByItsFirstWord) {
    Launch launchOptions;
    launchOptions.commandLine = L"\"C:\\Some Dir\\fake name.exe\" -bogus";
    Outcome outcome = launch(launchOptions);
    EXPECT_EQ(outcome.exitCode, 2u);
    EXPECT_EQ(outcome.err, "flag provided but not defined: -bogus\n" + expectedUsage("C:\\Some Dir\\fake name.exe"));

    launchOptions.commandLine = L"\"\" --help";
    outcome = launch(launchOptions);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.err, expectedUsage(""));
}

struct ArgsCase {
    const wchar_t* arguments;
    const char* argsLine;
    const char* lastMessage;
};

class ArgsLine : public HandoverRun, public ::testing::WithParamInterface<ArgsCase> {};

// A process id that does not parse ends every case right after the Args line,
// so the texts can be checked on their own.
TEST_P(ArgsLine, ShowsTheTextsUnchanged) {
    Outcome outcome = run(GetParam().arguments);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.err, "");
    std::vector<std::string> messages = logMessages();
    ASSERT_EQ(messages.size(), 3u) << logText();
    EXPECT_EQ(messages[0], "Updater started.");
    EXPECT_EQ(messages[1], GetParam().argsLine);
    EXPECT_EQ(messages[2], GetParam().lastMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ArgsLine,
    ::testing::Values(
        ArgsCase{L"--new-asar=n --old-asar o -app-path=a -pid x", "Args: --new-asar=n --old-asar=o --app-path=a --pid=x",
                 "Error: Invalid PID provided: x"},
        // blanks, quotes, backslashes and non-ASCII kept byte for byte
        ArgsCase{L"--new-asar \"C:\\Program Files\\A\\new app.asar\" \"--old-asar=C:\\q\\\"x\\\".asar\" "
                 L"--app-path=C:\\\u00e9\u4e2d\\app.exe --pid=\"\"",
                 "Args: --new-asar=C:\\Program Files\\A\\new app.asar --old-asar=C:\\q\"x\".asar "
                 "--app-path=C:\\\xC3\xA9\xE4\xB8\xAD\\app.exe --pid=",
                 "Error: All arguments are required."},
        // an unpaired surrogate comes through as its own three-byte form
        ArgsCase{L"--new-asar=a\xD800z --old-asar=o --app-path=a --pid=p",
                 "Args: --new-asar=a\xED\xA0\x80z --old-asar=o --app-path=a --pid=p", "Error: Invalid PID provided: p"},
        // the later of two values counts
        ArgsCase{L"--new-asar=first --new-asar=second --old-asar=o --app-path=a --pid=z",
                 "Args: --new-asar=second --old-asar=o --app-path=a --pid=z", "Error: Invalid PID provided: z"},
        // a value that starts with a dash, taken from the next word
        ArgsCase{L"--new-asar -n --old-asar=o --app-path=a --pid=-", "Args: --new-asar=-n --old-asar=o --app-path=a --pid=-",
                 "Error: Invalid PID provided: -"},
        // a word that is not an option stops the reading before anything is set
        ArgsCase{L"update --new-asar=n --old-asar=o --app-path=a --pid=1", "Args: --new-asar= --old-asar= --app-path= --pid=",
                 "Error: All arguments are required."},
        ArgsCase{L"--new-asar=n -- --old-asar=o", "Args: --new-asar=n --old-asar= --app-path= --pid=",
                 "Error: All arguments are required."},
        // a quoted value ending in one backslash swallows the rest of the line
        ArgsCase{L"--pid=1 --new-asar \"C:\\dir\\\" --old-asar o", "Args: --new-asar=C:\\dir\" --old-asar o --old-asar= --app-path= --pid=1",
                 "Error: All arguments are required."},
        // process ids that do not parse, shown unchanged
        ArgsCase{L"--new-asar=n --old-asar=o --app-path=a --pid=\" 42\"", "Args: --new-asar=n --old-asar=o --app-path=a --pid= 42",
                 "Error: Invalid PID provided:  42"},
        ArgsCase{L"--new-asar=n --old-asar=o --app-path=a --pid=0x2a", "Args: --new-asar=n --old-asar=o --app-path=a --pid=0x2a",
                 "Error: Invalid PID provided: 0x2a"},
        ArgsCase{L"--new-asar=n --old-asar=o --app-path=a --pid=9223372036854775808",
                 "Args: --new-asar=n --old-asar=o --app-path=a --pid=9223372036854775808",
                 "Error: Invalid PID provided: 9223372036854775808"}));

}  // namespace
}  // namespace e2e
