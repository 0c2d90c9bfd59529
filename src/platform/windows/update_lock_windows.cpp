#include <windows.h>

#include <cstdint>

#include "core/path_entry.h"
#include "platform/identity.h"
#include "platform/update_lock.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

std::uint64_t fnv1a(const std::wstring& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t unit : text) {
        hash ^= static_cast<std::uint16_t>(unit);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Upper case by the invariant locale, as file systems compare names.
std::wstring caseFolded(const std::string& text) {
    const std::wstring wide = widen(text);
    std::wstring folded = wide;
    if (!wide.empty()) {
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()), &folded[0],
                     static_cast<int>(folded.size()));
    }
    return folded;
}

void appendHex(std::wstring& name, std::uint64_t value, int digitCount) {
    static const wchar_t digits[] = L"0123456789abcdef";
    for (int shift = 4 * (digitCount - 1); shift >= 0; shift -= 4) name += digits[(value >> shift) & 0xF];
}

// The lock is named after what the archive's path names, not how it is
// spelled: the identity of its folder (volume serial and file index, the same
// through "\\?\", "\\.\", a linked folder or another drive letter for that
// folder) and the long name of its last element, case-folded (a short name
// gives its long one). A mutex name may hold no backslash after its namespace
// and at most MAX_PATH characters, so the name goes in as a 64-bit FNV-1a
// hash. When the folder cannot be told, the case-folded full path stands in.
std::wstring lockName(const std::string& archivePath) {
    std::string full = fullPath(archivePath);
    if (full.empty()) full = archivePath;
    const PathSplit split = splitLastElement(full);
    const std::optional<DirectoryEntry> entry = directoryEntry(full);
    const std::optional<FileIdentity> folder = fileIdentity(split.name.empty() ? full : split.folder);

    std::wstring name = L"Local\\handover-update-";
    if (folder) {
        appendHex(name, folder->volumeSerial, 8);
        appendHex(name, folder->fileIndex, 16);
        name += L'-';
        appendHex(name, fnv1a(caseFolded(entry ? entry->name : split.name)), 16);
    } else {
        appendHex(name, fnv1a(caseFolded(full)), 16);
    }
    return name;
}

}  // namespace

UpdateLock::UpdateLock(const std::string& archivePath) {
    // A null security descriptor: the handle is not inherited.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, lockName(archivePath).c_str());
    if (mutex == nullptr) return;
    mutex_ = mutex;
    switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    // WAIT_ABANDONED: its last owner ended without releasing it (a run that
    // was cut off); the lock is ours now.
    case WAIT_ABANDONED:
        owned_ = true;
        break;
    case WAIT_TIMEOUT:
        heldElsewhere_ = true;
        break;
    default:
        break;
    }
}

UpdateLock::~UpdateLock() {
    if (mutex_ == nullptr) return;
    if (owned_) ReleaseMutex(static_cast<HANDLE>(mutex_));
    CloseHandle(static_cast<HANDLE>(mutex_));
}

}  // namespace handover
