// Putting the new archive at the old path, once nothing stands in the way:
// one rename that replaces the old archive, or, when the new one cannot be
// moved, a copy written beside it, flushed and renamed onto it.
#pragma once

#include <string>

#include "core/update_request.h"
#include "platform/files.h"
#include "stages/unit_leftovers.h"

namespace handover {

// How putting the new archive in place ended, and where the old one is.
enum class PlacementOutcome {
    replaced,
    // The old archive could not be removed: nothing changed.
    notRemoved,
    // The old archive stands at the old path, as it was.
    oldInPlace,
    // The old archive is set aside and could not come back.
    oldSetAside,
};

// What stood at the old path before the swap.
struct OldArchive {
    bool exists = false;
    bool isDirectory = false;
    bool isReadOnly = false;
};

// Puts the new archive (held open and moved through its handle when it was
// checked: heldNew) at paths.placed so that the old path names the old
// archive until the instant it names the new one. A directory archive, which
// no rename replaces, steps aside to paths.setAside just before that rename
// and comes straight back if it fails; a copy is written to paths.ready.
// The log's lines come in their fixed order.
PlacementOutcome placeNewArchive(const UpdateRequest& request, File* heldNew, const PlacementPaths& paths,
                                 const OldArchive& old);

}  // namespace handover
