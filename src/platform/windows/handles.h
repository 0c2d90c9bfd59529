// Owned Windows handles: closed on every path, the last-error value kept.
#pragma once

#include <windows.h>

namespace handover {

// The rule for what counts as "no handle" is part of the type: most kernel
// handles are null when invalid, while file handles are INVALID_HANDLE_VALUE.
template <typename Traits>
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~ScopedHandle() { reset(); }

    bool valid() const { return Traits::isValid(handle_); }
    HANDLE get() const { return handle_; }

    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = Traits::invalid();
        return handle;
    }

    // Closes the handle it holds, if any, leaving GetLastError as it was, so
    // that an error read after a scope exit is the one the caller met.
    void reset(HANDLE handle = Traits::invalid()) {
        if (Traits::isValid(handle_)) {
            DWORD lastError = GetLastError();
            CloseHandle(handle_);
            SetLastError(lastError);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = Traits::invalid();
};

struct KernelHandleTraits {
    static HANDLE invalid() { return nullptr; }
    static bool isValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
};

struct FileHandleTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static bool isValid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};

// Processes, threads, events: null when invalid.
using KernelHandle = ScopedHandle<KernelHandleTraits>;
// Files, from CreateFileW: INVALID_HANDLE_VALUE when invalid.
using FileHandle = ScopedHandle<FileHandleTraits>;

}  // namespace handover
