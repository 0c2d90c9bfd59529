// The program's last resort, for real: last_resort.exe, linked with the same
// replacements of the library's throw helpers and terminate handler as
// handover.exe, ends through each of them as a child process.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

// 0xE0DEAD01: the exit status the program's last resort ends it with.
constexpr DWORD lastResortExitCode = 0xE0DEAD01;

class LastResort : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(LastResort, EndsTheProcessAtOnceWithItsOwnExitCode) {
    std::wstring commandLine = L"\"" + testsupport::moduleDirectory() + L"\\last_resort.exe\" " + GetParam();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process))
        << GetLastError();
    CloseHandle(process.hThread);
    // A box left open, or anything else that keeps it waiting, fails here.
    const DWORD waited = WaitForSingleObject(process.hProcess, 20000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "last_resort.exe did not end";
    EXPECT_EQ(exitCode, lastResortExitCode) << std::hex << exitCode;
}

INSTANTIATE_TEST_SUITE_P(Helpers, LastResort, ::testing::Values(L"at", L"length", L"alloc", L"terminate"));

}  // namespace
