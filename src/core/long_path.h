// The extended-length form of a long Windows path: no file system is consulted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace handover {

// From this length in bytes on, older systems refuse a path unless it is
// given in its extended-length form.
constexpr std::size_t longPathLength = 248;

// What to hand to the system instead of `path` on a system that is not long
// path aware: the extended-length absolute form ("\\?\C:\..." or
// "\\?\UNC\server\share\...") when the path, a relative one counted together
// with `currentDirectory`, is longPathLength bytes or more. Nothing when the
// path is shorter, or when no such form can be made that names the same file
// (an empty path, a device or already extended path, a drive-relative path on
// another drive, a current directory that is not absolute, an element that
// ends in a dot or a blank, which the system would otherwise trim, a last
// element that is a reserved device name such as "NUL" or "com1.txt", which
// the system would otherwise take for the device): the path is then used as
// it is.
std::optional<std::string> longPathForm(std::string_view path, std::string_view currentDirectory);

}  // namespace handover
