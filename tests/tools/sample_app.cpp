// sample_app.exe: stands in for an Electron app in the tests and the demo. It
// writes a record of how it was started and exits. A GUI-subsystem program,
// like the apps the updater restarts, so that no console is made for it.
//
// The record ("key=value" lines, UTF-8):
//   commandLine       the command line as the process received it
//   image             the file the process runs from
//   currentDirectory  its current directory
//   pid               its process id
//   stdin, stdout, stderr   the type of each standard handle: char, disk,
//                     pipe, remote, unknown, or none (no handle)
//   stdinRead         what a read of 16 bytes from standard input gave:
//                     "eof", "<n> bytes" or "error <code>"
//   stdoutWrite       what a write to standard output gave: "ok" or "error <code>"
//   errorMode         GetErrorMode(), in decimal
//   startupFlags      dwFlags of its start-up information (GetStartupInfoW), in
//                     decimal: STARTF_USESHOWWINDOW (1) set means the starter
//                     chose the show state of its first window
//   showWindow        wShowWindow of its start-up information, in decimal (0 is
//                     SW_HIDE; it counts only with STARTF_USESHOWWINDOW)
//   env.<NAME>        the value of each variable named in HANDOVER_SAMPLE_VARIABLES
//                     (";"-separated), or "(unset)"
//   handle            for the handle value in HANDOVER_SAMPLE_HANDLE (decimal):
//                     the path of the file it names in this process, or "(none)"
//   unpacked.<NAME>   for each name in HANDOVER_SAMPLE_UNPACKED (";"-separated,
//                     "/" between folders), the first line of that file in
//                     resources\app.asar.unpacked beside the image, where an
//                     Electron app finds its native modules (at most 256
//                     bytes), "(missing)" or "(unreadable)"
//
// Written to the file named by HANDOVER_SAMPLE_RECORD, else to
// "<image>.record.txt"; first to a temporary name and then renamed, so that a
// reader never sees half a record. HANDOVER_SAMPLE_LINGER_MS keeps the process
// alive that long after the record is written.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring variable(const wchar_t* name, bool* defined = nullptr) {
    static wchar_t buffer[32768];
    SetLastError(0);
    DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    bool found = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (defined != nullptr) *defined = found;
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

std::string handleType(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
        return "char";
    case FILE_TYPE_DISK:
        return "disk";
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_REMOTE:
        return "remote";
    default:
        return "unknown";
    }
}

std::string stdinRead() {
    char buffer[16];
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr)) {
        return "error " + std::to_string(GetLastError());
    }
    return got == 0 ? "eof" : std::to_string(got) + " bytes";
}

std::string stdoutWrite() {
    static const char text[] = "sample app output\n";
    DWORD put = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &put, nullptr)) {
        return "error " + std::to_string(GetLastError());
    }
    return "ok";
}

std::string handleTarget(const std::wstring& value) {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(wcstoull(value.c_str(), nullptr, 10)));
    wchar_t path[32768];
    DWORD length = GetFinalPathNameByHandleW(handle, path, 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768) return "(none)";
    return utf8(std::wstring(path, length));
}

std::wstring modulePath() {
    wchar_t buffer[32768];
    DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::wstring(buffer, length);
}

// The first line of `name` under resources\app.asar.unpacked in the folder
// of the image, as the app would load it from there.
std::string unpackedLine(const std::wstring& name) {
    std::wstring image = modulePath();
    std::wstring path = image.substr(0, image.find_last_of(L'\\') + 1) + L"resources\\app.asar.unpacked\\" + name;
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    char buffer[256];
    DWORD got = 0;
    BOOL read = ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    if (!read) return "(unreadable)";
    std::string text(buffer, got);
    return text.substr(0, text.find_first_of("\r\n"));
}

std::wstring currentDirectory() {
    wchar_t buffer[32768];
    DWORD length = GetCurrentDirectoryW(32768, buffer);
    return std::wstring(buffer, length);
}

}  // namespace

int main() {
    std::string record;
    auto add = [&](const std::string& key, const std::string& value) { record += key + "=" + value + "\n"; };
    add("commandLine", utf8(GetCommandLineW()));
    add("image", utf8(modulePath()));
    add("currentDirectory", utf8(currentDirectory()));
    add("pid", std::to_string(GetCurrentProcessId()));
    add("stdin", handleType(STD_INPUT_HANDLE));
    add("stdout", handleType(STD_OUTPUT_HANDLE));
    add("stderr", handleType(STD_ERROR_HANDLE));
    add("stdinRead", stdinRead());
    add("stdoutWrite", stdoutWrite());
    add("errorMode", std::to_string(GetErrorMode()));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    add("startupFlags", std::to_string(startup.dwFlags));
    add("showWindow", std::to_string(startup.wShowWindow));

    std::wstring names = variable(L"HANDOVER_SAMPLE_VARIABLES");
    for (size_t start = 0; start < names.size();) {
        size_t end = names.find(L';', start);
        if (end == std::wstring::npos) end = names.size();
        std::wstring name = names.substr(start, end - start);
        if (!name.empty()) {
            bool defined = false;
            std::wstring value = variable(name.c_str(), &defined);
            add("env." + utf8(name), defined ? utf8(value) : "(unset)");
        }
        start = end + 1;
    }
    std::wstring unpacked = variable(L"HANDOVER_SAMPLE_UNPACKED");
    for (size_t start = 0; start < unpacked.size();) {
        size_t end = unpacked.find(L';', start);
        if (end == std::wstring::npos) end = unpacked.size();
        std::wstring name = unpacked.substr(start, end - start);
        if (!name.empty()) add("unpacked." + utf8(name), unpackedLine(name));
        start = end + 1;
    }
    std::wstring handle = variable(L"HANDOVER_SAMPLE_HANDLE");
    if (!handle.empty()) add("handle", handleTarget(handle));

    std::wstring recordPath = variable(L"HANDOVER_SAMPLE_RECORD");
    if (recordPath.empty()) recordPath = modulePath() + L".record.txt";
    std::wstring partPath = recordPath + L"." + std::to_wstring(GetCurrentProcessId()) + L".part";
    HANDLE file = CreateFileW(partPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD put = 0;
    BOOL written = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &put, nullptr);
    CloseHandle(file);
    if (!written || !MoveFileExW(partPath.c_str(), recordPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;

    std::wstring linger = variable(L"HANDOVER_SAMPLE_LINGER_MS");
    if (!linger.empty()) Sleep(static_cast<DWORD>(wcstoul(linger.c_str(), nullptr, 10)));
    return 0;
}
