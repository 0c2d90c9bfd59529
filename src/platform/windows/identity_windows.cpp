#include <windows.h>

#include "platform/fault_point.h"
#include "platform/files.h"
#include "platform/identity.h"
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

std::string finalPath(const std::string& path) {
    HANDOVER_FAULT_POINT("final", path, std::string());
    // Attributes only: such an open is not held back by how others share the
    // file, and FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too.
    FileHandle file(CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::string();
    std::wstring final;
    if (!querySized([&](DWORD capacity, wchar_t* buffer) {
            return GetFinalPathNameByHandleW(file.get(), buffer, capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        },
                    final)) {
        return std::string();
    }
    return narrow(final);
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
