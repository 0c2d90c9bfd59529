// A path's last element and the entry it names, by lexical rules alone: what
// the swap needs to spell its work files and to tell a link from the entry
// itself.
#pragma once

#include <string>
#include <string_view>

namespace handover {

// A path cut before its last element.
struct PathSplit {
    // What leads to the name, without the separator before it (but for a
    // root's own: "C:\"); empty for a bare name.
    std::string folder;
    // The last element; empty when the path has no name of its own: a root
    // ("C:\", "\\?\C:\", "\\server\share"), a bare drive ("Q:", which names
    // the drive's current directory), "." or ".." at the end, or nothing.
    std::string name;
};

// Separators at the end are dropped first: "C:\a\b\" is "C:\a" and "b".
PathSplit splitLastElement(std::string_view path);

// Whether a path whose entry its folder lists as `name` names that entry
// itself, as against what a link or junction there leads to: the final path
// the system gives for the path must be the folder's final path and the name.
// Empty final paths (the system could not tell) never match.
bool namesItsOwnEntry(std::string_view finalPath, std::string_view folderFinalPath, std::string_view name);

// Characters that a directory search reads as wildcards: a name holding one
// cannot be looked up as itself.
bool hasWildcard(std::string_view name);

}  // namespace handover
