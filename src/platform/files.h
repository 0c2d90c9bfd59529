// The file operations the updater needs. Paths are UTF-8 and used as passed.
// Every handle is synchronous, not inherited by child processes, and shared
// for reading and writing but not for deletion while it is open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace handover {

// An open file, closed when it goes out of scope. A close's result is ignored:
// nothing is flushed beyond what closing does.
class File {
public:
    File() = default;
    explicit File(void* handle) : handle_(handle) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    ~File() { close(); }

    bool isOpen() const { return handle_ != nullptr; }
    void* nativeHandle() const { return handle_; }
    void close();

private:
    void* handle_ = nullptr;
};

// Opens the file for appending, creating it (with normal attributes) when it
// is absent. Every write lands at the end of the file; the handle has no read
// access. Failure: "open <path>: <message>".
std::optional<OsError> openForAppend(const std::string& path, File& file);

// Writes the data with a single write. Failure: "write <path>: <message>".
std::optional<OsError> writeOnce(File& file, std::string_view data, const std::string& path);

}  // namespace handover
