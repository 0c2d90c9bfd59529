#include <windows.h>

#include <memory>
#include <vector>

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

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    const std::optional<FileStatus> status = fileStatus(path);
    if (!status) return std::nullopt;
    return FileIdentity{status->volumeSerial, status->fileIndex};
}

std::string fullPath(const std::string& path) {
    const std::wstring target = systemPath(path);
    std::wstring full;
    if (!querySized([&](DWORD capacity, wchar_t* buffer) {
            return GetFullPathNameW(target.c_str(), capacity, buffer, nullptr);
        },
                    full)) {
        return std::string();
    }
    return narrow(full);
}

std::string finalPathOf(HANDLE handle) {
    // A volume mounted in a folder only has no drive letter to name it by.
    for (DWORD volumeName : {DWORD(VOLUME_NAME_DOS), DWORD(VOLUME_NAME_GUID)}) {
        std::wstring final;
        if (querySized([&](DWORD capacity, wchar_t* buffer) {
                return GetFinalPathNameByHandleW(handle, buffer, capacity, FILE_NAME_NORMALIZED | volumeName);
            },
                       final)) {
            return narrow(final);
        }
    }
    return std::string();
}

namespace {

// The handle's path within its volume ("\\dir\\file"); empty when the
// system cannot tell.
std::string pathInVolume(HANDLE handle) {
    constexpr DWORD size = sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t);
    const std::unique_ptr<char[]> storage(new char[size]);
    auto* information = reinterpret_cast<FILE_NAME_INFO*>(storage.get());
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, information, size)) return std::string();
    return narrow(std::wstring_view(information->FileName, information->FileNameLength / sizeof(wchar_t)));
}

