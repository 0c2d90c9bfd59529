#include "stages/archive_replace.h"

#include "core/path_entry.h"
#include "core/paths.h"
#include "log.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "stages/archive_placement.h"
#include "stages/new_archive_check.h"
#include "stages/new_folder_check.h"
#include "stages/old_folder_check.h"
#include "stages/retried.h"
#include "stages/swap_refusals.h"
#include "stages/unit_leftovers.h"
#include "stages/unit_swap.h"

namespace handover {
namespace {

// The work paths live beside the old archive, so that each step of the swap
// is a rename within one folder. The old path is taken without separators at
// its end (a directory archive spelled "app.asar\\" is renamed as app.asar),
// and its last element spelled as its folder lists it: a rename onto a short
// name ("APP~~3B5.ASA") would give the file put in place that short spelling
// as its long name, and app.asar would be gone.
UnitPaths swapPaths(const std::string& oldAsarPath, const std::optional<DirectoryEntry>& oldEntry) {
    std::string old = withoutTrailingSeparators(oldAsarPath);
    const PathSplit split = splitLastElement(old);
    if (oldEntry && !split.name.empty() && oldEntry->name != split.name) old = childPath(split.folder, oldEntry->name);
    return unitPaths(old);
}

// What stands at the paths once nothing stands in the way of the swap.
struct Ready {
    UnitPaths paths;
    std::optional<FileStatus> oldStatus;
    // An earlier run's set-aside archive could not come back: the old path
    // names no archive.
    bool restoreFailed = false;
    // An earlier run's leftovers were sorted out: the old folder may not be
    // the one checked while the app quit.
    bool leftoversSorted = false;
};

// An earlier run's leftovers, sorted out the way its journal says (a unit
// swap) or, without one, as a cut-off run's always are: a set-aside one with
// nothing in its place goes back, the rest goes. A read-only copy says the
// old archive was read-only and lost the attribute for a rename that never
// came: it gets it back.
bool sortLeftovers(Ready& ready) {
    const UnitPaths& paths = ready.paths;
    const std::optional<FileStatus> copy = fileStatus(paths.archive.ready);
    const std::optional<FileStatus>& old = ready.oldStatus;
    if (copy && copy->isReadOnly && old && !old->isDirectory && !old->isReadOnly) {
        (void)setReadOnly(paths.archive.placed, true);
    }
    switch (finishCutOffUnit(paths)) {
    case UnitLeftovers::none:
        return true;
    case UnitLeftovers::sorted:
        ready.leftoversSorted = true;
        ready.oldStatus = fileStatus(paths.archive.placed);
        return true;
    case UnitLeftovers::notRestored:
        ready.restoreFailed = true;
        return false;
    case UnitLeftovers::notRemoved:
    case UnitLeftovers::lost:
        return false;
    }
    return false;
}

// Everything that must hold before the old archive is touched, in this
// order: the refusals that keep the new archive (and the new folder) from
// harm (a work path of the update, or inside one: nothing changes); the
// leftovers of a run that was cut off, sorted out; the refusals that keep
// what the old path names from harm; the refusals of the new archive itself
// (missing, a folder, or not matching its checksum) and of the new folder,
// which so leave the old paths naming a whole pair and no work path; and
// the wait for whatever still holds the old archive.
bool readyForTheSwap(const UpdateRequest& request, NewArchiveCheck& newArchive, Ready& ready) {
    const std::string oldAsarPath = withoutTrailingSeparators(request.oldAsarPath);
    const std::optional<DirectoryEntry> oldEntry = directoryEntry(oldAsarPath);
    const UnitPaths& paths = ready.paths = swapPaths(oldAsarPath, oldEntry);
    if (oldEntry && oldEntry->isLink) {
        logFilled("Error: Old asar path is a link: ", request.oldAsarPath);
        return false;
    }
    // An entry its folder lists is an old archive, even when its status
    // cannot be read: taken for missing, a leftover would be put back over it.
    // Its status is asked again on any refusal within the retry budget: the
    // run may have to finish a cut-off unit, and one refused look must not
    // leave it as it stands.
    FileStatus listedStatus;
    const auto lookUpOld = [&] { return lookUpStatus(paths.archive.placed, listedStatus); };
    if (std::optional<OsError> error = oldEntry ? retriedWhatever(lookUpOld) : lookUpOld()) {
        if (oldEntry) {
            logFilled("Error removing old asar file: ", error->text());
            return false;
        }
    } else {
        ready.oldStatus = listedStatus;
    }
    const std::optional<FileStatus> newStatus = fileStatus(request.newAsarPath);
    if (newStatus) {
        if (const char* refusal = refusalOfNewPath(request.newAsarPath, *newStatus, ready.oldStatus, paths)) {
            logFilled(refusal, request.newAsarPath);
            return false;
        }
    }
    if (!request.newUnpackedPath.empty()) {
        if (const char* refusal = refusalOfNewUnpackedPath(request.newUnpackedPath, paths)) {
            logFilled(refusal, request.newUnpackedPath);
            return false;
        }
    }
    if (ready.oldStatus) {
        if (const char* refusal = refusalOfVolumeRoot(oldAsarPath, *ready.oldStatus)) {
            logFilled(refusal, request.oldAsarPath);
            return false;
        }
    }
    if (!sortLeftovers(ready)) return false;
    const std::optional<FileStatus>& oldStatus = ready.oldStatus;
    if (oldStatus) {
        if (const char* refusal = refusalOfOldPath(*oldStatus, request)) {
            logFilled(refusal, request.oldAsarPath);
            return false;
        }
        if (endsInDotElement(oldAsarPath)) {
            logFilled("Error removing old asar file: ", "RemoveAll " + request.oldAsarPath + ": invalid argument");
            return false;
        }
    }
    if (!newArchive.verify()) return false;
    if (!newStatus) {
        logFilled("Error: New asar file not found: ", request.newAsarPath);
        return false;
    }
    if (newStatus->isDirectory) {
        logFilled("Error: New asar path is a directory: ", request.newAsarPath);
        return false;
    }
    if (!request.newUnpackedPath.empty()) {
        std::string named;
        if (const char* refusal = refusalOfUnpacked(request, paths, named)) {
            logFilled(refusal, named);
            return false;
        }
    }
    if (!oldStatus) return true;
    // Whatever holds the old archive (or, in a directory archive, any file)
    // without letting it be removed is waited out here, while it stands.
    if (auto error = retriedWhileTransient([&] { return checkRemovable(paths.archive.placed); })) {
        logFilled("Error removing old asar file: ", error->text());
        return false;
    }
    return true;
}

// Whether anything of a run that was cut off still stands beside the old
// archive, its journal or a work path, logged when it does. What cannot be
// looked at counts as standing.
bool cutOffUpdateLeft(const UnitPaths& paths) {
    for (const std::string* path : {&paths.journal, &paths.journalWork, &paths.archive.setAside, &paths.archive.ready,
                                    &paths.folder.setAside, &paths.folder.ready}) {
        FileStatus status;
        const std::optional<OsError> error = lookUpStatus(*path, status);
        if (!error || !namesNothing(*error) || directoryEntry(*path)) {
            logToFile("Error: An earlier update was cut off and is not finished: the next run finishes it.");
            return true;
        }
    }
    return false;
}

// A refusal that left what a cut-off run left as it stands: the two paths
// may hold no matching pair (a new folder beside the old archive), so the
// run has failed, not refused, and the app is not started on them.
Replacement refusalOrUnfinished(const UnitPaths& paths) {
    return cutOffUpdateLeft(paths) ? Replacement::unfinished : Replacement::refused;
}

// The new archive and the new folder put in place of the old pair as one
// unit: both new, or both old.
Replacement swapUnitOf(const UpdateRequest& request, NewArchiveCheck& newArchive, const FolderChecks& folders,
                       const Ready& ready) {
    UnitSwapRequest unit;
    unit.newArchive = request.newAsarPath;
    unit.heldNewArchive = newArchive.held();
    const std::optional<DirectoryEntry> newEntry = directoryEntry(request.newAsarPath);
    unit.newArchiveIsLink = newEntry && newEntry->isLink;
    unit.newFolder = withoutTrailingSeparators(request.newUnpackedPath);
    unit.paths = ready.paths;
    unit.hadOldArchive = ready.oldStatus.has_value();
    unit.oldArchiveIsDirectory = ready.oldStatus && ready.oldStatus->isDirectory;
    unit.oldArchiveIsReadOnly = ready.oldStatus && !unit.oldArchiveIsDirectory && ready.oldStatus->isReadOnly;
    unit.hadOldFolder = fileStatus(ready.paths.folder.placed).has_value();
    unit.oldFolderChecked = !ready.leftoversSorted && folders.oldFolder.passed(ready.paths.folder.placed);
    unit.newFolderChecked = folders.newFolder.passed(unit.newFolder);
    switch (swapUnit(unit)) {
    case UnitSwap::replaced:
        return Replacement::replaced;
    case UnitSwap::failed:
        return Replacement::failed;
    case UnitSwap::restoreFailed:
        return Replacement::restoreFailed;
    }
    return Replacement::failed;
}

Replacement swapArchives(const UpdateRequest& request, NewArchiveCheck& newArchive, const FolderChecks& folders) {
    logFilled("Replacing old asar file: ", request.oldAsarPath);
    Ready ready;
    if (!readyForTheSwap(request, newArchive, ready)) {
        return ready.restoreFailed ? Replacement::restoreFailed : refusalOrUnfinished(ready.paths);
    }
    if (!request.newUnpackedPath.empty()) return swapUnitOf(request, newArchive, folders, ready);

    const std::optional<FileStatus>& oldStatus = ready.oldStatus;
    OldArchive old;
    old.exists = oldStatus.has_value();
    old.isDirectory = oldStatus && oldStatus->isDirectory;
    old.isReadOnly = oldStatus && !old.isDirectory && oldStatus->isReadOnly;
    const PlacementOutcome outcome = placeNewArchive(request, newArchive.held(), ready.paths.archive, old);
    if (outcome == PlacementOutcome::replaced) {
        logToFile("Asar file replaced successfully.");
        return Replacement::replaced;
    }
    // The old archive, announced as removed, never left its path or came
    // back to it.
    if (outcome == PlacementOutcome::oldInPlace && old.exists) logToFile("Old asar file restored.");
    return outcome == PlacementOutcome::oldSetAside ? Replacement::restoreFailed : Replacement::failed;
}

}  // namespace

bool cutOffUpdateLeft(const std::string& oldAsarPath) { return cutOffUpdateLeft(unitPathsFor(oldAsarPath)); }

UnitPaths unitPathsFor(const std::string& oldAsarPath) {
    return swapPaths(oldAsarPath, directoryEntry(withoutTrailingSeparators(oldAsarPath)));
}

void finishReplacement(const UpdateRequest& request) {
    UnitSwapRequest unit;
    unit.paths = unitPathsFor(request.oldAsarPath);
    if (request.newUnpackedPath.empty()) {
        (void)removeAll(unit.paths.archive.setAside);
        return;
    }
    unit.newArchive = request.newAsarPath;
    unit.newFolder = withoutTrailingSeparators(request.newUnpackedPath);
    commitUnit(unit);
}

Replacement replaceAsarFile(const UpdateRequest& request, NewArchiveCheck& newArchive, const FolderChecks& folders) {
    const Replacement replacement = swapArchives(request, newArchive, folders);
    // Whatever became of it, the new archive is let go before the app may
    // start again and open it.
    newArchive.release();
    return replacement;
}

}  // namespace handover
