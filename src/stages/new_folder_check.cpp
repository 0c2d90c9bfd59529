/*
 * Uses the exit wait's idle time, once the work given as first is done, to find out before the
 * swap whether the new folder can be moved beside the old archive.
 */
#include "stages/new_folder_check.h"

#include <optional>

#include "core/path_entry.h"
#include "core/paths.h"
#include "platform/files.h"
#include "stages/archive_replace.h"

namespace handover {

NewFolderCheck::NewFolderCheck(const UpdateRequest& request, IdleWork& first) : first_(first) {
    if (request.newUnpackedPath.empty()) return;
    folder_ = withoutTrailingSeparators(request.newUnpackedPath);
    place_ = splitLastElement(unitPathsFor(request.oldAsarPath).archive.placed).folder;
    if (place_.empty()) place_ = ".";
}

bool NewFolderCheck::pending() {
    if (first_.pending()) return true;
    return !done_ && !folder_.empty();
}

void NewFolderCheck::doSlice() {
    if (first_.pending()) {
        first_.doSlice();
        return;
    }
    // Set before the looks below, so a failed one ends the check too.
    done_ = true;
    const std::optional<FileStatus> folder = fileStatus(folder_);
    const std::optional<FileStatus> place = fileStatus(place_);
    if (!folder || !place || folder->volumeSerial != place->volumeSerial) return;
    passed_ = !checkMovable(folder_);
}

// Compared as text: the caller strips trailing separators, as the constructor did.
bool NewFolderCheck::passed(const std::string& folder) const { return passed_ && folder == folder_; }

}  // namespace handover
