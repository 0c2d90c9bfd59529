// Waiting for the app's main process to exit, through the real handover.exe
// and real processes. The archive paths name files in the test's own
// directory, so whatever comes after the wait touches nothing else.
#include "harness.h"
#include "processes.h"

#include <string>

namespace e2e {
namespace {

using testsupport::monotonicMilliseconds;
using testsupport::Sleeper;

const std::string exitedMessage = "Main process has exited.";
const std::string timedOutMessage = "Error: Timed out waiting for main process to exit.";

std::string waitingMessage(const std::string& pid) { return "Waiting for main process (PID: " + pid + ") to exit..."; }

class ExitWait : public HandoverRun {
protected:
    std::wstring newAsar() const { return workDirectory() + L"\\new.asar"; }
    std::wstring oldAsar() const { return workDirectory() + L"\\old.asar"; }

    std::wstring argumentsFor(const std::wstring& pid) const {
        return L"--new-asar=" + quoted(newAsar()) + L" --old-asar=" + quoted(oldAsar()) + L" --app-path=" +
               quoted(workDirectory() + L"\\app.exe") + L" --pid=" + pid;
    }

    // The messages of a run, checked up to the waiting line.
    std::vector<std::string> messagesAfterWaiting(const std::string& shownPid) const {
        std::vector<std::string> messages = logMessages();
        EXPECT_GE(messages.size(), 4u) << logText();
        if (messages.size() < 3) return {};
        EXPECT_EQ(messages[0], "Updater started.");
        EXPECT_EQ(messages[2], waitingMessage(shownPid));
        return std::vector<std::string>(messages.begin() + 3, messages.end());
    }
};

struct NoProcessCase {
    const char* name;
    // The --pid text; none: the id of a process that has exited and that
    // nobody holds any more, written with a plus sign and leading zeros.
    const wchar_t* pid;
    const char* shownPid;
};

class ExitWaitNoProcess : public ExitWait, public ::testing::WithParamInterface<NoProcessCase> {};

// Nothing to wait for: the exit is logged right after the waiting line, from
// the first probe, and the settle pause follows.
TEST_P(ExitWaitNoProcess, ExitedAtOnceThenTheSettlePause) {
    std::wstring pid = GetParam().pid ? GetParam().pid : L"";
    std::string shownPid = GetParam().shownPid ? GetParam().shownPid : "";
    if (!GetParam().pid) {
        Sleeper gone(L"0", 0);
        ASSERT_TRUE(gone.waitForExit());
        pid = L"+000" + std::to_wstring(gone.pid());
        shownPid = std::to_string(gone.pid());
    }
    const std::int64_t start = monotonicMilliseconds();
    Outcome outcome = run(argumentsFor(pid));
    const std::int64_t elapsed = monotonicMilliseconds() - start;

    EXPECT_EQ(outcome.exitCode, 0u);
    std::vector<std::string> after = messagesAfterWaiting(shownPid);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], exitedMessage);
    EXPECT_GE(elapsed, 1000);
    // Far from any tick-by-tick wait, let alone the 30 s deadline.
    EXPECT_LT(elapsed, 6000);
}

INSTANTIATE_TEST_SUITE_P(Pids, ExitWaitNoProcess,
                         ::testing::Values(NoProcessCase{"Gone", nullptr, nullptr},
                                           NoProcessCase{"Zero", L"0", "0"},
                                           NoProcessCase{"MinusOne", L"-1", "-1"},
                                           NoProcessCase{"NegativeWithZeroLowBits", L"-4294967296", "-4294967296"}),
                         [](const ::testing::TestParamInfo<NoProcessCase>& info) { return info.param.name; });

// Watches, from a thread of its own, for the process to exit and for the
// updater to log that it has, each on the monotonic clock.
struct ExitWatch {
    HANDLE process;
    std::wstring logPath;
    std::int64_t exitedAt = 0;
    std::int64_t noticedAt = 0;

    static DWORD WINAPI run(void* parameter) {
        ExitWatch& watch = *static_cast<ExitWatch*>(parameter);
        const std::int64_t giveUp = monotonicMilliseconds() + 20000;
        while (monotonicMilliseconds() < giveUp) {
            if (watch.exitedAt == 0 && WaitForSingleObject(watch.process, 0) == WAIT_OBJECT_0) {
                watch.exitedAt = monotonicMilliseconds();
            }
            if (testsupport::readFileBytes(watch.logPath).find(exitedMessage) != std::string::npos) {
                watch.noticedAt = monotonicMilliseconds();
                return 0;
            }
            Sleep(5);
        }
        return 0;
    }
};

TEST_F(ExitWait, ExitAfterTwoSecondsIsNoticedWithinATick) {
    Sleeper app(L"2000", 0);
    ExitWatch watch{app.handle(), logPath()};
    HANDLE thread = CreateThread(nullptr, 0, &ExitWatch::run, &watch, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    Outcome outcome = run(argumentsFor(std::to_wstring(app.pid())));
    const std::int64_t end = monotonicMilliseconds();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    EXPECT_EQ(outcome.exitCode, 0u);
    std::vector<std::string> after = messagesAfterWaiting(std::to_string(app.pid()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], exitedMessage);
    ASSERT_NE(watch.exitedAt, 0);
    ASSERT_NE(watch.noticedAt, 0);
    // The first tick after the exit comes within 500 ms; the rest is room for
    // a busy machine.
    EXPECT_LE(watch.noticedAt - watch.exitedAt, 800);
    // The settle pause, after the exit was logged.
    EXPECT_GE(end - watch.noticedAt, 950);
}

// A process that ended with the exit code that also means "still active" has
// ended: the wait does not run into its deadline. The test holds the process
// open, so its exit code stays readable.
TEST_F(ExitWait, ProcessThatEndedWithCode259HasExited) {
    Sleeper app(L"0", STILL_ACTIVE);
    ASSERT_TRUE(endedWithStillActive(app));

    const std::int64_t start = monotonicMilliseconds();
    Outcome outcome = run(argumentsFor(std::to_wstring(app.pid())));
    const std::int64_t elapsed = monotonicMilliseconds() - start;

    EXPECT_EQ(outcome.exitCode, 0u);
    std::vector<std::string> after = messagesAfterWaiting(std::to_string(app.pid()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], exitedMessage);
    EXPECT_LT(elapsed, 6000);
}

// The one long test: 30 s of waiting for a process that never exits.
TEST_F(ExitWait, ProcessThatNeverExitsTimesOutAfterThirtySecondsAndNothingIsReplaced) {
    testsupport::writeFileBytes(newAsar(), "new archive");
    testsupport::writeFileBytes(oldAsar(), "old archive");
    Sleeper app(L"forever", 0);

    const std::int64_t start = monotonicMilliseconds();
    Outcome outcome = run(argumentsFor(std::to_wstring(app.pid())));
    const std::int64_t elapsed = monotonicMilliseconds() - start;

    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.err, "");
    // The time-out is the run's last word.
    EXPECT_EQ(messagesAfterWaiting(std::to_string(app.pid())), std::vector<std::string>{timedOutMessage});
    EXPECT_GE(elapsed, 30000);
    EXPECT_LT(elapsed, 34000);
    EXPECT_EQ(testsupport::readFileBytes(newAsar()), "new archive");
    EXPECT_EQ(testsupport::readFileBytes(oldAsar()), "old archive");
    // And the process really was there all along.
    EXPECT_EQ(WaitForSingleObject(app.handle(), 0), DWORD(WAIT_TIMEOUT));
}

}  // namespace
}  // namespace e2e
