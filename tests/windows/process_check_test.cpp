#include "platform/process_check.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "processes.h"

namespace handover {
namespace {

using testsupport::Sleeper;

TEST(IsProcessRunning, RunningProcessesAreRunning) {
    Sleeper child(L"forever", 0);
    EXPECT_TRUE(isProcessRunning(child.pid()));
}

// The id the updater was given has passed to the updater itself: the app
// that had it is gone, and the updater does not wait for itself.
TEST(IsProcessRunning, ItsOwnIdIsNoLongerTheAppsAndIsNotRunning) {
    EXPECT_FALSE(isProcessRunning(GetCurrentProcessId()));
    EXPECT_FALSE(isProcessRunning((std::int64_t{1} << 32) + GetCurrentProcessId()));
}

// Only the low 32 bits name the process.
TEST(IsProcessRunning, HighBitsOfThePidAreIgnored) {
    Sleeper child(L"forever", 0);
    EXPECT_TRUE(isProcessRunning((std::int64_t{1} << 32) + child.pid()));
    EXPECT_TRUE(isProcessRunning(INT64_MIN + child.pid()));
}

TEST(IsProcessRunning, IdsThatNameNoProcessAreNotRunning) {
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-2}, std::int64_t{0xFFFFFFF0},
                             std::int64_t{1} << 32, INT64_MIN}) {
        EXPECT_FALSE(isProcessRunning(pid)) << "pid " << pid;
    }
}

// Held open by this test, an exited process can still be opened and its exit
// code read; the code tells that it has ended.
TEST(IsProcessRunning, EndedProcessStillHeldOpenIsNotRunning) {
    Sleeper child(L"0", 3);
    ASSERT_TRUE(child.waitForExit());
    EXPECT_FALSE(isProcessRunning(child.pid()));
}

TEST(IsProcessRunning, EndedProcessNoLongerHeldIsNotRunning) {
    Sleeper child(L"0", 0);
    const DWORD pid = child.pid();
    ASSERT_TRUE(child.waitForExit());
    child.release();
    EXPECT_FALSE(isProcessRunning(pid));
}

// 259 is the code that reads "still active"; a process that ended with it has
// ended all the same.
TEST(IsProcessRunning, ProcessThatEndedWithCode259IsNotRunning) {
    Sleeper child(L"0", STILL_ACTIVE);
    ASSERT_TRUE(endedWithStillActive(child));
    EXPECT_FALSE(isProcessRunning(child.pid()));
}

// Whether some handle still keeps the process object, and with it the id,
// alive. Wine lets go of an ended process's object a little after the last
// handle is closed, so this waits for it, up to a few seconds.
bool stillOpenable(DWORD pid) {
    const std::int64_t giveUp = testsupport::monotonicMilliseconds() + 5000;
    while (testsupport::monotonicMilliseconds() < giveUp) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (process == nullptr) return false;
        CloseHandle(process);
        Sleep(20);
    }
    return true;
}

TEST(IsProcessRunning, KeepsNoHandleToTheProcess) {
    for (unsigned exitCode : {0u, unsigned(STILL_ACTIVE)}) {
        Sleeper child(L"500", exitCode);
        const DWORD pid = child.pid();
        EXPECT_TRUE(isProcessRunning(pid));
        ASSERT_TRUE(child.waitForExit());
        EXPECT_FALSE(isProcessRunning(pid));
        child.release();
        EXPECT_FALSE(stillOpenable(pid)) << "exit code " << exitCode;
    }
}

}  // namespace
}  // namespace handover
