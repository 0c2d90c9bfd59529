#include <windows.h>

#include <cstdint>

#include "platform/identity.h"
#include "platform/update_lock.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

// A mutex name may hold no backslash after its namespace and at most MAX_PATH
// characters, while a path may be much longer: the name carries a 64-bit
// FNV-1a hash of the case-folded full path instead of the path itself.
std::wstring lockName(const std::string& archivePath) {
    std::string full = fullPath(archivePath);
    if (full.empty()) full = archivePath;
    const std::wstring wide = widen(full);
    // Upper case by the invariant locale, as file systems compare names.
    std::wstring folded = wide;
    if (!wide.empty()) {
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()), &folded[0],
                     static_cast<int>(folded.size()));
    }
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t unit : folded) {
        hash ^= static_cast<std::uint16_t>(unit);
        hash *= 1099511628211ull;
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring name = L"Local\\handover-update-";
    for (int shift = 60; shift >= 0; shift -= 4) name += digits[(hash >> shift) & 0xF];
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
