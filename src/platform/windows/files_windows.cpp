#include <windows.h>

#include "platform/files.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

constexpr DWORD shareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

OsError lastError(const char* operation, const std::string& path) {
    OsError error;
    error.operation = operation;
    error.path = path;
    error.code = GetLastError();
    return error;
}

}  // namespace

void File::close() {
    if (handle_ == nullptr) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

std::optional<OsError> openForAppend(const std::string& path, File& file) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: no right to overwrite, so every
    // write lands at the end. A null security descriptor: not inheritable.
    HANDLE handle = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, shareReadWrite, nullptr,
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

}  // namespace handover
