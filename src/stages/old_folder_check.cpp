/*
 * Queues one check behind the work it is given: slices go to that work first, and the folder is
 * looked at once the process has exited.
 */
#include "stages/old_folder_check.h"

#include "platform/files.h"
#include "platform/process_check.h"
#include "stages/archive_replace.h"

namespace handover {

OldFolderCheck::OldFolderCheck(const UpdateRequest& request, IdleWork& first) : first_(first), pid_(request.pid) {
    if (!request.newUnpackedPath.empty()) folder_ = unitPathsFor(request.oldAsarPath).folder.placed;
}

bool OldFolderCheck::pending() {
    if (first_.pending()) return true;
    return !done_ && !folder_.empty() && !isProcessRunning(pid_);
}

void OldFolderCheck::doSlice() {
    if (first_.pending()) {
        first_.doSlice();
        return;
    }
    // Set whatever the check finds, so a held file is not asked about again here.
    done_ = true;
    passed_ = !checkRemovable(folder_);
}

bool OldFolderCheck::passed(const std::string& folder) const { return passed_ && folder == folder_; }

}  // namespace handover
