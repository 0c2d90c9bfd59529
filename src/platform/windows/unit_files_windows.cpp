/*
 * Makes hard links, copies folder trees, reads the start of a file and replaces a document by way
 * of a work file. Each operation stops at its first error and returns it as an OsError, or returns
 * nothing on success. Direct system calls get their paths through systemPath, while errors keep
 * the path as the caller spelled it. After a failure copyFolder leaves what it has already copied,
 * whereas writeDocumentVia tries to remove its work file.
 */
#include <windows.h>

#include <utility>
#include <vector>

#include "core/path_entry.h"
#include "core/paths.h"
#include "platform/fault_point.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/unit_files.h"
#include "platform/windows/handles.h"
#include "platform/windows/system_path.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

OsError failure(const char* operation, const std::string& path, DWORD code) {
    OsError error;
    error.operation = operation;
    error.path = path;
    error.code = code;
    return error;
}

// Takes the code from GetLastError itself, so it has to be called straight after the failed call,
// before another one can change the code.
OsError linkFailure(const std::string& existing, const std::string& link) {
    OsError error = failure("link", existing, GetLastError());
    error.secondPath = link;
    return error;
}

std::optional<OsError> makeFolder(const std::string& path) {
    HANDOVER_FAULT_POINT("mkdir", path, failure("create", path, GetLastError()));
    // This fails when the name already exists, so a copy is not merged into a folder that was
    // there before.
    if (CreateDirectoryW(systemPath(path).c_str(), nullptr)) return std::nullopt;
    return failure("create", path, GetLastError());
}

// A file copied into a file made here and now, flushed before it is closed.
std::optional<OsError> copyFile(const std::string& source, const std::string& destination) {
    File from;
    if (auto error = openForReading(source, from)) return error;
    File to;
    if (auto error = createForCopy(destination, to)) return error;
    if (auto error = copyContents(from, source, to, destination)) return error;
    return flushToDisk(to, destination);
}

// A search handle, closed with FindClose.
class Search {
public:
    explicit Search(HANDLE handle) : handle_(handle) {}
    // Not copyable: a second owner would close the same handle again.
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The names a folder lists, "." and ".." left out, with their attributes.
std::optional<OsError> listFolder(const std::string& folder, std::vector<std::pair<std::string, DWORD>>& entries) {
    // copyFolder passes the same vector for each folder, so the previous listing has to go first.
    entries.clear();
    HANDOVER_FAULT_POINT("list", folder, failure("list", folder, GetLastError()));
    WIN32_FIND_DATAW found;
    const Search search(FindFirstFileExW(systemPath(childPath(folder, "*")).c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (search.get() == INVALID_HANDLE_VALUE) return failure("list", folder, GetLastError());
    do {
        const std::wstring name = found.cFileName;
        // In a do-while loop, continue jumps to the condition, so the search still moves on to the
        // next name.
        if (name == L"." || name == L"..") continue;
        entries.emplace_back(narrow(name), found.dwFileAttributes);
    } while (FindNextFileW(search.get(), &found));
    // ERROR_NO_MORE_FILES: the listing ended; anything else cut it short.
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) return failure("list", folder, code);
    return std::nullopt;
}

// An entry that cannot be looked up counts as a link, so that copyFolder stops at it instead of
// copying something unknown.
bool isLinkEntry(const std::string& path) {
    const std::optional<DirectoryEntry> entry = directoryEntry(path);
    return !entry || entry->isLink;
}

// A document of a few bytes, in one write.
std::optional<OsError> writeSmall(File& file, const std::string& contents, const std::string& path) {
    HANDOVER_FAULT_POINT("write", path, failure("write", path, GetLastError()));
    return writeOnce(file, contents, path);
}

}  // namespace

// The system call takes the new name first and the existing file second, the reverse of the order
// here.
std::optional<OsError> createHardLink(const std::string& existing, const std::string& link) {
    HANDOVER_FAULT_POINT("link", existing + " " + link, linkFailure(existing, link));
    if (CreateHardLinkW(systemPath(link).c_str(), systemPath(existing).c_str(), nullptr)) return std::nullopt;
    return linkFailure(existing, link);
}

// Walks the tree with a list of pending folders instead of recursion, so deep nesting does not use
// up the stack. Each destination folder is made before its pair is queued, so it exists by the
// time its contents are copied. The last folder queued is taken first: with a and then b queued, b
// and all below it are copied before a.
std::optional<OsError> copyFolder(const std::string& source, const std::string& destination) {
    if (auto error = makeFolder(destination)) return error;
    // The folders still to copy, each with the one made for it.
    std::vector<std::pair<std::string, std::string>> pending{{source, destination}};
    std::vector<std::pair<std::string, DWORD>> entries;
    while (!pending.empty()) {
        // Moved out of the list, not referenced: emplace_back below may reallocate the list while
        // this pair is still in use.
        const std::pair<std::string, std::string> folder = std::move(pending.back());
        pending.pop_back();
        if (auto error = listFolder(folder.first, entries)) return error;
        for (const auto& [name, attributes] : entries) {
            const std::string from = childPath(folder.first, name);
            const std::string to = childPath(folder.second, name);
            // A link is told by its attribute, or, where the system shows
            // none (Unix links under Wine), by its final path.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || isLinkEntry(from)) {
                // Links are refused before the directory test, because a link to a folder can
                // carry the directory attribute too, and following it could lead outside the tree
                // or round in a circle.
                OsError error;
                error.operation = "copy";
                error.path = from;
                error.fixedMessage = "is a link";
                return error;
            }
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                if (auto error = makeFolder(to)) return error;
                pending.emplace_back(from, to);
            } else if (auto error = copyFile(from, to)) {
                return error;
            }
        }
    }
    return std::nullopt;
}

// One read may give fewer bytes than asked for, so reading goes on until limit bytes are there or
// a read gives none. With a limit of 100 and a file of 30 bytes, a read of 30 is followed by one
// of 0, and contents is cut from 100 to 30.
std::optional<OsError> readFileStart(const std::string& path, std::size_t limit, std::string& contents) {
    contents.clear();
    File file;
    if (auto error = openForReading(path, file)) return error;
    contents.resize(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        std::size_t got = 0;
        if (auto error = readSome(file, path, &contents[filled], limit - filled, got)) {
            // A failed read leaves contents empty, not partly filled.
            contents.clear();
            return error;
        }
        if (got == 0) break;
        filled += got;
    }
    contents.resize(filled);
    return std::nullopt;
}

}  // namespace handover

namespace handover {

// The contents are written and flushed to the work file first and only then moved over path, so a
// failure before the move leaves the old document as it was. Each step runs only if those before
// it succeeded.
std::optional<OsError> writeDocumentVia(const std::string& path, const std::string& work, const std::string& contents) {
    std::optional<OsError> error = removeWorkFile(work);
    if (!error) {
        // The inner scope ends this object's life before the work file is renamed or removed
        // below.
        File file;
        error = createForCopy(work, file);
        if (!error) error = writeSmall(file, contents, work);
        if (!error) error = flushToDisk(file, work);
    }
    if (!error) error = moveReplacing(work, path);
    // The result is dropped so that the caller gets the error that stopped the work, not one from
    // the cleanup.
    if (error) (void)removeWorkFile(work);
    return error;
}

}  // namespace handover
