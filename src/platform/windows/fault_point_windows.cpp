// The counting side of the fault points; linked into handover_faults.exe only.
#include <windows.h>

#include <string>

#include "platform/fault_point.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

struct FaultPlan {
    bool loaded = false;
    unsigned long long at = 0;  // 0: no call fails
    bool onward = false;        // every call from `at` on fails, not just that one
    bool crash = false;
    DWORD code = 0;
    std::wstring tracePath;
};

FaultPlan plan;
unsigned long long callsSoFar = 0;

std::wstring variable(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::wstring();
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, &value[0], size);
    value.resize(length < size ? length : 0);
    return value;
}

[[noreturn]] void endProcess(unsigned long code) {
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);
}

// "<k>:<kind>" or "<k>+:<kind>"; false when it reads neither way.
bool readPlan(const std::wstring& text, FaultPlan& into) {
    std::size_t position = 0;
    unsigned long long at = 0;
    while (position < text.size() && text[position] >= L'0' && text[position] <= L'9') {
        if (at > 1000000000ull) return false;
        at = at * 10 + static_cast<unsigned>(text[position] - L'0');
        ++position;
    }
    if (position == 0 || at == 0) return false;
    if (position < text.size() && text[position] == L'+') {
        into.onward = true;
        ++position;
    }
    if (position >= text.size() || text[position] != L':') return false;
    const std::wstring kind = text.substr(position + 1);
    if (kind == L"crash") {
        into.crash = true;
    } else if (kind == L"sharing") {
        into.code = ERROR_SHARING_VIOLATION;
    } else if (kind == L"access") {
        into.code = ERROR_ACCESS_DENIED;
    } else if (kind == L"full") {
        into.code = ERROR_DISK_FULL;
    } else if (kind == L"device") {
        into.code = ERROR_NOT_SAME_DEVICE;
    } else if (kind == L"missing") {
        into.code = ERROR_PATH_NOT_FOUND;
    } else {
        return false;
    }
    if (into.crash && into.onward) return false;
    into.at = at;
    return true;
}

void loadPlan() {
    plan.loaded = true;
    plan.tracePath = variable(L"HANDOVER_FAULT_TRACE");
    const std::wstring setting = variable(L"HANDOVER_FAULT");
    if (!setting.empty() && !readPlan(setting, plan)) endProcess(faultSpecExitCode);
}

// One line per call, appended and closed at once: a crash right after it
// leaves the line on disk.
void trace(unsigned long long call, std::string_view operation, const std::string& path, bool fails) {
    if (plan.tracePath.empty()) return;
    std::string line = std::to_string(call);
    line += ' ';
    line += operation;
    line += ' ';
    line += path;
    if (fails) line += plan.crash ? " !crash" : " !" + std::to_string(plan.code);
    line += '\n';
    HANDLE file = CreateFileW(plan.tracePath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

bool faultHere(std::string_view operation, const std::string& path) {
    const DWORD lastError = GetLastError();
    if (!plan.loaded) loadPlan();
    const unsigned long long call = ++callsSoFar;
    const bool fails = plan.at != 0 && (call == plan.at || (plan.onward && call > plan.at));
    trace(call, operation, path, fails);
    if (!fails) {
        SetLastError(lastError);
        return false;
    }
    if (plan.crash) endProcess(faultCrashExitCode);
    SetLastError(plan.code);
    return true;
}

bool faultHere(std::string_view operation, const std::wstring& path) { return faultHere(operation, narrow(path)); }

}  // namespace handover
