// Real processes for the tests to wait for: sleeper.exe, started next to the
// test program, owned by the test and ended by it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace testsupport {

class Sleeper {
public:
    // Starts "sleeper.exe <sleep> <exitCode>"; `sleep` is milliseconds or
    // "forever". A start that fails is a test failure.
    Sleeper(const std::wstring& sleep, unsigned exitCode);
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    // Ends the process if it still runs and lets go of it.
    ~Sleeper();

    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_; }
    // Waits for the exit; true when it came within the time.
    bool waitForExit(DWORD milliseconds = 30000) const;
    // Lets go of the process: once it has exited and no one else holds it,
    // its id names nothing any more.
    void release();

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// Waits for the sleeper to end and checks that it ended with exit code 259,
// the code that also reads "still active"; the sleeper must have been started
// with that code. The handle the sleeper holds keeps the code readable.
::testing::AssertionResult endedWithStillActive(const Sleeper& sleeper);

// Milliseconds on the system's monotonic clock.
std::int64_t monotonicMilliseconds();

}  // namespace testsupport
