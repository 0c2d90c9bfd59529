/*
 * Asks Windows for facts about the process and its surroundings: the command line's words, the
 * temporary directory and the time, local or UTC. It also turns the system's error dialogs off.
 * Functions that a system may lack are looked up by name, and their callers go on without them.
 * The time zone is the one thing kept between calls.
 */
#include <windows.h>

#include "core/command_line.h"
#include "core/paths.h"
#include "core/run_result.h"
#include "platform/system.h"
#include "platform/windows/sized_query.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

// Fault reporting's flag that keeps its dialog away.
constexpr DWORD werFaultReportingNoUi = 0x20;

using WerGetFlagsFunction = HRESULT(WINAPI*)(HANDLE, PDWORD);
using WerSetFlagsFunction = HRESULT(WINAPI*)(DWORD);
using GetTempPath2Function = DWORD(WINAPI*)(DWORD, LPWSTR);

// Looked up at run time, so that a system without the function still runs.
template <typename Function>
Function kernel32Function(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

std::wstring executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::wstring();
        // A path that is cut short gives a length equal to the buffer's size, so only a smaller
        // length means the whole path. The buffer doubles until then: 260, 520, 1040.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);  // cut short: ask again with more room
    }
}

CivilTime civilTime(const SYSTEMTIME& system) {
    CivilTime time;
    time.year = system.wYear;
    time.month = system.wMonth;
    time.day = system.wDay;
    time.hour = system.wHour;
    time.minute = system.wMinute;
    time.second = system.wSecond;
    return time;
}

// zoneLoaded says the zone has been asked for, zoneKnown that the answer can be used. A failed ask
// is not repeated, and a zone change during the run is not noticed.
bool zoneLoaded = false;
bool zoneKnown = false;
TIME_ZONE_INFORMATION zone;

}  // namespace

void disableErrorDialogs() {
    // Added to the mode already set, so that its other flags stay.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    auto werGetFlags = kernel32Function<WerGetFlagsFunction>("WerGetFlags");
    auto werSetFlags = kernel32Function<WerSetFlagsFunction>("WerSetFlags");
    if (werGetFlags == nullptr || werSetFlags == nullptr) return;
    DWORD flags = 0;
    // Setting replaces the whole set of flags, so the present ones are read first and passed back
    // with the new one.
    werGetFlags(GetCurrentProcess(), &flags);
    werSetFlags(flags | werFaultReportingNoUi);
}

std::vector<std::string> commandLineWords() {
    const wchar_t* line = GetCommandLineW();
    // Without a command line, the program's own path stands as its only word.
    if (line == nullptr || *line == L'\0') {
        return {narrow(executablePath())};
    }
    std::wstring_view view(line);
    return splitCommandLine(std::u16string_view(reinterpret_cast<const char16_t*>(view.data()), view.size()));
}

std::string temporaryDirectory() {
    auto getTempPath = kernel32Function<GetTempPath2Function>("GetTempPath2W");
    // The older function takes the same arguments, so the query below works with either.
    if (getTempPath == nullptr) getTempPath = &GetTempPathW;
    std::wstring directory;
    if (!querySized([&](DWORD capacity, wchar_t* buffer) { return getTempPath(capacity, buffer); }, directory)) {
        return std::string();
    }
    return trimTempDirectory(narrow(directory));
}

CivilTime localTimeNow() {
    if (!zoneLoaded) {
        zoneLoaded = true;
        zoneKnown = GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
    }
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    SYSTEMTIME local = utc;
    // Without a usable zone, or when the conversion fails, the answer is UTC; the second
    // assignment discards whatever the failed call left in local.
    if (!zoneKnown || !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) local = utc;
    return civilTime(local);
}

std::string utcTimeNow() {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    return formatUtcTime(civilTime(utc), utc.wMilliseconds);
}

}  // namespace handover
