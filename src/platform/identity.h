// What the system says a path names: its identity, its full and final
// spellings, and its volume. Paths are UTF-8; every answer is empty (or
// nothing) when the system cannot tell.
#pragma once

#include <optional>
#include <string>

#include "core/containment.h"

namespace handover {

// Follows links and junctions, as the status look-up does.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The absolute form the system makes of the path by lexical rules alone
// (current directory, the drive's current directory, "." and "..").
std::string fullPath(const std::string& path);

// The path the file is known by once every link, junction and short name is
// resolved, in the "\\?\C:\..." form.
std::string finalPath(const std::string& path);

// The mount point of the volume the path lies on, as the system names it
// ("C:\" for most paths).
std::string volumePath(const std::string& path);

// The running executable's own path.
std::string ownExecutablePath();

}  // namespace handover
