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

// What a status look-up tells about the file a path names.
struct FileStatus {
    bool isDirectory = false;
    bool isReadOnly = false;
    // Together, the volume's serial number and the file's index on it name
    // one file, whatever spelling, link or case led to it.
    unsigned long volumeSerial = 0;
    unsigned long long fileIndex = 0;
};

bool sameFile(const FileStatus& first, const FileStatus& second);

// Follows symbolic links and junctions to their target. Nothing for a
// missing path, a dangling link, a refused access or any other error alike.
std::optional<FileStatus> fileStatus(const std::string& path);

// The same look-up, with the reason when it fails: "open <path>: <message>".
std::optional<OsError> lookUpStatus(const std::string& path, FileStatus& status);

// Removes the path and everything under it. An empty or missing path is no
// error. A read-only file has its read-only attribute cleared and is deleted
// again (the attribute stays cleared if that fails too). A directory's entries
// are read 1024 at a time and removed in turn; the first error is kept, unless
// the directory itself is gone in the end. The stack it uses does not grow
// with the depth of the tree, nor does the number of system calls per entry:
// each entry below the path is opened by its name in its directory's open
// handle, never by its full path. A link or junction, at the path or below it, is
// removed as itself: never entered, and what it leads to is never touched;
// where the system cannot remove a link as itself (Unix links under Wine) it
// stays, with the error "remove <link>: is a link". Failures: "remove <path>:
// <message>" for the entry that could not be removed or the directory that
// could not be read, and "RemoveAll <path>: invalid argument" for "." or a
// path ending in a separator and ".", or a root.
std::optional<OsError> removeAll(const std::string& path);

// Removes the file or the link that stands at the path, as itself, as
// removeAll does; a directory there is left as it is, as none of the
// updater's work files is one. A missing path is no error.
std::optional<OsError> removeWorkFile(const std::string& path);

// Whether removeAll could take the path: every entry at and below it is
// opened for deletion, as itself, and nothing is deleted. The first entry
// that could not be removed gives the error removeAll would give for it (a
// file held open elsewhere, a link that cannot be removed as itself). A
// missing path is no error.
std::optional<OsError> checkRemovable(const std::string& path);

// Whether the folder can be moved whole and stay what it is where it goes:
// what checkRemovable finds (an entry held without letting it be removed),
// and a link or junction at or below the path, which a move would carry
// along, leading elsewhere ("remove <link>: is a link", also where it could
// be removed as itself). Nothing is changed. A missing path is no error.
std::optional<OsError> checkMovable(const std::string& path);

// Sets or clears the path's read-only attribute. False when that failed.
bool setReadOnly(const std::string& path, bool readOnly);

// Renames `from` onto `to`, replacing a file already there. Nothing is tested
// beforehand, and nothing is copied: a move to another volume fails.
// Failure: "rename <from> <to>: <message>".
std::optional<OsError> moveReplacing(const std::string& from, const std::string& to);

// Renames `from` to `to`, which must not exist; a directory is renamed whole,
// in one step. Failure: "rename <from> <to>: <message>".
std::optional<OsError> moveWithoutReplacing(const std::string& from, const std::string& to);

// True for the refusals that a process holding the file open, or a virus
// scanner looking at it, causes for a moment: worth another try shortly.
bool mayPassSoon(const OsError& error);

// True for the refusals that say the path names nothing: no such file, or no
// such folder on the way to it.
bool namesNothing(const OsError& error);

// Opens an existing file read-only. Failure: "open <path>: <message>".
std::optional<OsError> openForReading(const std::string& path, File& file);

// Creates the file, which must not exist yet, for reading and writing, with
// normal attributes: whatever stands at the path is never opened or written
// through. Failure: "open <path>: <message>" (an existing file gives "The
// file exists."), or "open <path>: is a directory" when the path is a
// directory.
std::optional<OsError> createForCopy(const std::string& path, File& file);

// Copies the source from where it stands to its end into the destination, in
// chunks of up to 32768 bytes. The first error ends the copy: "read <path>:
// <message>", "write <path>: <message>", or "short write" when a write takes
// fewer bytes than it was handed.
std::optional<OsError> copyContents(File& source, const std::string& sourcePath, File& destination,
                                    const std::string& destinationPath);

// Hands what was written to the file to stable storage before it returns.
// Failure: "write <path>: <message>".
std::optional<OsError> flushToDisk(File& file, const std::string& path);

// Opens an existing file to be checked and then put in place as it is: read
// and delete access, shared for reading only, so that while it is held no
// other process can write, rename or delete it, and none that could is
// holding it already. Failure: "open <path>: <message>", or "open <path>: is
// a directory".
std::optional<OsError> openHeld(const std::string& path, File& file);

// Reads up to `size` bytes from where the file stands; `got` is 0 at its
// end. Failure: "read <path>: <message>".
std::optional<OsError> readSome(File& file, const std::string& path, char* buffer, std::size_t size,
                                std::size_t& got);

// Sets the file's position back to its start. Failure: "read <path>: <message>".
std::optional<OsError> rewind(File& file, const std::string& path);

// Renames the file opened by openHeld, now at `from`, onto `to`, replacing a
// file already there: whatever `from` names by now, the file moved is the one
// held. Nothing is copied: a move to another volume fails. Failure: "rename
// <from> <to>: <message>".
std::optional<OsError> moveHeldReplacing(File& file, const std::string& from, const std::string& to);

// Removes the file opened by openHeld, now at `path`, when its handle is
// closed, which this does. Failure: "remove <path>: <message>".
std::optional<OsError> removeHeld(File& file, const std::string& path);

// Writes `contents` to a work file beside `path` (handover-<process id>.new in
// the same folder, made anew), hands it to stable storage and renames it onto `path`,
// replacing what stands there: a reader finds the old document or the whole
// new one, never part of one. The work file goes again when a step fails.
// Failure: "open <work>: <message>", "write <work>: <message>" or "rename
// <work> <path>: <message>".
std::optional<OsError> writeFileReplacing(const std::string& path, std::string_view contents);

}  // namespace handover
