// The update log, through the real handover.exe: where it goes, what a line
// looks like, and what happens when it cannot be opened or written.
#include <cstdlib>

#include "harness.h"

namespace e2e {
namespace {

using testsupport::utf8;
using testsupport::wide;

// Arguments that end the run right after the arguments are checked.
const wchar_t* const endsAfterArgs = L"--new-asar=n --old-asar=o --app-path=a --pid=x";

class UpdateLog : public HandoverRun {
protected:
    // A run that ends after the arguments, with TMP and TEMP both set to the
    // given directory.
    Outcome runWithTemporaryDirectory(const std::wstring& directory) {
        Launch launchOptions;
        launchOptions.arguments = endsAfterArgs;
        launchOptions.environment = {{L"TMP", directory}, {L"TEMP", directory}};
        return launch(launchOptions);
    }
};

TEST_F(UpdateLog, NewLinesFollowWhatEarlierRunsLeft) {
    testsupport::writeFileBytes(logPath(), "2020-01-01 00:00:00: an earlier run\n");
    Outcome first = run(endsAfterArgs);
    Outcome second = run(L"");
    std::vector<std::string> messages = logMessages();
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "an earlier run", "Updater started.", "Args: --new-asar=n --old-asar=o --app-path=a --pid=x",
                            "Error: Invalid PID provided: x", "Updater started.",
                            "Args: --new-asar= --old-asar= --app-path= --pid=", "Error: All arguments are required."}));
    // Each run echoes exactly its own lines.
    EXPECT_EQ("2020-01-01 00:00:00: an earlier run\n" + first.out + second.out, logText());
}

struct EscapeCase {
    const wchar_t* pid;   // the pid option's value, as passed
    const char* written;  // as it stands in the log
};

class ControlCharactersInTheLog : public HandoverRun, public ::testing::WithParamInterface<EscapeCase> {};

// A value can neither pass off a line of its own as the log's nor send
// escape sequences to a terminal that shows the log or the echo.
TEST_P(ControlCharactersInTheLog, AreWrittenOutSoNoLineCanBeForged) {
    Outcome outcome = run(std::wstring(L"--new-asar=n --old-asar=o --app-path=a \"--pid=") + GetParam().pid + L"\"");
    const std::string written = GetParam().written;
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"Updater started.",
                                                       "Args: --new-asar=n --old-asar=o --app-path=a --pid=" + written,
                                                       "Error: Invalid PID provided: " + written}));
    EXPECT_EQ(outcome.out, logText());
}

INSTANTIATE_TEST_SUITE_P(
    Values, ControlCharactersInTheLog,
    ::testing::Values(EscapeCase{L"1\r\n2020-01-01 00:00:00: Forged.", "1\\r\\n2020-01-01 00:00:00: Forged."},
                      EscapeCase{L"1\x1B[2J\x1B]0;title\x07", "1\\x1B[2J\\x1B]0;title\\x07"},
                      EscapeCase{L"\x01\x08\x0B\x0C\x1F\x7F", "\\x01\\x08\\x0B\\x0C\\x1F\\x7F"},
                      EscapeCase{L"1\t2", "1\t2"}));

TEST_F(UpdateLog, UnwritableTemporaryDirectoryIsReportedOnStandardOutputAndTheRunGoesOn) {
    const std::wstring missing = workDirectory() + L"\\no such dir";
    Outcome outcome = runWithTemporaryDirectory(missing);
    EXPECT_EQ(outcome.exitCode, 0u);
    std::vector<std::string> lines = testsupport::splitLines(outcome.out);
    ASSERT_EQ(lines.size(), 3u) << outcome.out;
    const std::string prefix = "Error opening log file: open " + utf8(missing) + "\\updater-log.txt: ";
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_GT(line.size(), prefix.size()) << "no system message: " << line;
    }
    EXPECT_FALSE(testsupport::pathExists(missing));
}

TEST_F(UpdateLog, TemporaryDirectoryIsCleanedLexically) {
    // Forward slashes, "." and ".." in TMP; the error names the cleaned path.
    const std::wstring messy = workDirectory() + L"/temp/./../gone/sub/..";
    Outcome outcome = runWithTemporaryDirectory(messy);
    std::vector<std::string> lines = testsupport::splitLines(outcome.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Error opening log file: open " + utf8(workDirectory()) + "\\gone\\updater-log.txt: ", 0),
              0u)
        << lines[0];
}

TEST_F(UpdateLog, DriveRootTemporaryDirectoryGetsNoDoubledBackslash) {
    const std::wstring fixtures = fixturesDirectory();
    ASSERT_FALSE(fixtures.empty()) << "HANDOVER_E2E_FIXTURES is not set: run the tests through ctest";
    // R: is a Wine drive letter whose root is fixtures\drive-root.
    const std::wstring rootLog = fixtures + L"\\drive-root\\updater-log.txt";
    DeleteFileW(rootLog.c_str());
    ASSERT_TRUE(testsupport::isDirectory(L"R:\\")) << "drive R: is not set up";
    Outcome outcome = runWithTemporaryDirectory(L"R:\\");
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(messagesOf(testsupport::readFileBytes(rootLog)).back(), "Error: Invalid PID provided: x");
    EXPECT_EQ(outcome.out, testsupport::readFileBytes(rootLog));
    DeleteFileW(rootLog.c_str());
}

