// The second stage of the update: the new archive takes the old one's place.
#pragma once

#include <string>

#include "core/update_request.h"

namespace handover {

class NewArchiveCheck;

// How the replacement ended.
enum class Replacement {
    // The new archive stands at the old path.
    replaced,
    // Refused before anything changed: the old archive stands as it was.
    refused,
    // Tried and undone: the old archive is in place.
    failed,
    // The old archive could not be put back: the old path names no archive.
    restoreFailed,
};

// Puts the new archive in the old one's place so that, at every instant, the
// old path names one whole archive, the old or the new: the new archive is
// moved onto the old path with one rename that replaces it, or, when the move
// fails (another volume, for one), copied into a work file beside the old
// archive, flushed, and renamed onto it; then the new file is removed. A
// directory archive, which no rename replaces, steps aside just before that
// rename and comes straight back if it fails. Nothing changes unless the new
// archive is there and is another file than the old one and its work files,
// and the old path is no link and holds nothing that must stay. Every step
// and failure is logged. With a checksum, the new archive is first checked
// (newArchive) and what is put in place is the archive it holds, moved or
// copied through its handle; a new archive that does not match is refused.
// The caller holds the update's lock. A directory archive replaced is left
// set aside at <old>.handover-old, for removeSetAsideArchive.
Replacement replaceAsarFile(const UpdateRequest& request, NewArchiveCheck& newArchive);

// Removes the old directory archive that a replacement set aside, once the app
// runs again; a failure leaves a work file that the next run clears.
void removeSetAsideArchive(const std::string& oldAsarPath);

}  // namespace handover
