// The second stage of the update: the new archive takes the old one's place.
#pragma once

#include "core/update_request.h"

namespace handover {

// Puts the new archive in the old one's place so that, at every instant, the
// old path names one whole archive, the old or the new: the new archive is
// moved onto the old path with one rename that replaces it, or, when the move
// fails (another volume, for one), copied into a work file beside the old
// archive, flushed, and renamed onto it; then the new file is removed. A
// directory archive, which no rename replaces, steps aside just before that
// rename and comes straight back if it fails. Nothing changes unless the new
// archive is there and is another file than the old one and its work files,
// and the old path is no link and holds nothing that must stay. Every step
// and failure is logged. True when the new archive stands at the old path;
// false when the run ends.
bool replaceAsarFile(const UpdateRequest& request);

}  // namespace handover