TEST_F(UpdateLog, FailedWriteIsReportedAfterTheEcho) {
    const std::wstring fixtures = fixturesDirectory();
    ASSERT_FALSE(fixtures.empty()) << "HANDOVER_E2E_FIXTURES is not set: run the tests through ctest";
    // full-temp\updater-log.txt is a link to /dev/full: it opens, and every write fails.
    const std::wstring fullTemp = fixtures + L"\\full-temp";
    Outcome outcome = runWithTemporaryDirectory(fullTemp);
    EXPECT_EQ(outcome.exitCode, 0u);
    std::vector<std::string> lines = testsupport::splitLines(outcome.out);
    ASSERT_EQ(lines.size(), 6u) << outcome.out;
    const std::string errorPrefix = "Error writing to log file: write " + utf8(fullTemp) + "\\updater-log.txt: ";
    EXPECT_EQ(lines[0].substr(21), "Updater started.");
    EXPECT_EQ(lines[1].rfind(errorPrefix, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].substr(21), "Args: --new-asar=n --old-asar=o --app-path=a --pid=x");
    EXPECT_EQ(lines[3].rfind(errorPrefix, 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].substr(21), "Error: Invalid PID provided: x");
    EXPECT_EQ(lines[5].rfind(errorPrefix, 0), 0u) << lines[5];
}

TEST_F(UpdateLog, WithoutStandardHandlesTheLogIsStillWritten) {
    Launch launchOptions;
    launchOptions.arguments = endsAfterArgs;
    launchOptions.standardHandles = false;
    Outcome outcome = launch(launchOptions);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(logMessages().back(), "Error: Invalid PID provided: x");
}

// Run twice by ctest: in the machine's zone, and in a zone with a half-hour
// offset (HANDOVER_E2E_ZONE_BIAS set to its bias in minutes).
class TimeStamp : public HandoverRun {};

SYSTEMTIME shifted(const SYSTEMTIME& time, long long minutes) {
    FILETIME fileTime;
    SystemTimeToFileTime(&time, &fileTime);
    ULARGE_INTEGER value;
    value.LowPart = fileTime.dwLowDateTime;
    value.HighPart = fileTime.dwHighDateTime;
    value.QuadPart += minutes * 60 * 10000000LL;
    fileTime.dwLowDateTime = value.LowPart;
    fileTime.dwHighDateTime = value.HighPart;
    SYSTEMTIME out;
    FileTimeToSystemTime(&fileTime, &out);
    return out;
}

std::string stampOf(const SYSTEMTIME& t) {
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return text;
}

TEST_F(TimeStamp, IsLocalTimeCutToTheSecond) {
    long long offsetMinutes = 0;
    const char* bias = std::getenv("HANDOVER_E2E_ZONE_BIAS");
    TIME_ZONE_INFORMATION zone;
    GetTimeZoneInformation(&zone);
    if (bias != nullptr && *bias != '\0') {
        ASSERT_EQ(zone.Bias, std::atol(bias)) << "the zone asked for is not in force";
        offsetMinutes = -std::atol(bias);
    }

    SYSTEMTIME before;
    GetSystemTime(&before);
    before.wMilliseconds = 0;
    Outcome outcome = run(L"");
    SYSTEMTIME after;
    GetSystemTime(&after);

    std::vector<std::string> lines = testsupport::splitLines(logText());
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        std::string stamp = line.substr(0, 19);
        if (bias != nullptr && *bias != '\0') {
            // Compared with UTC shifted by the zone's offset, worked out here.
            EXPECT_GE(stamp, stampOf(shifted(before, offsetMinutes))) << line;
            EXPECT_LE(stamp, stampOf(shifted(after, offsetMinutes))) << line;
        } else {
            SYSTEMTIME localBefore, localAfter;
            SystemTimeToTzSpecificLocalTime(nullptr, &before, &localBefore);
            SystemTimeToTzSpecificLocalTime(nullptr, &after, &localAfter);
            EXPECT_GE(stamp, stampOf(localBefore)) << line;
            EXPECT_LE(stamp, stampOf(localAfter)) << line;
        }
    }
    EXPECT_EQ(outcome.out, logText());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Standard output is a pipe that nobody reads yet, with no buffer: the
// updater's first echo blocks, and while it does, the log must not hold the
// line (it is echoed first, then appended).
TEST_F(UpdateLog, TheLineReachesStandardOutputBeforeTheFile) {
    const std::wstring pipeName = L"\\\\.\\pipe\\handover-e2e-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE client = CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = client;
    std::wstring environment = L"TMP=" + tempDirectory() + L'\0' + L"TEMP=" + tempDirectory() + L'\0' + L'\0';
    std::wstring commandLine = quoted(handoverPath()) + L" " + endsAfterArgs;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(handoverPath().c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT, &environment[0], nullptr, &startup, &process));
    CloseHandle(client);
    CloseHandle(process.hThread);

    // Blocked on the first echo: the log exists (it is opened first) but is empty.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 1000), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(logText(), "");

    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(server, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    WaitForSingleObject(process.hProcess, 60000);
    CloseHandle(process.hProcess);
    CloseHandle(server);
    EXPECT_EQ(out, logText());
    EXPECT_EQ(messagesOf(out).back(), "Error: Invalid PID provided: x");
}

}  // namespace
}  // namespace e2e
