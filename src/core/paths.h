// Lexical work on Windows paths: no file system is consulted.
#pragma once

#include <string>
#include <string_view>

namespace handover {

// The temporary directory as the system reported it, ready to join: one
// trailing backslash is removed, except from a drive root such as "C:\".
std::string trimTempDirectory(std::string_view reported);

// Joins a directory and a name with one backslash (none added when the
// directory already ends in a separator; the name alone when the directory is
// empty) and cleans the result.
std::string joinPath(std::string_view directory, std::string_view name);

// The shortest equivalent path by lexical processing alone: forward slashes
// become backslashes, repeated separators collapse, "." elements go, ".."
// removes the element before it (and is dropped at the root). A drive or UNC
// volume prefix is kept. An empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace handover
