// What a path names, decided by file identity rather than by spelling: case,
// "..", short names, links and junctions all lead to the same identity.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handover {

// The volume's serial number and the file's index on it: together they name
// one file or directory.
struct FileIdentity {
    unsigned long volumeSerial = 0;
    unsigned long long fileIndex = 0;

    bool operator==(const FileIdentity& other) const {
        return volumeSerial == other.volumeSerial && fileIndex == other.fileIndex;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of what a path names; nothing when it cannot be told.
using IdentityProbe = std::function<std::optional<FileIdentity>(const std::string& path)>;

// The length of an absolute path's root, separator included: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\?\Volume{...}\".
// 0 for a path that is not absolute.
std::size_t rootLength(std::string_view path);

// An absolute path and each directory above it, up to and including its root:
// "C:\a\b" gives "C:\a\b", "C:\a", "C:\". Trailing separators are dropped
// (but for the root's own). Empty for a path that is not absolute.
std::vector<std::string> selfAndAncestors(std::string_view path);

// Whether the directory with identity `container` is what one of the absolute
// paths names, or a directory above it. A directory is its own container.
bool containsAny(const FileIdentity& container, const std::vector<std::string>& absolutePaths,
                 const IdentityProbe& probe);

// Whether the directory is the root of its volume: the root of its final path,
// or the volume path the system names for it, is that same directory.
bool isVolumeRoot(const FileIdentity& directory, std::string_view finalPath, std::string_view volumePath,
                  const IdentityProbe& probe);

}  // namespace handover
