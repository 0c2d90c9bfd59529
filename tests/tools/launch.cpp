// launch.exe: starts one command line exactly as given, for the scripts that
// run handover.exe under Wine. Wine builds a Windows command line from Unix
// arguments with its own quoting and gives its programs its own TMP and TEMP,
// so both come in through the environment instead:
//   HANDOVER_LAUNCH_COMMAND  the raw command line to start
//   HANDOVER_LAUNCH_TEMP     the TMP and TEMP of the started program (optional)
// It waits for the program, prints its CPU time on standard error when
// HANDOVER_LAUNCH_TIMES is set, and exits with the program's exit status.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

double seconds(const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return value.QuadPart / 1e7;
}

}  // namespace

int main() {
    std::wstring command = variable(L"HANDOVER_LAUNCH_COMMAND");
    if (command.empty()) {
        fprintf(stderr, "launch: HANDOVER_LAUNCH_COMMAND is not set\n");
        return 125;
    }
    std::wstring temp = variable(L"HANDOVER_LAUNCH_TEMP");
    if (!temp.empty()) {
        SetEnvironmentVariableW(L"TMP", temp.c_str());
        SetEnvironmentVariableW(L"TEMP", temp.c_str());
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        fprintf(stderr, "launch: CreateProcessW failed: %lu\n", GetLastError());
        return 126;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    if (!variable(L"HANDOVER_LAUNCH_TIMES").empty()) {
        FILETIME created, exited, kernel, user;
        if (GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user)) {
            fprintf(stderr, "launch: cpu %.3f s (user %.3f s, kernel %.3f s), elapsed %.3f s\n",
                    seconds(user) + seconds(kernel), seconds(user), seconds(kernel),
                    seconds(exited) - seconds(created));
        }
    }
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}
