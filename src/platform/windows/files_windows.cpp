#include <windows.h>

#include <vector>

#include "core/long_path.h"
#include "core/paths.h"
#include "platform/fault_point.h"
#include "platform/files.h"
#include "platform/windows/handles.h"
#include "platform/windows/sized_query.h"
#include "platform/windows/system_path.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

// Other processes may read and write an open file, but not delete or rename it.
constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD copyChunkSize = 32768;
constexpr std::size_t directoryBatchSize = 1024;

OsError errorWithCode(const char* operation, const std::string& path, DWORD code) {
    OsError error;
    error.operation = operation;
    error.path = path;
    error.code = code;
    return error;
}

OsError lastError(const char* operation, const std::string& path) {
    return errorWithCode(operation, path, GetLastError());
}

OsError fixedError(const char* operation, const std::string& path, const char* message) {
    OsError error;
    error.operation = operation;
    error.path = path;
    error.fixedMessage = message;
    return error;
}

// Systems before Windows 10 build 15063 ignore the manifest's long path
// awareness. Read once: the answer cannot change during the run.
enum class LongPathSupport { unknown, native, needsConversion };
LongPathSupport longPathSupport = LongPathSupport::unknown;

bool systemHandlesLongPaths() {
    if (longPathSupport == LongPathSupport::unknown) {
        using RtlGetVersionFunction = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
        // RtlGetVersion, unlike GetVersionEx, tells the truth whatever the
        // manifest claims to support.
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        auto rtlGetVersion = ntdll == nullptr ? nullptr
                                              : reinterpret_cast<RtlGetVersionFunction>(
                                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        RTL_OSVERSIONINFOW version = {};
        version.dwOSVersionInfoSize = sizeof version;
        bool native = false;
        if (rtlGetVersion != nullptr && rtlGetVersion(&version) == 0) {
            native = version.dwMajorVersion > 10 || (version.dwMajorVersion == 10 && version.dwBuildNumber >= 15063);
        }
        longPathSupport = native ? LongPathSupport::native : LongPathSupport::needsConversion;
    }
    return longPathSupport == LongPathSupport::native;
}

std::string currentDirectory() {
    std::wstring directory;
    if (!querySized([](DWORD capacity, wchar_t* buffer) { return GetCurrentDirectoryW(capacity, buffer); },
                    directory)) {
        return std::string();
    }
    return narrow(directory);
}

OsError renameFailure(const std::string& from, const std::string& to) {
    OsError error = lastError("rename", from);
    error.secondPath = to;
    return error;
}

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Deletes one file, or one empty directory; 0 or the error code.
DWORD removeEntry(const std::wstring& path) {
    HANDOVER_FAULT_POINT("remove", path, GetLastError());
    if (DeleteFileW(path.c_str())) return 0;
    const DWORD fileError = GetLastError();
    if (RemoveDirectoryW(path.c_str())) return 0;
    const DWORD directoryError = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fileError;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return directoryError;
    // ERROR_ACCESS_DENIED on a read-only file: the attribute alone forbids it.
    if (fileError == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (DeleteFileW(path.c_str())) return 0;
        return GetLastError();
    }
    return fileError;
}

OsError creationFailure(const std::string& path, DWORD code) {
    // ERROR_ACCESS_DENIED is what a directory at the path gives.
    if (code == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return fixedError("open", path, "is a directory");
        }
    }
    return errorWithCode("open", path, code);
}

// Up to one batch of the directory's entries, "." and ".." left out. A
// failure is the directory's removal's: "remove <directory>: <message>".
std::optional<OsError> listingFailure(const std::string& directory, DWORD code) {
    // ERROR_FILE_NOT_FOUND: the directory is empty; a missing directory is no
    // error either, as someone else removed it.
    if (isMissing(code) || code == ERROR_NO_MORE_FILES) return std::nullopt;
    return errorWithCode("remove", directory, code);
}

