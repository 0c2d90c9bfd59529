/*
 * Cuts a path into folder and name, and checks names as text alone, without touching the file
 * system. The root found by rootLength is never cut into, and namesItsOwnEntry puts folder and
 * name back together with childPath to compare.
 */
#include "core/path_entry.h"

#include "core/containment.h"
#include "core/paths.h"

namespace handover {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

PathSplit splitLastElement(std::string_view path) {
    const std::size_t root = rootLength(path);
    while (path.size() > root && isSeparator(path.back())) path.remove_suffix(1);
    PathSplit split;
    if (path.size() <= root) {
        split.folder = std::string(path);
        return split;
    }
    std::size_t start = path.size();
    while (start > root && !isSeparator(path[start - 1])) --start;
    // "Q:x" is x in drive Q's current directory: the drive is its folder.
    if (start == 0 && path.size() >= 2 && isLetter(path[0]) && path[1] == ':') start = 2;
    const std::string_view name = path.substr(start);
    std::string_view folder = path.substr(0, start);
    while (folder.size() > root && isSeparator(folder.back())) folder.remove_suffix(1);
    split.folder = std::string(folder);
    // The folder is filled in even when the name is withheld: "C:\a\.." gives "C:\a" and an empty
    // name.
    if (name != "." && name != "..") split.name = std::string(name);
    return split;
}

bool namesItsOwnEntry(std::string_view finalPath, std::string_view folderFinalPath, std::string_view name) {
    if (finalPath.empty() || folderFinalPath.empty() || name.empty()) return false;
    // The comparison is byte for byte, so a name that differs only in case does not match.
    return finalPath == childPath(folderFinalPath, name);
}

bool hasWildcard(std::string_view name) {
    for (char c : name) {
        if (c == '*' || c == '?' || c == '<' || c == '>' || c == '"') return true;
    }
    return false;
}

}  // namespace handover
