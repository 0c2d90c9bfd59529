// The unit swap: the new archive and its new app.asar.unpacked folder put in
// place of the old pair as one unit.
#pragma once

#include <string>

#include "platform/files.h"
#include "stages/unit_leftovers.h"

namespace handover {

// What the swap works on, once every refusal has passed and an earlier
// run's leftovers are sorted out.
struct UnitSwapRequest {
    std::string newArchive;
    // The checked new archive, held open, put in place through its handle;
    // null without a checksum.
    File* heldNewArchive = nullptr;
    // A link is never moved into place (it would put a link there, or take
    // what it leads to): its bytes are copied.
    bool newArchiveIsLink = false;
    std::string newFolder;
    UnitPaths paths;
    bool hadOldArchive = false;
    // A folder archive is set aside by a rename: no hard link is made to a
    // folder.
    bool oldArchiveIsDirectory = false;
    bool oldArchiveIsReadOnly = false;
    bool hadOldFolder = false;
    // The old folder was found with nothing held in it after the app's exit,
    // and nothing changed it since: it is not checked again.
    bool oldFolderChecked = false;
    // The new folder, to be moved, was found with no link and nothing held
    // in it while the app quit: it is not checked again.
    bool newFolderChecked = false;
};

enum class UnitSwap {
    // Both new ones stand at the two paths. What was kept of the old ones
    // goes with commitUnit.
    replaced,
    // Both old ones stand at the two paths, as before (logged).
    failed,
    // Going back failed (logged): the journal is left for the next run,
    // which puts both old ones back first.
    restoreFailed,
};

// Readies both (a copy from another volume, written and flushed into the
// ready path), refuses a new folder to be moved that holds a link, waits
// out whatever holds the new archive or a file in the new folder (when
// moved) or in the old one, writes the journal, keeps the old archive
// restorable (a hard link, or a rename when none can be made), then
// switches: the old folder steps aside, the new one takes its path, the new
// archive replaces the old one. Any failure puts both old ones back at
// once; one that may pass soon tries the whole switch again. Between the old folder's set-aside and the archive's
// replacing rename (three renames back to back) the pair does not match;
// the journal, flushed before, tells the next run to go back.
UnitSwap swapUnit(const UnitSwapRequest& request);

// Removes what was kept of the old pair, then the journal: the next run
// finishes this the same way if it is cut off. Then what the new ones were
// copied from, when they came from another volume (the held new archive
// must have been let go). Failures are left for the next run.
void commitUnit(const UnitSwapRequest& request);

}  // namespace handover
