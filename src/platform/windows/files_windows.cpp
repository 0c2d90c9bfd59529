#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/decimal.h"
#include "core/long_path.h"
#include "core/path_entry.h"
#include "core/paths.h"
#include "platform/fault_point.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/windows/final_path.h"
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

// A function of ntdll.dll, which every process has loaded; null when the
// system has no such function.
void* ntdllFunction(const char* name) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(ntdll, name));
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
        auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(ntdllFunction("RtlGetVersion"));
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

// A file that could not be created for the copy.
OsError creationFailure(const std::string& path, DWORD code) {
    // ERROR_ACCESS_DENIED or ERROR_FILE_EXISTS is what a directory at the
    // path gives.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_FILE_EXISTS) {
        const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return fixedError("open", path, "is a directory");
        }
    }
    return errorWithCode("open", path, code);
}

// The calls of ntdll.dll that open an entry by its name in a directory held
// open, and that tell what an open handle is: looked up once in the module
// that every process has loaded.
struct NativeFileCalls {
    NTSTATUS(NTAPI* openFile)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, ULONG, ULONG) = nullptr;
    NTSTATUS(NTAPI* queryFile)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS) = nullptr;
    NTSTATUS(NTAPI* queryObject)(HANDLE, OBJECT_INFORMATION_CLASS, void*, ULONG, ULONG*) = nullptr;
    ULONG(NTAPI* win32Error)(NTSTATUS) = nullptr;
    bool looked = false;
};
NativeFileCalls nativeCalls;

template <typename Function>
void lookUp(const char* name, Function& function) {
    function = reinterpret_cast<Function>(ntdllFunction(name));
}

// Null when one is missing, as on no Windows this program runs on.
const NativeFileCalls* nativeFileCalls() {
    if (!nativeCalls.looked) {
        lookUp("NtOpenFile", nativeCalls.openFile);
        lookUp("NtQueryInformationFile", nativeCalls.queryFile);
        lookUp("NtQueryObject", nativeCalls.queryObject);
        lookUp("RtlNtStatusToDosError", nativeCalls.win32Error);
        nativeCalls.looked = true;
    }
    const NativeFileCalls& calls = nativeCalls;
    if (!calls.openFile || !calls.queryFile || !calls.queryObject || !calls.win32Error) return nullptr;
    return &calls;
}

// An entry opened for removal as itself: a link is opened as the link, never
// as what it leads to. While it is open no other process can rename or
// remove it, so that the names below a directory held this way keep leading
// where they led when it was opened.
struct OpenedEntry {
    FileHandle handle;
    // A second handle to a directory, for reading its entries.
    FileHandle listing;
    DWORD attributes = 0;
    // The handle itself may be read for the directory's first listing.
    bool listsItself = false;

    bool isDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    // A junction or a link to a directory is removed as itself, never entered.
    bool isLink() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

// What opening an entry for removal found.
enum class Opened { entry, missing, failed };

// An entry that could not be opened for removal: one that is missing is
// gone already.
Opened openFailure(const std::string& path, DWORD code, std::optional<OsError>& error) {
    if (isMissing(code)) return Opened::missing;
    error = errorWithCode("remove", path, code);
    return Opened::failed;
}

// Opens the entry at `path`, which `folder` lists as `name`. A system that
// opens what a link leads to instead of the link (Wine, for Unix links) is
// caught by the final path, and the link is then refused with "is a link": it
// cannot be removed as itself there.
Opened openForRemoval(const std::string& path, HANDLE folder, const std::string& name, OpenedEntry& entry,
                      std::optional<OsError>& error) {
    HANDOVER_FAULT_POINT("remove", path, openFailure(path, GetLastError(), error));
    entry.handle.reset(CreateFileW(systemPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                   shareReadWrite, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry.handle.valid()) return openFailure(path, GetLastError(), error);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(entry.handle.get(), &information)) {
        error = lastError("remove", path);
        return Opened::failed;
    }
    entry.attributes = information.dwFileAttributes;
    // A reparse point opened as such is the entry itself.
    if (!entry.isLink() && !isEntryOf(entry.handle.get(), folder, name)) {
        error = fixedError("remove", path, "is a link");
        return Opened::failed;
    }
    return Opened::entry;
}

// An entry as its directory's listing gave it.
struct ListedEntry {
    std::wstring name;
    DWORD attributes = 0;
    // The file's index on its volume; 0 where the system gives none.
    LONGLONG index = 0;
};

// Room for the longest name the system gives an open handle (its volume and
// its path there), aligned for the structure that holds it.
struct NameBuffer {
    static constexpr ULONG size = sizeof(OBJECT_NAME_INFORMATION) + 65536;
    std::unique_ptr<ULONGLONG[]> storage{new ULONGLONG[size / sizeof(ULONGLONG) + 1]};
};

// The name the system gives the open handle: "\Device\HarddiskVolume1\a\b",
// or, under Wine, "\??\C:\a\b". A failure's status in `status`.
std::wstring_view systemName(const NativeFileCalls& calls, HANDLE handle, NameBuffer& buffer, NTSTATUS& status) {
    ULONG returned = 0;
    status = calls.queryObject(handle, ObjectNameInformation, buffer.storage.get(), NameBuffer::size, &returned);
    if (status != 0) return std::wstring_view();
    const auto* information = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.storage.get());
    return std::wstring_view(information->Name.Buffer, information->Name.Length / sizeof(wchar_t));
}

