// The file operations the unit swap (the archive and its app.asar.unpacked
// folder) needs beyond the archive's own: a second name for the old archive,
// a folder copied from another volume, and the journal read back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/os_error.h"

namespace handover {

// Makes `link` a second name of the file `existing` names (a hard link), on
// the same volume; `link` must not exist. The old archive then stays whole
// under that name whatever replaces it at its own path. Failure: "link
// <existing> <link>: <message>".
std::optional<OsError> createHardLink(const std::string& existing, const std::string& link);

// Copies the folder `source` and everything under it to `destination`, which
// must not exist: folders are made anew, files are created (never written
// through what stands) and handed to stable storage before the copy ends.
// Only folders and files are copied: a link or junction inside ends the copy
// with "copy <path>: is a link". What was made stays behind on failure, for
// the caller to remove. The stack it uses does not grow with the depth of
// the tree. Failures: "create <folder>: <message>", "list <folder>:
// <message>", and those of opening, reading, writing and flushing a file.
std::optional<OsError> copyFolder(const std::string& source, const std::string& destination);

// Reads at most `limit` bytes from the start of the file into `contents`.
// Failure: "open <path>: <message>" or "read <path>: <message>".
std::optional<OsError> readFileStart(const std::string& path, std::size_t limit, std::string& contents);

}  // namespace handover

namespace handover {

// Writes `contents` to the work path `work` (whatever stood there is removed
// first and the file made anew), hands it to stable storage and renames it
// onto `path`, replacing what stands there: `path` holds the old document or
// the whole new one, never part of one, and a later run knows the work path
// by its name alone. Failure: that of the step that failed; the work file
// goes again.
std::optional<OsError> writeDocumentVia(const std::string& path, const std::string& work, const std::string& contents);

}  // namespace handover
