// The second stage of the update: the new archive takes the old one's place.
#pragma once

#include <string>

#include "core/update_request.h"
#include "stages/unit_leftovers.h"

namespace handover {

class NewArchiveCheck;
class NewFolderCheck;
class OldFolderCheck;

// What was checked of the unit's folders while the app quit.
struct FolderChecks {
    const NewFolderCheck& newFolder;
    const OldFolderCheck& oldFolder;
};

// How the replacement ended.
enum class Replacement {
    // The new archive stands at the old path.
    replaced,
    // Refused before anything changed: the old archive stands as it was.
    refused,
    // Refused (or stopped) before what a cut-off run left was sorted out:
    // its journal or a work path still stands, and the two old paths may
    // hold no matching pair; logged, and left for the next run to finish.
    unfinished,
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
// rename and comes straight back if it fails. With a new unpacked folder the
// archive and <old>.unpacked are put in place as one unit (stages/unit_swap.h):
// both new, or both old. Nothing changes unless an earlier run's leftovers
// are sorted out, the new archive (and folder) is there and is another than
// the old one and its work paths, and the old paths are no links and hold
// nothing that must stay. Every step and failure is logged. With a checksum,
// the new archive is first checked (newArchive) and what is put in place is
// the archive it holds, moved or copied through its handle; a new archive
// that does not match is refused. The caller holds the update's lock.
Replacement replaceAsarFile(const UpdateRequest& request, NewArchiveCheck& newArchive, const FolderChecks& folders);

// The unit's paths for the old archive path as given: without separators at
// its end, its last element spelled as its folder lists it (a short name
// stands for the long one, which the new archive gets), and the old folder
// and every work path beside that long name.
UnitPaths unitPathsFor(const std::string& oldAsarPath);

// Whether a cut-off run's journal or work paths stand beside the old
// archive (or cannot be looked at): an update is left unfinished there, for
// the next run to finish, and the log says so.
bool cutOffUpdateLeft(const std::string& oldAsarPath);

// Once the app runs again: removes what a replacement kept of the old ones
// (a directory archive set aside; for a unit, both kept ones, then its
// journal, then what the new ones were copied from). A failure leaves work
// paths that the next run clears, or finishes the same way.
void finishReplacement(const UpdateRequest& request);

}  // namespace handover