// Whether the open handle bears the name `name` within the folder whose
// system name is `folderName`: it is that entry, not what a link there
// leads to.
bool bearsName(const NativeFileCalls& calls, HANDLE handle, std::wstring_view folderName, std::wstring_view name,
               NameBuffer& buffer) {
    NTSTATUS status = 0;
    const std::wstring_view given = systemName(calls, handle, buffer, status);
    return status == 0 && given.size() == folderName.size() + 1 + name.size() &&
           given.substr(0, folderName.size()) == folderName && given[folderName.size()] == L'\\' &&
           given.substr(folderName.size() + 1) == name;
}

// Opens the entry `listed` of the directory held by `folder`, by its name
// there, as itself where the system can: a reparse point is opened as such,
// and removed as itself. Wine opens what a Unix link leads to whatever the
// open asks, with no sign of it for a link to a file; so an entry is taken
// as itself only when it is a directory that the listing and the open show
// alike (no reparse point, the same index), or when it bears its own name
// within `folderName`, the system's name for the folder. Any other entry is
// refused with "is a link". A directory is opened to be listed too. A check
// (`checking`), which removes nothing, takes a plain file's attributes from
// the listing rather than asking the open handle for them: one call fewer
// for each file of a large folder, while the app is closed.
Opened openListed(const NativeFileCalls& calls, const std::string& path, HANDLE folder, std::wstring_view folderName,
                  const ListedEntry& listed, bool checking, NameBuffer& buffer, OpenedEntry& entry,
                  std::optional<OsError>& error) {
    HANDOVER_FAULT_POINT("remove", path, openFailure(path, GetLastError(), error));
    const bool listedAsLink = (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool listedAsDirectory = !listedAsLink && (listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(listed.name.c_str());
    name.Length = name.MaximumLength = static_cast<USHORT>(listed.name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE handle = nullptr;
    const NTSTATUS status =
        calls.openFile(&handle,
                       DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE |
                           (listedAsDirectory ? FILE_LIST_DIRECTORY : 0),
                       &attributes, &io, shareReadWrite,
                       FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (status != 0) return openFailure(path, calls.win32Error(status), error);
    entry.handle.reset(handle);
    entry.listsItself = listedAsDirectory;
    if (checking && !listedAsLink && !listedAsDirectory) {
        entry.attributes = listed.attributes;
    } else {
        // FILE_BASIC_INFO is laid out as the system's own structure for this.
        FILE_BASIC_INFO basic;
        if (const NTSTATUS failed = calls.queryFile(handle, &io, &basic, sizeof basic, FileBasicInformation)) {
            error = errorWithCode("remove", path, calls.win32Error(failed));
            return Opened::failed;
        }
        entry.attributes = basic.FileAttributes;
    }
    if (entry.isLink()) return Opened::entry;
    if (entry.isDirectory() && listedAsDirectory && listed.index != 0) {
        FILE_INTERNAL_INFORMATION internal;
        if (calls.queryFile(handle, &io, &internal, sizeof internal, FileInternalInformation) == 0 &&
            internal.IndexNumber.QuadPart == listed.index) {
            return Opened::entry;
        }
    }
    if (bearsName(calls, handle, folderName, listed.name, buffer)) return Opened::entry;
    error = fixedError("remove", path, "is a link");
    return Opened::failed;
}

// Marks the opened entry for deletion; it goes when its handle is closed.
// ERROR_ACCESS_DENIED on a read-only file: the attribute alone forbids it,
// and is cleared (it stays cleared if the deletion fails again).
DWORD deleteOpened(OpenedEntry& entry) {
    HANDOVER_FAULT_POINT("delete", std::string(), GetLastError());
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (SetFileInformationByHandle(entry.handle.get(), FileDispositionInfo, &disposition, sizeof disposition)) return 0;
    const DWORD code = GetLastError();
    if (code != ERROR_ACCESS_DENIED || (entry.attributes & FILE_ATTRIBUTE_READONLY) == 0) return code;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = entry.attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(entry.handle.get(), FileBasicInfo, &basic, sizeof basic)) return code;
    if (SetFileInformationByHandle(entry.handle.get(), FileDispositionInfo, &disposition, sizeof disposition)) return 0;
    return GetLastError();
}

// Where the walk of a removal starts: the path's entry, as its folder lists
// it, and that folder, held open while the entry is opened.
struct StartOfRemoval {
    std::string name;
    FileHandle folder;
};

// False when the folder lists no such entry, or cannot be opened.
bool startOfRemoval(const std::string& path, StartOfRemoval& start) {
    const std::optional<DirectoryEntry> entry = directoryEntry(path);
    if (!entry) return false;
    start.name = entry->name;
    start.folder.reset(CreateFileW(systemPath(splitLastElement(fullPath(path)).folder).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return start.folder.valid();
}

// Up to `limit` of the directory's entries, "." and ".." left out, read
// from the start through the directory's own handle: no path is looked up
// again, so the listing is of the very directory that was opened. A failure
// is the directory's removal's: "remove <directory>: <message>".
std::optional<OsError> readDirectoryBatch(OpenedEntry& directory, const std::string& path, std::size_t limit,
                                          std::vector<ListedEntry>& entries) {
    entries.clear();
    HANDOVER_FAULT_POINT("list", path, lastError("remove", path));
    HANDLE listing = directory.handle.get();
    if (directory.listsItself) {
        directory.listsItself = false;
    } else {
        if (!directory.listing.valid()) {
            directory.listing.reset(ReOpenFile(directory.handle.get(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               FILE_FLAG_BACKUP_SEMANTICS));
            if (!directory.listing.valid()) return lastError("remove", path);
        }
        listing = directory.listing.get();
    }
    // Whole entries of up to 255 characters each fit many times over; on the
    // heap, as the removal's stack must not grow with the tree.
    constexpr DWORD bufferSize = 64 * 1024;
    const std::unique_ptr<char[]> storage(new char[bufferSize]);
    char* const buffer = storage.get();
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (entries.size() < limit) {
        if (!GetFileInformationByHandleEx(listing, kind, buffer, bufferSize)) {
            // ERROR_NO_MORE_FILES: the listing has ended.
            const DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_FILES) return std::nullopt;
            return errorWithCode("remove", path, code);
        }
        kind = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0; entries.size() < limit;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            ListedEntry listed;
            listed.name.assign(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            listed.attributes = entry->FileAttributes;
            listed.index = entry->FileId.QuadPart;
            if (listed.name != L"." && listed.name != L"..") entries.push_back(std::move(listed));
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
    return std::nullopt;
}

void keepFirst(std::optional<OsError>& kept, std::optional<OsError> error) {
    if (!kept) kept = std::move(error);
}

// What one attempt to remove a path left.
enum class Removal { done, failed, directoryWithEntries };

// Deletes the entry just opened, a file or a link, as itself (or, when only
// `checking`, leaves it). Done also when it was missing; a directory is left
// open in `entry` for the caller to empty first. With `linksRefused`, a link
// is an error ("is a link") even where it could be removed as itself.
Removal removeOpened(Opened opened, OpenedEntry& entry, const std::string& path, bool checking, bool linksRefused,
                     std::optional<OsError>& error) {
    switch (opened) {
    case Opened::missing:
        return Removal::done;
    case Opened::failed:
        return Removal::failed;
    case Opened::entry:
        break;
    }
    if (linksRefused && entry.isLink()) {
        error = fixedError("remove", path, "is a link");
        return Removal::failed;
    }
    // Asked to delete a directory that has entries, Wine may say yes and
    // then keep it: it is emptied first.
    if (entry.isDirectory() && !entry.isLink()) return Removal::directoryWithEntries;
    if (checking) return Removal::done;
    if (const DWORD code = deleteOpened(entry)) {
        error = errorWithCode("remove", path, code);
        return Removal::failed;
    }
    return Removal::done;
}

// A directory being emptied, held open: the batch of entries read last, how
// far its removal has come, and the first error met below it; and, to go
// back to its parent, the lengths of the walk's path and name there.
struct DirectoryInProgress {
    DirectoryInProgress(OpenedEntry opened, std::size_t parentPath, std::size_t parentName)
        : entry(std::move(opened)), parentPathLength(parentPath), parentNameLength(parentName) {}

    OpenedEntry entry;
    std::size_t parentPathLength;
    std::size_t parentNameLength;
    std::vector<ListedEntry> batch;
    std::size_t next = 0;
    std::size_t removed = 0;
    bool listingEnded = false;
    std::optional<OsError> firstError;
};

// Reads the directory's next batch, afresh: removing entries moves the
// others in the listing. A check, which removes nothing, reads them all.
void readNextBatch(DirectoryInProgress& directory, const std::string& path, bool checking) {
    // A listing handle of its own for each batch: a listing read before
    // may be kept by the system as it was.
    directory.entry.listing.reset();
    directory.next = 0;
    directory.removed = 0;
    const std::size_t limit = checking ? static_cast<std::size_t>(-1) : directoryBatchSize;
    if (auto error = readDirectoryBatch(directory.entry, path, limit, directory.batch)) {
        keepFirst(directory.firstError, std::move(error));
        directory.listingEnded = true;
    }
}

// The directory at `path`, emptied as far as it could be, removed (or, when
// only checking, left); its first error stands.
std::optional<OsError> finishDirectory(DirectoryInProgress& directory, const std::string& path, bool checking) {
    if (directory.firstError || checking) return std::move(directory.firstError);
    directory.entry.listing.reset();
    const DWORD code = deleteOpened(directory.entry);
    directory.entry.handle.reset();
    if (code == 0) return std::nullopt;
    return errorWithCode("remove", path, code);
}

// Removes the path and everything under it, or, when `checking`, opens all
// of it for deletion and removes nothing. A check ends at its first error.
// Below the path, each entry is opened by its name in its directory's
// handle, so that the work for an entry does not grow with its depth.
std::optional<OsError> removeTree(const std::string& path, const StartOfRemoval& start, bool checking,
                                  bool linksRefused = false) {
    std::optional<OsError> error;
    OpenedEntry top;
    if (removeOpened(openForRemoval(path, start.folder.get(), start.name, top, error), top, path, checking,
                     linksRefused, error) != Removal::directoryWithEntries) {
        return error;
    }
    const NativeFileCalls* calls = nativeFileCalls();
    if (calls == nullptr) return errorWithCode("remove", path, ERROR_PROC_NOT_FOUND);
    NameBuffer buffer;
    // The path of the directory being emptied, for the messages, and the
    // system's name for it, to tell an entry from what a link leads to:
    // each grows by a name on the way down and shrinks back on the way up.
    std::string walkPath = path;
    std::wstring walkName;
    {
        NTSTATUS status = 0;
        walkName = systemName(*calls, top.handle.get(), buffer, status);
        if (status != 0) return errorWithCode("remove", path, calls->win32Error(status));
    }

    // The directories being emptied, from the path down to the deepest one
    // entered, kept on the heap: no depth of the tree can exhaust the stack.
    std::vector<DirectoryInProgress> inProgress;
    inProgress.emplace_back(std::move(top), 0, 0);
    readNextBatch(inProgress.back(), walkPath, checking);
    for (;;) {
        DirectoryInProgress& directory = inProgress.back();
        if (directory.next < directory.batch.size() && !(checking && directory.firstError)) {
            const ListedEntry& listed = directory.batch[directory.next++];
            std::string child = childPath(walkPath, narrow(listed.name));
            std::optional<OsError> childError;
            OpenedEntry entry;
            const Opened opened =
                openListed(*calls, child, directory.entry.handle.get(), walkName, listed, checking, buffer, entry,
                           childError);
            switch (removeOpened(opened, entry, child, checking, linksRefused, childError)) {
            case Removal::done:
                ++directory.removed;
                break;
            case Removal::failed:
                keepFirst(directory.firstError, std::move(childError));
                break;
            case Removal::directoryWithEntries: {
                const std::size_t parentPath = walkPath.size();
                const std::size_t parentName = walkName.size();
                walkName += L'\\';
                walkName += listed.name;
                walkPath = std::move(child);
                // Invalidates `directory` and `listed`: the loop starts over
                // with the child.
                inProgress.emplace_back(std::move(entry), parentPath, parentName);
                readNextBatch(inProgress.back(), walkPath, checking);
                break;
            }
            }
            continue;
        }
        // A short batch was the whole rest; a batch where nothing could be
        // removed would come back the same.
        if (!checking && !directory.listingEnded && directory.batch.size() == directoryBatchSize &&
            directory.removed > 0) {
            readNextBatch(directory, walkPath, checking);
            continue;
        }
        std::optional<OsError> finished = finishDirectory(directory, walkPath, checking);
        walkPath.resize(directory.parentPathLength);
        walkName.resize(directory.parentNameLength);
        inProgress.pop_back();
        if (inProgress.empty()) return finished;
        if (finished) {
            keepFirst(inProgress.back().firstError, std::move(finished));
        } else {
            ++inProgress.back().removed;
        }
    }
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

std::optional<OsError> lookUpStatus(const std::string& path, FileStatus& status) {
    HANDOVER_FAULT_POINT("status", path, lastError("open", path));
    // Attributes only: such an open is not held back by how others share the
    // file. FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too; links
    // are followed, as FILE_FLAG_OPEN_REPARSE_POINT is not given.
    FileHandle file(CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, shareReadWrite, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return lastError("open", path);
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file.get(), &information)) return lastError("open", path);
    status.isDirectory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.isReadOnly = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    status.volumeSerial = information.dwVolumeSerialNumber;
    status.fileIndex = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return std::nullopt;
}

std::optional<FileStatus> fileStatus(const std::string& path) {
    FileStatus status;
    if (lookUpStatus(path, status)) return std::nullopt;
    return status;
}

std::optional<OsError> removeAll(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (endsInDotElement(path)) return fixedError("RemoveAll", path, "invalid argument");
    StartOfRemoval start;
    if (!startOfRemoval(path, start)) {
        // A root is not removed; a path its folder does not list is gone.
        if (splitLastElement(fullPath(path)).name.empty()) return fixedError("RemoveAll", path, "invalid argument");
        return std::nullopt;
    }
    return removeTree(path, start, false);
}

std::optional<OsError> removeWorkFile(const std::string& path) {
    StartOfRemoval start;
    if (!startOfRemoval(path, start)) return std::nullopt;
    OpenedEntry entry;
    std::optional<OsError> error;
    switch (openForRemoval(path, start.folder.get(), start.name, entry, error)) {
    case Opened::missing:
        return std::nullopt;
    case Opened::failed:
        return error;
    case Opened::entry:
        break;
    }
    // A directory is none of the updater's work files: it stays.
    if (entry.isDirectory() && !entry.isLink()) return std::nullopt;
    if (const DWORD code = deleteOpened(entry)) return errorWithCode("remove", path, code);
    return std::nullopt;
}

std::optional<OsError> checkRemovable(const std::string& path) {
    if (endsInDotElement(path)) return fixedError("RemoveAll", path, "invalid argument");
    StartOfRemoval start;
    if (!startOfRemoval(path, start)) return std::nullopt;
    return removeTree(path, start, true);
}

std::optional<OsError> checkMovable(const std::string& path) {
    if (endsInDotElement(path)) return fixedError("RemoveAll", path, "invalid argument");
    StartOfRemoval start;
    if (!startOfRemoval(path, start)) return std::nullopt;
    return removeTree(path, start, true, true);
}

bool setReadOnly(const std::string& path, bool readOnly) {
    HANDOVER_FAULT_POINT("attributes", path, false);
    const std::wstring target = systemPath(path);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    DWORD wanted = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
    if (wanted == attributes) return true;
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(target.c_str(), wanted) != 0;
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
    // CREATE_NEW: a file made here and now. Whatever stood at the path (a
    // hard link to another file, a link, a half copy) is never written
    // through; the caller removes it first.
    HANDLE handle = CreateFileW(systemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, shareReadWrite, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return creationFailure(path, GetLastError());
    file = File(handle);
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

bool namesNothing(const OsError& error) { return error.fixedMessage.empty() && isMissing(error.code); }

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

namespace handover {

std::optional<OsError> openHeld(const std::string& path, File& file) {
    HANDOVER_FAULT_POINT("open", path, lastError("open", path));
    // DELETE, for the rename through this handle; FILE_SHARE_READ alone: an
    // opener with write or delete access is refused, and so is this open
    // while such an opener holds the file.
    HANDLE handle = CreateFileW(systemPath(path).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // ERROR_ACCESS_DENIED is also what a directory gives: it has no bytes
        // to read.
        if (code == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return fixedError("open", path, "is a directory");
            }
        }
        return errorWithCode("open", path, code);
    }
    file = File(handle);
    return std::nullopt;
}

std::optional<OsError> readSome(File& file, const std::string& path, char* buffer, std::size_t size,
                                std::size_t& got) {
    got = 0;
    HANDOVER_FAULT_POINT("read", path, lastError("read", path));
    DWORD read = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(static_cast<HANDLE>(file.nativeHandle()), buffer, wanted, &read, nullptr)) {
        return lastError("read", path);
    }
    got = read;
    return std::nullopt;
}

std::optional<OsError> rewind(File& file, const std::string& path) {
    LARGE_INTEGER start = {};
    if (SetFilePointerEx(static_cast<HANDLE>(file.nativeHandle()), start, nullptr, FILE_BEGIN)) return std::nullopt;
    return lastError("read", path);
}

std::optional<OsError> moveHeldReplacing(File& file, const std::string& from, const std::string& to) {
    HANDOVER_FAULT_POINT("rename", from + " " + to, renameFailure(from, to));
    // The name goes to the system as a path of its own: the structure ends
    // in it, with its terminating null.
    const std::wstring target = systemPath(to);
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t);
    const std::unique_ptr<unsigned char[]> storage(new unsigned char[size]());
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.get());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::copy(target.begin(), target.end(), rename->FileName);
    if (SetFileInformationByHandle(static_cast<HANDLE>(file.nativeHandle()), FileRenameInfo, rename,
                                   static_cast<DWORD>(size))) {
        return std::nullopt;
    }
    return renameFailure(from, to);
}

std::optional<OsError> removeHeld(File& file, const std::string& path) {
    HANDOVER_FAULT_POINT("delete", path, lastError("remove", path));
    FILE_DISPOSITION_INFO disposition = {TRUE};
    const bool marked = SetFileInformationByHandle(static_cast<HANDLE>(file.nativeHandle()), FileDispositionInfo,
                                                   &disposition, sizeof disposition) != 0;
    const DWORD code = marked ? 0 : GetLastError();
    file.close();
    if (marked) return std::nullopt;
    return errorWithCode("remove", path, code);
}

namespace {

// The whole of `contents`, in one write.
std::optional<OsError> writeWhole(File& file, std::string_view contents, const std::string& path) {
    HANDOVER_FAULT_POINT("write", path, lastError("write", path));
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(file.nativeHandle()), contents.data(), static_cast<DWORD>(contents.size()),
                   &written, nullptr)) {
        return lastError("write", path);
    }
    if (written < contents.size()) return fixedError("write", path, "short write");
    return std::nullopt;
}

}  // namespace

std::optional<OsError> writeFileReplacing(const std::string& path, std::string_view contents) {
    // Named after this process, so that two runs writing into one folder
    // never share a work file; short, in the same folder, so that any name
    // the document itself may have leaves room for it.
    const std::string work =
        childPath(splitLastElement(path).folder, "handover-" + decimal(GetCurrentProcessId()) + ".new");
    std::optional<OsError> error;
    {
        HANDOVER_FAULT_POINT("create", work, lastError("open", work));
        // CREATE_NEW: whatever stood at the work path is never written through.
        FileHandle file(CreateFileW(systemPath(work).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return lastError("open", work);
        File written(file.release());
        error = writeWhole(written, contents, work);
        if (!error) error = flushToDisk(written, work);
    }
    if (!error) error = moveReplacing(work, path);
    if (error) (void)removeWorkFile(work);
    return error;
}

}  // namespace handover