std::optional<OsError> readDirectoryBatch(const std::string& directory, std::vector<std::string>& names) {
    names.clear();
    HANDOVER_FAULT_POINT("list", directory, listingFailure(directory, GetLastError()));
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(systemPath(childPath(directory, "*")).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return listingFailure(directory, GetLastError());
    do {
        const std::string name = narrow(entry.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (names.size() < directoryBatchSize && FindNextFileW(find, &entry));
    FindClose(find);
    return std::nullopt;
}

void keepFirst(std::optional<OsError>& kept, std::optional<OsError> error) {
    if (!kept) kept = std::move(error);
}

// What one attempt to remove a path left.
enum class Removal { done, failed, directoryWithEntries };

// Deletes the path as a file or an empty directory. Done also when the path
// is missing; a directory that still has entries is left for the caller to
// empty. A link to a directory is removed as a link, never entered.
Removal removeOne(const std::string& path, std::optional<OsError>& error) {
    const std::wstring target = systemPath(path);
    const DWORD code = removeEntry(target);
    if (code == 0 || isMissing(code)) return Removal::done;
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && isMissing(GetLastError())) return Removal::done;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = errorWithCode("remove", path, code);
        return Removal::failed;
    }
    return Removal::directoryWithEntries;
}

// A directory being emptied: the batch of names read last, how far its
// removal has come, and the first error met below it.
struct DirectoryInProgress {
    explicit DirectoryInProgress(std::string directoryPath) : path(std::move(directoryPath)) {}

    std::string path;
    std::vector<std::string> batch;
    std::size_t next = 0;
    std::size_t removed = 0;
    bool listingEnded = false;
    std::optional<OsError> firstError;
};

// Reads the directory's next batch, afresh: removing entries moves the
// others in the listing.
void readNextBatch(DirectoryInProgress& directory) {
    directory.next = 0;
    directory.removed = 0;
    if (auto error = readDirectoryBatch(directory.path, directory.batch)) {
        keepFirst(directory.firstError, std::move(error));
        directory.listingEnded = true;
    }
}

// The directory, emptied as far as it could be, removed; its first error
// stands unless the directory is gone in the end.
std::optional<OsError> finishDirectory(DirectoryInProgress& directory) {
    const DWORD code = removeEntry(systemPath(directory.path));
    if (code == 0 || isMissing(code)) return std::nullopt;
    if (directory.firstError) return std::move(directory.firstError);
    return errorWithCode("remove", directory.path, code);
}

}  // namespace

std::wstring systemPath(const std::string& path) {
    if (systemHandlesLongPaths()) return widen(path);
    if (std::optional<std::string> form = longPathForm(path, currentDirectory())) return widen(*form);
    return widen(path);
}

void File::close() {
    if (handle_ == nullptr) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

std::optional<OsError> openForAppend(const std::string& path, File& file) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: no right to overwrite, so every
    // write lands at the end. A null security descriptor: not inheritable.
    HANDLE handle = CreateFileW(systemPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, shareReadWrite, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError("open", path);
    file = File(handle);
    return std::nullopt;
}

std::optional<OsError> writeOnce(File& file, std::string_view data, const std::string& path) {
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(file.nativeHandle()), data.data(), static_cast<DWORD>(data.size()), &written,
                   nullptr)) {
        return lastError("write", path);
    }
    return std::nullopt;
}

bool sameFile(const FileStatus& first, const FileStatus& second) {
    return first.volumeSerial == second.volumeSerial && first.fileIndex == second.fileIndex;
}

