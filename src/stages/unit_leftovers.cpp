#include "stages/unit_leftovers.h"

#include <optional>

#include "core/paths.h"
#include "core/unit_journal.h"
#include "core/unit_recovery.h"
#include "log.h"
#include "stages/retried.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/unit_files.h"

namespace handover {
namespace {

// A journal is a few lines: anything longer is no journal of ours.
constexpr std::size_t journalLimit = 512;

// What stands at a path: nothing, or its status. An entry that its folder
// lists but whose status cannot be read is never taken for missing. Any
// refusal is tried again within the budget: what an earlier run left must be
// read before anything is decided, and one refused look must not leave the
// pair as that run cut it off.
std::optional<OsError> standing(const std::string& path, std::optional<FileStatus>& status) {
    status.reset();
    FileStatus found;
    bool absent = false;
    std::optional<OsError> error = retriedWhatever([&]() -> std::optional<OsError> {
        std::optional<OsError> refused = lookUpStatus(path, found);
        absent = refused && namesNothing(*refused) && !directoryEntry(path);
        if (absent) return std::nullopt;
        return refused;
    });
    if (error) return error;
    if (!absent) status = found;
    return std::nullopt;
}

// The lines a placement's recovery logs.
struct PlacementTexts {
    const char* restored;
    // Going back where no old one stood: the new one went.
    const char* removed;
    const char* notRestored;
    const char* notRemoved;
};

constexpr PlacementTexts archiveTexts{"Old asar file restored.", "New asar file removed.",
                                      "Error restoring old asar file: ", "Error removing old asar file: "};
constexpr PlacementTexts folderTexts{"Old unpacked folder restored.", "New unpacked folder removed.",
                                     "Error restoring old unpacked folder: ", "Error removing old unpacked folder: "};

// How a ready path is removed: the archive's copy is a file, and a folder
// standing there is none of ours and stays; the folder's copy is a folder.
using ReadyRemoval = std::optional<OsError> (*)(const std::string& path);

struct Placement {
    Placement(const PlacementPaths& placementPaths, const PlacementTexts& placementTexts, ReadyRemoval removal,
              bool parks)
        : paths(placementPaths), texts(placementTexts), removeReady(removal), parksAtReady(parks) {}

