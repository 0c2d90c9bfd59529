// The second stage of the update: the new archive takes the old one's place.
#pragma once

#include "core/update_request.h"

namespace handover {

// Removes the old archive (with everything under it, when it is a directory)
// and moves the new archive onto its path; when the move fails (another
// volume, for one), copies the new archive's bytes there and removes the new
// file. Nothing is removed unless the new archive is there and is another file
// than the old one. Every step and failure is logged. True when the new
// archive stands at the old path; false when the run ends.
bool replaceAsarFile(const UpdateRequest& request);

}  // namespace handover