bool onOneVolume(HANDLE first, HANDLE second) {
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION other;
    return GetFileInformationByHandle(first, &one) && GetFileInformationByHandle(second, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber;
}

// Opened to be asked where it leads, following links as the path does.
FileHandle openToAsk(const std::string& path) {
    // Attributes only: such an open is not held back by how others share the
    // file, and FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too.
    return FileHandle(CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool isEntryOf(HANDLE entry, HANDLE folder, const std::string& name) {
    const std::string entryFinal = finalPathOf(entry);
    const std::string folderFinal = finalPathOf(folder);
    if (!entryFinal.empty() && !folderFinal.empty()) return namesItsOwnEntry(entryFinal, folderFinal, name);
    return onOneVolume(entry, folder) && namesItsOwnEntry(pathInVolume(entry), pathInVolume(folder), name);
}

std::string finalPath(const std::string& path) {
    HANDOVER_FAULT_POINT("final", path, std::string());
    const FileHandle file = openToAsk(path);
    if (!file.valid()) return std::string();
    return finalPathOf(file.get());
}

std::optional<DirectoryEntry> directoryEntry(const std::string& path) {
    HANDOVER_FAULT_POINT("entry", path, std::nullopt);
    const PathSplit split = splitLastElement(fullPath(path));
    if (split.name.empty() || hasWildcard(split.name)) return std::nullopt;
    const std::string entryPath = childPath(split.folder, split.name);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(systemPath(entryPath).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return std::nullopt;
    FindClose(find);
    DirectoryEntry entry;
    entry.name = narrow(found.cFileName);
    // A reparse point's tag comes with the search: a symbolic link or a
    // junction is a link whether or not what it leads to exists.
    const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (reparse && (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
        entry.isLink = true;
        return entry;
    }
    // Where links are no reparse points (Unix links under Wine), only the
    // final path tells; when it cannot be told the entry counts as a link.
    const FileHandle opened = openToAsk(entryPath);
    const FileHandle folder = openToAsk(split.folder);
    entry.isLink = !opened.valid() || !folder.valid() || !isEntryOf(opened.get(), folder.get(), entry.name);
    return entry;
}

namespace {

// The final path a file has, or would have once made: its folder's final
// path and its name. Empty when neither can be told.
std::string finalSpelling(const std::string& path) {
    std::string final = finalPath(path);
    if (!final.empty()) return final;
    const PathSplit split = splitLastElement(fullPath(path));
    if (split.name.empty()) return std::string();
    const std::string folder = finalPath(split.folder);
    return folder.empty() ? std::string() : childPath(folder, split.name);
}

// The absolute spellings to walk up from: the path's final and full ones,
// or its folder's when the path names nothing.
std::vector<std::string> spellingsToWalk(const std::string& path) {
    std::string from = path;
    if (!fileIdentity(from)) from = splitLastElement(fullPath(path)).folder;
    std::vector<std::string> spellings;
    if (from.empty()) return spellings;
    for (const std::string& spelling : {finalPath(from), fullPath(from)}) {
        if (!spelling.empty()) spellings.push_back(spelling);
    }
    return spellings;
}

}  // namespace

bool nameOneFile(const std::string& first, const std::string& second) {
    const std::optional<FileIdentity> one = fileIdentity(first);
    const std::optional<FileIdentity> other = fileIdentity(second);
    if (one && other) return *one == *other;
    const std::wstring oneSpelling = widen(finalSpelling(first));
    const std::wstring otherSpelling = widen(finalSpelling(second));
    if (oneSpelling.empty() || otherSpelling.empty()) return false;
    return CompareStringOrdinal(oneSpelling.c_str(), static_cast<int>(oneSpelling.size()), otherSpelling.c_str(),
                                static_cast<int>(otherSpelling.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// The final spelling of the longest part of the path that exists, with the
// rest appended as written (in its full form); empty when no part of it can
// be told.
std::string deepFinalSpelling(const std::string& path) {
    std::string at = fullPath(path);
    std::string rest;
    while (!at.empty()) {
        const std::string final = finalPath(at);
        if (!final.empty()) return rest.empty() ? final : childPath(final, rest);
        const PathSplit split = splitLastElement(at);
        if (split.name.empty()) break;
        rest = rest.empty() ? split.name : split.name + "\\" + rest;
        at = split.folder;
    }
    return std::string();
}

}  // namespace

bool spelledWithin(const std::string& path, const std::string& container) {
    const std::wstring inner = widen(deepFinalSpelling(path));
    const std::wstring outer = widen(withoutTrailingSeparators(deepFinalSpelling(container)));
    if (inner.empty() || outer.empty() || inner.size() < outer.size()) return false;
    if (CompareStringOrdinal(inner.c_str(), static_cast<int>(outer.size()), outer.c_str(),
                             static_cast<int>(outer.size()), TRUE) != CSTR_EQUAL) {
        return false;
    }
    // A root keeps its separator: what follows it is inside.
    return inner.size() == outer.size() || outer.back() == L'\\' || inner[outer.size()] == L'\\';
}

bool liesWithin(const std::string& path, const std::string& container) {
    const std::optional<FileIdentity> containerIdentity = fileIdentity(container);
    if (!containerIdentity) return false;
    return containsAny(*containerIdentity, spellingsToWalk(path), fileIdentity);
}

std::string volumePath(const std::string& path) {
    HANDOVER_FAULT_POINT("volume", path, std::string());
    const std::wstring full = widen(fullPath(path));
    if (full.empty()) return std::string();
    // The mount point is never longer than the path it is asked for.
    std::wstring volume(full.size() + 2, L'\0');
    if (!GetVolumePathNameW(full.c_str(), &volume[0], static_cast<DWORD>(volume.size()))) return std::string();
    volume.resize(wcslen(volume.c_str()));
    return narrow(volume);
}

std::string ownExecutablePath() {
    std::wstring buffer(260, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        // A full buffer means the name was cut: ask again with more room.
        if (length < buffer.size()) {
            buffer.resize(length);
            return narrow(buffer);
        }
        if (buffer.size() >= 32768) return std::string();
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

}  // namespace handover
