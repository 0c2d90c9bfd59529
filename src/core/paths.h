// Lexical work on Windows paths: no file system is consulted.
#pragma once

#include <string>
#include <string_view>

namespace handover {

// The temporary directory as the system reported it, ready to join: one
// trailing backslash is removed, except from a drive root such as "C:\".
std::string trimTempDirectory(std::string_view reported);

// A name inside a directory, as the system reads the two: one backslash
// between them, none when the directory already ends in a separator or is a
// bare drive ("Q:" + "x" is "Q:x", x in drive Q's current directory, where a
// backslash would move it to the drive's root); the name alone when the
// directory is empty. Nothing is cleaned.
std::string childPath(std::string_view directory, std::string_view name);

// childPath, cleaned. For a directory that is not empty and a name that does
// not start with a separator, cleaning the directory first changes nothing:
// joinPath(cleanPath(directory), name) == joinPath(directory, name).
std::string joinPath(std::string_view directory, std::string_view name);

// "." or a path ending in a separator and ".": it names the directory it
// stands in, which cannot be taken away from under itself.
bool endsInDotElement(std::string_view path);

// The path without the separators at its end, but for a root's own ("C:\",
// "\\server\share\", "\"): "app.asar\" names app.asar itself, and the
// update's work files go beside it, not inside it.
std::string withoutTrailingSeparators(std::string_view path);

// A work file of the update beside the archive: its path, separators at the
// end dropped, and the suffix.
std::string workFilePath(std::string_view archivePath, std::string_view suffix);

// The shortest equivalent path by lexical processing alone: forward slashes
// become backslashes, repeated separators collapse, "." elements go, ".."
// removes the element before it (and is dropped at the root). A drive or UNC
// volume prefix is kept: in "\\server\share" the first two elements are the
// server and the share whatever they read, and a server without its share
// stays "\\server" (so that a name joined to it is its share). A relative
// result whose first element reads as a drive ("C:x") keeps a ".\" in front,
// so that it stays relative. An empty result is ".". Cleaning a clean path
// changes nothing.
std::string cleanPath(std::string_view path);

}  // namespace handover
