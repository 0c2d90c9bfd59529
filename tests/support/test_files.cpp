/*
 * Reads, writes, creates and removes files and directories for the tests, and converts their text.
 * Most failures are not reported: a write or a directory that fails simply leaves the result
 * missing, for the test's own checks to notice. Trees are removed by Windows calls, but Unix links
 * go through a shell started under Wine, which signals its end with a marker file beside the test
 * program.
 */
#include "test_files.h"

#include <gtest/gtest.h>

namespace testsupport {

std::wstring moduleDirectory() {
    wchar_t buffer[32768];
    DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    std::wstring path(buffer, length);
    // Cuts at the last separator, so the result has no trailing one and callers add their own.
    return path.substr(0, path.find_last_of(L"\\/"));
}

bool pathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string readFileBytes(const std::wstring& path, bool* exists) {
    // Sharing everything keeps this read from blocking a program that writes, renames or deletes
    // the file meanwhile.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (exists != nullptr) *exists = file != INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string data;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) data.append(chunk, got);
    CloseHandle(file);
    return data;
}

void writeFileBytes(const std::wstring& path, std::string_view data) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    size_t offset = 0;
    while (offset < data.size()) {
        DWORD put = 0;
        // At most 16 MiB a call, which also keeps the size within a DWORD: 40 MiB goes out as 16,
        // 16 and 8.
        DWORD want = static_cast<DWORD>(data.size() - offset > (1u << 24) ? (1u << 24) : data.size() - offset);
        // A write that puts nothing ends the loop, which would otherwise repeat at the same offset
        // for ever.
        if (!WriteFile(file, data.data() + offset, want, &put, nullptr) || put == 0) break;
        offset += put;
    }
    CloseHandle(file);
}

void removeTree(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // Windows refuses to delete a read-only file, so the attribute is cleared first.
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // A reparse point is removed as itself and never entered, so what it leads to keeps its
    // contents. DeleteFileW fails on a link that is a directory, and RemoveDirectoryW then takes
    // it.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    // Works only on an empty directory, so it has to follow the removal of the children.
    RemoveDirectoryW(path.c_str());
}

void makeUnpackedFolder(const std::wstring& folder, const std::string& version) {
    CreateDirectoryW(folder.c_str(), nullptr);
    CreateDirectoryW((folder + L"\\native").c_str(), nullptr);
    writeFileBytes(folder + L"\\native\\addon.node", version);
}

void makeFreshDirectory(const std::wstring& path) {
    removeTree(path);
    // Make the parents too.
    for (size_t i = 3; i < path.size(); ++i) {
        // The scan starts past the drive root: for "Z:\a\b" it makes "Z:\a" here and the full path
        // after the loop. A parent that exists already makes the call fail, which does no harm.
        if (path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    CreateDirectoryW(path.c_str(), nullptr);
}

std::wstring deepDirectory(const std::wstring& base) {
    std::wstring path = base;
    for (int i = 0; i < 12; ++i) {
        path += L"\\level-" + std::to_wstring(i) + L"-abcdefghijklmnopqrstuvwxyz";
        // Each level adds 35 or 36 characters, 422 over the twelve, so the path passes 260
        // whatever the base. The prefix lifts that limit, but needs base to be an absolute path
        // with backslashes.
        CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
    }
    return path;
}

std::wstring directoryChain(const std::wstring& base, int levels, const std::wstring& name) {
    std::wstring path = base;
    for (int i = 0; i < levels; ++i) {
        path += L"\\" + name;
        CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
    }
    return path;
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, so folders can be held as
// well as files.
HeldOpen::HeldOpen(const std::wstring& path, DWORD share)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                          nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
}

HeldOpen::~HeldOpen() { release(); }

void HeldOpen::release() {
    // The exchange hands the handle to one caller only, so a release from another thread followed
    // by the destructor closes it once.
    HANDLE handle = InterlockedExchangePointer(&handle_, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

namespace {

// "Z:\\a\\b" is "/a/b"; a relative name only has its separators turned.
std::wstring unixPath(const std::wstring& path) {
    std::wstring unix = path;
    if (unix.size() >= 2 && (unix[0] == L'Z' || unix[0] == L'z') && unix[1] == L':') unix.erase(0, 2);
    for (wchar_t& c : unix) {
        if (c == L'\\') c = L'/';
    }
    return unix;
}

// Runs a shell command as a Unix program through Wine, and returns once it
// has ended (false when it did not within 10 s). Wine gives no process
// handle to wait on for a Unix program: the command touches a file of this
// test program's once it is done. Paths go in single quotes.
bool runUnixCommand(const std::wstring& command) {
    static LONG count = 0;
    // The process id and the counter give each command its own marker, so one that ends late
    // cannot be taken for the next.
    const std::wstring marker = moduleDirectory() + L"\\unix-done-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(InterlockedIncrement(&count));
    // The ';' creates the marker whether or not the command succeeded: true from this function
    // means that it ended, not that it worked.
    std::wstring commandLine = L"sh -c \"" + command + L"; : > '" + unixPath(marker) + L"'\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\sh", &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int i = 0; i < 1000; ++i) {
        // Deleting the marker is both the test for it and its clean-up. 1000 tries, 10 ms apart,
        // make up the 10 s.
        if (DeleteFileW(marker.c_str())) return true;
        Sleep(10);
    }
    return false;
}

}  // namespace

UnixLinks::~UnixLinks() {
    for (const std::wstring& link : links_) runUnixCommand(L"rm -f '" + unixPath(link) + L"'");
}

bool UnixLinks::make(const std::wstring& link, const std::wstring& target) {
    // Noted before the command runs, so a link that appears after a timeout is still removed by
    // the destructor; rm -f accepts one that was never made.
    links_.push_back(link);
    // With -n, an existing link to a directory is replaced itself; without it, the new link would
    // land inside that directory.
    return runUnixCommand(L"ln -sfn '" + unixPath(target) + L"' '" + unixPath(link) + L"'");
}

void removeTreeWithLinks(const std::wstring& path) { runUnixCommand(L"rm -rf '" + unixPath(path) + L"'"); }

std::wstring wide(std::string_view text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    // Otherwise the first call measures and the second fills.
    if (text.empty()) return std::wstring();
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(length, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length);
    return out;
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string out(length, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length, nullptr, nullptr);
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a". A '\r' before the '\n' stays
        // in the line.
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace testsupport