std::optional<FileStatus> fileStatus(const std::string& path) {
    HANDOVER_FAULT_POINT("status", path, std::nullopt);
    // Attributes only: such an open is not held back by how others share the
    // file. FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too; links
    // are followed, as FILE_FLAG_OPEN_REPARSE_POINT is not given.
    FileHandle file(CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, shareReadWrite, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    FileStatus status;
    status.isDirectory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.volumeSerial = information.dwVolumeSerialNumber;
    status.fileIndex = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return status;
}

std::optional<OsError> removeAll(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (endsInDotElement(path)) return fixedError("RemoveAll", path, "invalid argument");

    std::optional<OsError> error;
    if (removeOne(path, error) != Removal::directoryWithEntries) return error;

    // The directories being emptied, from the path down to the deepest one
    // entered, kept on the heap: no depth of the tree can exhaust the stack.
    std::vector<DirectoryInProgress> inProgress;
    inProgress.emplace_back(path);
    readNextBatch(inProgress.back());
    for (;;) {
        DirectoryInProgress& directory = inProgress.back();
        if (directory.next < directory.batch.size()) {
            const std::string child = childPath(directory.path, directory.batch[directory.next++]);
            std::optional<OsError> childError;
            switch (removeOne(child, childError)) {
            case Removal::done:
                ++directory.removed;
                break;
            case Removal::failed:
                keepFirst(directory.firstError, std::move(childError));
                break;
            case Removal::directoryWithEntries:
                // Invalidates `directory`: the loop starts over with the child.
                inProgress.emplace_back(child);
                readNextBatch(inProgress.back());
                break;
            }
            continue;
        }
        // A short batch was the whole rest; a batch where nothing could be
        // removed would come back the same.
        if (!directory.listingEnded && directory.batch.size() == directoryBatchSize && directory.removed > 0) {
            readNextBatch(directory);
            continue;
        }
        std::optional<OsError> finished = finishDirectory(directory);
        inProgress.pop_back();
        if (inProgress.empty()) return finished;
        if (finished) {
            keepFirst(inProgress.back().firstError, std::move(finished));
        } else {
            ++inProgress.back().removed;
        }
    }
}

std::optional<OsError> moveReplacing(const std::string& from, const std::string& to) {
    HANDOVER_FAULT_POINT("rename", from + " " + to, renameFailure(from, to));
    // No MOVEFILE_COPY_ALLOWED: the caller copies by itself when this fails.
    if (MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return std::nullopt;
    return renameFailure(from, to);
}

std::optional<OsError> openForReading(const std::string& path, File& file) {
    HANDOVER_FAULT_POINT("open", path, lastError("open", path));
    HANDLE handle = CreateFileW(systemPath(path).c_str(), GENERIC_READ, shareReadWrite, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError("open", path);
    file = File(handle);
    return std::nullopt;
}

std::optional<OsError> createForCopy(const std::string& path, File& file) {
    HANDOVER_FAULT_POINT("create", path, creationFailure(path, GetLastError()));
    const std::wstring target = systemPath(path);
    // OPEN_ALWAYS rather than CREATE_ALWAYS, which refuses a hidden or system
    // file and resets the attributes of one that exists.
    FileHandle handle(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, shareReadWrite, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return creationFailure(path, GetLastError());
    // ERROR_ALREADY_EXISTS after a successful open: a file was there; cut it.
    if (GetLastError() == ERROR_ALREADY_EXISTS && !SetEndOfFile(handle.get())) return lastError("open", path);
    file = File(handle.release());
    return std::nullopt;
}

std::optional<OsError> copyContents(File& source, const std::string& sourcePath, File& destination,
                                    const std::string& destinationPath) {
    char buffer[copyChunkSize];
    for (;;) {
        HANDOVER_FAULT_POINT("read", sourcePath, lastError("read", sourcePath));
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(source.nativeHandle()), buffer, copyChunkSize, &got, nullptr)) {
            return lastError("read", sourcePath);
        }
        if (got == 0) return std::nullopt;  // the end of the source
        HANDOVER_FAULT_POINT("write", destinationPath, lastError("write", destinationPath));
        DWORD put = 0;
        if (!WriteFile(static_cast<HANDLE>(destination.nativeHandle()), buffer, got, &put, nullptr)) {
            return lastError("write", destinationPath);
        }
        if (put < got) {
            OsError error;
            error.fixedMessage = "short write";
            return error;
        }
    }
}

}  // namespace handover

namespace handover {

std::optional<OsError> moveWithoutReplacing(const std::string& from, const std::string& to) {
    HANDOVER_FAULT_POINT("rename", from + " " + to, renameFailure(from, to));
    if (MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), 0)) return std::nullopt;
    return renameFailure(from, to);
}

bool mayPassSoon(const OsError& error) {
    if (!error.fixedMessage.empty()) return false;
    switch (error.code) {
    case ERROR_SHARING_VIOLATION:  // open elsewhere without the sharing it needs
    case ERROR_LOCK_VIOLATION:     // a byte range of it is locked
    case ERROR_ACCESS_DENIED:      // also what a file pending deletion, or being scanned, gives
        return true;
    default:
        return false;
    }
}

std::optional<OsError> flushToDisk(File& file, const std::string& path) {
    HANDOVER_FAULT_POINT("flush", path, lastError("write", path));
    if (FlushFileBuffers(static_cast<HANDLE>(file.nativeHandle()))) return std::nullopt;
    return lastError("write", path);
}

}  // namespace handover
