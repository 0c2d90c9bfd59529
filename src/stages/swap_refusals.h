// The refusals of the swap: why what the paths name must not be replaced or
// moved, decided before anything changes. Each one keeps something from harm
// that is no archive (the new archive, the app, this program, the folder it
// runs in) or that the swap's own work paths would take with them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/update_request.h"
#include "platform/files.h"
#include "stages/unit_leftovers.h"

namespace handover {

// The spellings of a path to walk up from when asking what contains it: the
// file it finally names, and the way it was written (a link inside a folder
// is reached through that folder).
std::vector<std::string> absoluteSpellings(const std::string& path);

// Why the new archive (or the new unpacked folder) would be lost to the
// swap, or nothing when it would not. Checked before an earlier run's
// leftovers are sorted out: a work path that is the new one, or a leftover
// folder that holds it, would take it with it.
const char* refusalOfNewPath(const std::string& newAsarPath, const FileStatus& newStatus,
                             const std::optional<FileStatus>& oldStatus, const UnitPaths& paths);
const char* refusalOfNewUnpackedPath(const std::string& newUnpackedPath, const UnitPaths& paths);

// A volume's root is no archive, and has no work paths beside it: refused
// before anything is looked for there.
const char* refusalOfVolumeRoot(const std::string& oldAsarPath, const FileStatus& oldStatus);

// Why the old path must not be replaced, or nothing when it may be.
const char* refusalOfOldPath(const FileStatus& oldStatus, const UpdateRequest& request);

// Why the new unpacked folder must not take the old one's place, or nothing
// when it may; `named` is then the path the message names (the new folder's,
// or the old folder's).
const char* refusalOfUnpacked(const UpdateRequest& request, const UnitPaths& paths, std::string& named);

}  // namespace handover