    const PlacementPaths& paths;
    const PlacementTexts& texts;
    ReadyRemoval removeReady;
    // A folder at the placed path that must make way for the set-aside one
    // is renamed to the ready path, and removed from there once the old one
    // is back: a removal cut short at the placed path would leave half a
    // folder where the app looks. Only where the ready path holds folders
    // of ours (the unpacked folder's).
    bool parksAtReady;
    PlacementLeftovers at;
    // What stands at the placed and set-aside paths, by identity: nothing
    // when nothing does.
    std::optional<FileIdentity> placedIdentity;
    std::optional<FileIdentity> setAsideIdentity;
    // Either is a folder: no rename replaces what stands at the placed path
    // (Windows refuses to put a folder over a file).
    bool eitherIsDirectory = false;
    // A link at the set-aside path is no old one kept: it leads elsewhere,
    // and goes as itself.
    bool setAsideIsLink = false;
    PlacementSteps steps;
};

std::optional<OsError> lookAt(Placement& placement) {
    const PlacementPaths& paths = placement.paths;
    std::optional<FileStatus> placed, setAside, ready;
    if (auto error = standing(paths.placed, placed)) return error;
    if (auto error = standing(paths.setAside, setAside)) return error;
    if (auto error = standing(paths.ready, ready)) return error;
    const std::optional<DirectoryEntry> setAsideEntry = directoryEntry(paths.setAside);
    placement.setAsideIsLink = setAsideEntry && setAsideEntry->isLink;
    if (placement.setAsideIsLink) setAside.reset();
    placement.at.placed = placed.has_value();
    if (placed) placement.placedIdentity = FileIdentity{placed->volumeSerial, placed->fileIndex};
    placement.at.setAside = setAside.has_value();
    if (setAside) placement.setAsideIdentity = FileIdentity{setAside->volumeSerial, setAside->fileIndex};
    placement.at.setAsideIsPlaced = placed && setAside && sameFile(*placed, *setAside);
    placement.at.ready = ready.has_value() || directoryEntry(paths.ready).has_value();
    placement.eitherIsDirectory = (placed && placed->isDirectory) || (setAside && setAside->isDirectory);
    return std::nullopt;
}

// Whether the placement's put-back moves what stands at the placed path to
// the ready path first.
bool parksPlaced(const Placement& placement) {
    return placement.steps.putBack && placement.at.placed && placement.eitherIsDirectory && placement.parksAtReady;
}

// Clears the ready path for a put-back that parks there: false when that
// failed (logged). Done before either placement changes, so that the two
// put-backs follow each other with nothing long between them.
bool clearParking(const Placement& placement) {
    if (!parksPlaced(placement) || !placement.at.ready) return true;
    if (auto error = retriedWhatever([&] { return placement.removeReady(placement.paths.ready); })) {
        logFilled(placement.texts.notRestored, error->text());
        return false;
    }
    return true;
}

// The kept one goes back over whatever stands at its path: a file in one
// replacing rename; a folder, which no rename replaces, once what stands
// there is out of the way: renamed to the ready path where that holds our
// folders (a cut between the two renames leaves the path empty, and the
// next run finishes it), else removed.
std::optional<OsError> putBack(Placement& placement) {
    const PlacementPaths& paths = placement.paths;
    if (placement.at.placed && !placement.eitherIsDirectory) {
        return retriedWhatever([&] { return moveReplacing(paths.setAside, paths.placed); });
    }
    if (parksPlaced(placement)) {
        if (auto error = retriedWhatever([&] { return moveWithoutReplacing(paths.placed, paths.ready); })) {
            return error;
        }
        placement.steps.removeReady = true;
    } else if (placement.at.placed) {
        if (auto error = retriedWhatever([&] { return removeAll(paths.placed); })) return error;
    }
    return retriedWhatever([&] { return moveWithoutReplacing(paths.setAside, paths.placed); });
}

// Brings back what the placement held before: false when that failed (logged).
bool restore(Placement& placement) {
    std::optional<OsError> error;
    if (placement.steps.removePlaced) {
        error = retriedWhatever([&] { return removeAll(placement.paths.placed); });
    } else if (placement.steps.putBack) {
        error = putBack(placement);
    } else {
        return true;
    }
    if (error) {
        logFilled(placement.texts.notRestored, error->text());
        return false;
    }
    logToFile(placement.steps.removePlaced ? placement.texts.removed : placement.texts.restored);
    return true;
}

// Removes the work paths the steps name: false when that failed (logged).
bool clearWorkPaths(const Placement& placement) {
    const PlacementPaths& paths = placement.paths;
    std::optional<OsError> error;
    if (placement.steps.removeReady) {
        error = retriedWhileTransient([&] { return placement.removeReady(paths.ready); });
    }
    if (!error && (placement.steps.removeSetAside || placement.setAsideIsLink)) {
        error = retriedWhileTransient([&] { return removeAll(paths.setAside); });
    }
    if (!error) return true;
    logFilled(placement.texts.notRemoved, error->text());
    return false;
}

bool anyStep(const Placement& placement) {
    const PlacementSteps& steps = placement.steps;
    return steps.removeReady || steps.removePlaced || steps.putBack || steps.removeSetAside ||
           placement.setAsideIsLink;
}

// What the journal names of a placement, matched by identity with what
// stands: only what the switch moved is touched. A journal that names no
// identity for it (the first version, or one that could not be told)
// identifies nothing.
void identify(Placement& placement, bool hadOld, const FileIdentity& oldOne, const FileIdentity& newOne) {
    PlacementLeftovers& at = placement.at;
    at.identified = isKnown(newOne) && (!hadOld || isKnown(oldOne));
    if (!at.identified) return;
    at.placedIsNew = placement.placedIdentity == newOne;
    at.setAsideIsOld = hadOld && placement.setAsideIdentity == oldOne;
}

// The journal at its path: nothing when there is none or it is damaged.
std::optional<OsError> readJournal(const UnitPaths& paths, bool& present, std::optional<UnitJournal>& journal) {
    std::optional<FileStatus> status;
    if (auto error = standing(paths.journal, status)) return error;
    present = status.has_value();
    if (!present) return std::nullopt;
    std::string bytes;
    if (auto error = retriedWhatever([&] { return readFileStart(paths.journal, journalLimit, bytes); })) {
        return error;
    }
    journal = parseJournal(bytes);
    return std::nullopt;
}

}  // namespace

UnitPaths unitPaths(const std::string& oldArchive) {
    const std::string archive = withoutTrailingSeparators(oldArchive);
    UnitPaths paths;
    paths.archive = {archive, archive + ".handover-old", archive + ".handover-new"};
    const std::string folder = archive + ".unpacked";
    paths.folder = {folder, folder + ".handover-old", folder + ".handover-new"};
    paths.journal = archive + ".handover-journal";
    paths.journalWork = archive + ".handover-journal-new";
    return paths;
}

UnitLeftovers finishCutOffUnit(const UnitPaths& paths) {
    bool journalPresent = false;
    std::optional<UnitJournal> journal;
    Placement archive{paths.archive, archiveTexts, removeWorkFile, false};
    Placement folder{paths.folder, folderTexts, removeAll, true};
    if (auto error = readJournal(paths, journalPresent, journal)) {
        logFilled("Error removing old asar file: ", error->text());
        return UnitLeftovers::notRemoved;
    }
    for (Placement* placement : {&archive, &folder}) {
        if (auto error = lookAt(*placement)) {
            logFilled(placement->texts.notRemoved, error->text());
            return UnitLeftovers::notRemoved;
        }
    }
    if (journal) {
        identify(archive, journal->hadOldArchive, journal->oldArchive, journal->newArchive);
        identify(folder, journal->hadOldFolder, journal->oldFolder, journal->newFolder);
    }
    const UnitSteps steps = recoverUnit(journal, archive.at, folder.at);
    const std::optional<UnitFinish> finish = steps.finish;
    archive.steps = steps.archive;
    folder.steps = steps.folder;
    if (archive.steps.lost || folder.steps.lost) {
        const std::string& missing = archive.steps.lost ? paths.archive.placed : paths.folder.placed;
        logToFile("Error finishing the cut-off update: " + missing + ": nothing to restore");
        return UnitLeftovers::lost;
    }
    if (archive.steps.foreign || folder.steps.foreign) {
        const std::string& other = archive.steps.foreign ? paths.archive.placed : paths.folder.placed;
        logToFile("Error finishing the cut-off update: " + other + ": not what the update put there");
        return UnitLeftovers::lost;
    }
    if (!journalPresent && !anyStep(archive) && !anyStep(folder)) {
        (void)removeWorkFile(paths.journalWork);
        return UnitLeftovers::none;
    }
    // Both come back before any work path goes: a failure to remove one then
    // leaves a matching pair.
    if (!clearParking(folder) || !restore(archive) || !restore(folder)) return UnitLeftovers::notRestored;
    // The folder's first, as the commit does.
    if (!clearWorkPaths(folder) || !clearWorkPaths(archive)) return UnitLeftovers::notRemoved;
    // The journal goes last, once nothing it speaks of is left.
    std::optional<OsError> error = retriedWhileTransient([&] { return removeWorkFile(paths.journal); });
    if (!error) error = retriedWhileTransient([&] { return removeWorkFile(paths.journalWork); });
    if (error) {
        logFilled("Error removing old asar file: ", error->text());
        return UnitLeftovers::notRemoved;
    }
    if (finish == UnitFinish::forward) logToFile("New asar file and unpacked folder kept.");
    return UnitLeftovers::sorted;
}

}  // namespace handover
