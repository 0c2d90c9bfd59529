/*
 * Starts a child process, keeps its handle, waits on it, and turns the performance counter into
 * milliseconds. The handle is null after a failed start and after a release, and the destructor
 * and the wait both test for that. The exit code is read through the handle, so that check has to
 * come before any release.
 */
#include "processes.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace testsupport {

Sleeper::Sleeper(const std::wstring& sleep, unsigned exitCode) {
    // Kept in a non-const string because CreateProcessW may write into the command line it is
    // given.
    std::wstring commandLine =
        L"\"" + moduleDirectory() + L"\\sleeper.exe\" " + sleep + L" " + std::to_wstring(exitCode);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // No standard handles: its process id on standard output is for scripts.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "sleeper.exe did not start: " << GetLastError();
        return;
    }
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    pid_ = process.dwProcessId;
}

Sleeper::~Sleeper() {
    if (process_ == nullptr) return;
    // A wait of 0 only asks whether the process still runs. TerminateProcess returns before the
    // process is gone, hence the second wait, of up to 5 s.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 5000);
    }
    release();
}

bool Sleeper::waitForExit(DWORD milliseconds) const {
    return process_ != nullptr && WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
}

void Sleeper::release() {
    if (process_ != nullptr) CloseHandle(process_);
    process_ = nullptr;
}

std::int64_t monotonicMilliseconds() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    // Whole seconds and the remainder are scaled apart, so that the counter is never multiplied by
    // 1000 as a whole, which could overflow. At 10,000,000 ticks a second, 25,000,123 gives 2 *
    // 1000 + 500 = 2500.
    return counter.QuadPart / frequency.QuadPart * 1000 + counter.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
}

::testing::AssertionResult endedWithStillActive(const Sleeper& sleeper) {
    // The wait comes first because a running process reports 259 as well; only after the exit does
    // the code mean anything.
    if (!sleeper.waitForExit()) return ::testing::AssertionFailure() << "the sleeper did not end";
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(sleeper.handle(), &exitCode)) {
        return ::testing::AssertionFailure() << "its exit code cannot be read: " << GetLastError();
    }
    if (exitCode != STILL_ACTIVE) return ::testing::AssertionFailure() << "it ended with " << exitCode;
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
