#include "stages/archive_replace.h"

#include "core/containment.h"
#include "core/path_entry.h"
#include "core/paths.h"
#include "core/retry.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "stages/new_archive_check.h"
#include "stages/relaunch.h"

namespace handover {
namespace {

// One message made of a fixed text and a value.
void logFilled(const char* text, const std::string& value) {
    std::string message = text;
    message += value;
    logToFile(message);
}

// The file operations of the swap that another process can refuse for a
// moment (the app's own helpers, a virus scanner): that process is waited
// out, silently, while nothing has changed.
using PathOperation = std::optional<OsError> (*)(const std::string& path);
using RenameOperation = std::optional<OsError> (*)(const std::string& from, const std::string& to);

std::optional<OsError> withRetries(PathOperation operation, const std::string& path) {
    return retryTransient(
        systemClock(), [&] { return operation(path); }, [](const OsError& error) { return mayPassSoon(error); });
}

std::optional<OsError> withRetries(RenameOperation operation, const std::string& from, const std::string& to) {
    return retryTransient(
        systemClock(), [&] { return operation(from, to); }, [](const OsError& error) { return mayPassSoon(error); });
}

// Putting a set-aside archive back is worth every try the budget allows,
// whatever the refusal: until it succeeds the old path names nothing.
std::optional<OsError> putBackRetried(const std::string& setAside, const std::string& old) {
    return retryTransient(
        systemClock(), [&] { return moveWithoutReplacing(setAside, old); }, [](const OsError&) { return true; });
}

// The paths one swap works on.
struct SwapPaths {
    // The old archive, its last element spelled as its folder lists it: a
    // rename onto a short name ("APP~~3B5.ASA") would give the file put in
    // place that short spelling as its long name, and app.asar would be gone.
    std::string old;
    // The old archive, set aside while a directory archive is replaced.
    std::string setAside;
    // The copy of the new archive, when it cannot be moved.
    std::string copy;
};

// The work files live beside the old archive, so that each step of the swap
// is a rename within one folder. The old path is taken without separators at
// its end: a directory archive spelled "app.asar\\" is renamed as app.asar.
SwapPaths swapPaths(const std::string& oldAsarPath, const std::optional<DirectoryEntry>& oldEntry) {
    SwapPaths paths;
    paths.old = withoutTrailingSeparators(oldAsarPath);
    const PathSplit split = splitLastElement(paths.old);
    if (oldEntry && !split.name.empty() && oldEntry->name != split.name) {
        paths.old = childPath(split.folder, oldEntry->name);
    }
    paths.setAside = workFilePath(paths.old, ".handover-old");
    paths.copy = workFilePath(paths.old, ".handover-new");
    return paths;
}

// A failed rename that set the old archive aside, reported as what it
// stands for: the old archive could not be removed.
OsError asRemoval(OsError error) {
    error.operation = "remove";
    error.secondPath.clear();
    return error;
}

// The spellings of a path to walk up from when asking what contains it: the
// file it finally names, and the way it was written (a link inside the old
// archive's folder is reached through that folder).
std::vector<std::string> absoluteSpellings(const std::string& path) {
    std::vector<std::string> spellings;
    for (const std::string& spelling : {finalPath(path), fullPath(path)}) {
        if (!spelling.empty()) spellings.push_back(spelling);
    }
    return spellings;
}

// What of the app exists and must stay: the app path itself, the file the
// relaunch would start for it (an app path given without its extension
// names MyApp.exe), and the folder it lies in.
std::vector<std::string> applicationSpellings(const std::string& appPath) {
    std::vector<std::string> kept;
    auto keep = [&kept](const std::string& path) {
        for (std::string& spelling : absoluteSpellings(path)) kept.push_back(std::move(spelling));
    };
    if (fileStatus(appPath)) keep(appPath);
    const ExecutableLookup lookup = findApplicationFile(appPath);
    if (lookup.cause == LookupCause::found && fileStatus(lookup.file)) keep(lookup.file);
    const std::string folder = splitLastElement(appPath).folder;
    const std::optional<FileStatus> folderStatus = folder.empty() ? std::nullopt : fileStatus(folder);
    if (folderStatus && folderStatus->isDirectory) keep(folder);
    return kept;
}

// Why the old path must not be replaced, or nothing when it may be. Each
// case would take with it something that is no archive: the new archive,
// the app, this program, or the folder everything runs in.
const char* refusalOfOldPath(const std::string& oldAsarPath, const FileStatus& oldStatus,
                             const UpdateRequest& request) {
    const FileIdentity oldIdentity{oldStatus.volumeSerial, oldStatus.fileIndex};
    const IdentityProbe probe = fileIdentity;
    if (oldStatus.isDirectory &&
        isVolumeRoot(oldIdentity, finalPath(oldAsarPath), volumePath(oldAsarPath), probe)) {
        return "Error: Old asar path is the root of a volume: ";
    }
    if (containsAny(oldIdentity, absoluteSpellings(request.newAsarPath), probe)) {
        return "Error: Old asar path contains the new asar file: ";
    }
    if (containsAny(oldIdentity, applicationSpellings(request.appPath), probe)) {
        return "Error: Old asar path contains the application: ";
    }
    const std::string self = ownExecutablePath();
    if (!self.empty() && containsAny(oldIdentity, absoluteSpellings(self), probe)) {
        return "Error: Old asar path contains the updater: ";
    }
    if (containsAny(oldIdentity, absoluteSpellings("."), probe)) {
        return "Error: Old asar path contains the current directory: ";
    }
    return nullptr;
}

// Why the new archive would be lost to the swap, or nothing when it would
// not. Checked before the leftovers of a cut-off run are cleared: a work file
// that is the new archive, or a leftover folder that holds it, would take
// it with it.
const char* refusalOfNewPath(const std::string& newAsarPath, const FileStatus& newStatus,
                             const std::optional<FileStatus>& oldStatus, const SwapPaths& paths) {
    if (oldStatus && sameFile(*oldStatus, newStatus)) return "Error: New and old asar paths name the same file: ";
    for (const std::string* workPath : {&paths.setAside, &paths.copy}) {
        if (liesWithin(newAsarPath, *workPath)) return "Error: New asar path is a work file of the update: ";
    }
    return nullptr;
}

// An earlier run was cut off with the old archive set aside and nothing in
// its place: it goes back first, so that the old path names a whole archive
// again. A link there is no archive; it is cleared with the other leftovers.
enum class PutBack { nothingThere, restored, failed };

PutBack putBackLeftover(const SwapPaths& paths) {
    const std::optional<DirectoryEntry> leftover = directoryEntry(paths.setAside);
    if (!leftover || leftover->isLink) return PutBack::nothingThere;
    if (auto error = putBackRetried(paths.setAside, paths.old)) {
        logFilled("Error restoring old asar file: ", error->text());
        return PutBack::failed;
    }
    logToFile("Old asar file restored.");
    return PutBack::restored;
}

// The work files of an earlier run that was cut off: a set-aside archive
// once a whole one stands at the old path, and a copy, which may be half
// written. Neither is trusted or written through; a link among them is
// removed as a link, or the run ends here.
bool clearLeftovers(const SwapPaths& paths, const std::optional<FileStatus>& oldStatus) {
    // A read-only copy says the old archive was read-only and lost the
    // attribute for a rename that never came: it gets it back.
    const std::optional<FileStatus> copy = fileStatus(paths.copy);
    if (copy && copy->isReadOnly && oldStatus && !oldStatus->isDirectory && !oldStatus->isReadOnly) {
        (void)setReadOnly(paths.old, true);
    }
    std::optional<OsError> error = withRetries(removeAll, paths.setAside);
    if (!error) error = withRetries(removeWorkFile, paths.copy);
    if (!error) return true;
    logFilled("Error removing old asar file: ", error->text());
    return false;
}

// Why a source could not be put at the old path.
struct PlacementFailure {
    // The old directory archive could not step aside: nothing changed.
    bool setAsideFailed = false;
    OsError error;
    // The old directory archive stepped aside and could not come back: it is
    // at <old>.handover-old, and the old path names nothing.
    std::optional<OsError> putBackError;
};

// Puts a source (the new archive, or its copy) at the old path: one rename
// that replaces what stands there, so that the old path names the old
// archive until the instant it names the new one.
class Placement {
public:
    Placement(const SwapPaths& paths, bool oldIsDirectory, bool oldIsReadOnly)
        : paths_(paths), oldIsDirectory_(oldIsDirectory), oldIsReadOnly_(oldIsReadOnly) {}

    // A source held open (the checked new archive) is moved through its handle.
    std::optional<PlacementFailure> putInPlace(const std::string& source, File* heldSource = nullptr) const {
        if (oldIsDirectory_) return exchange(source, heldSource);
        // A rename does not replace a read-only file: the attribute goes just
        // before it, and comes back if the old archive stays. A copy about to
        // take its place is made read-only first, so that a run cut off
        // between the two tells the next run to give the attribute back.
        if (oldIsReadOnly_) {
            if (source == paths_.copy) (void)setReadOnly(paths_.copy, true);
            (void)setReadOnly(paths_.old, false);
        }
        if (auto error = retryTransient(
                systemClock(), [&] { return moveSource(heldSource, source); },
                [](const OsError& failure) { return mayPassSoon(failure); })) {
            // Back for the copy that may follow, however long it takes.
            if (oldIsReadOnly_) (void)setReadOnly(paths_.old, true);
            return PlacementFailure{false, std::move(*error), std::nullopt};
        }
        return std::nullopt;
    }

    // The new archive stands: a copy that took a read-only archive's place
    // is not left read-only, as a moved archive is not.
    void commit() const {
        if (oldIsReadOnly_) (void)setReadOnly(paths_.old, false);
    }

private:
    // No rename replaces a directory: the old archive steps aside and the
    // source takes its name at once, or it comes straight back. Between the
    // two renames the old path names nothing; nothing else runs there. A
    // refusal that may pass soon is tried again from the start.
    std::optional<PlacementFailure> exchange(const std::string& source, File* heldSource) const {
        return retryTransient(
            systemClock(), [&] { return exchangeOnce(source, heldSource); },
            [](const PlacementFailure& failure) { return !failure.putBackError && mayPassSoon(failure.error); });
    }

    std::optional<PlacementFailure> exchangeOnce(const std::string& source, File* heldSource) const {
        if (auto error = moveWithoutReplacing(paths_.old, paths_.setAside)) {
            return PlacementFailure{true, std::move(*error), std::nullopt};
        }
        std::optional<OsError> error = moveSource(heldSource, source);
        if (!error) return std::nullopt;
        PlacementFailure failure{false, std::move(*error), std::nullopt};
        failure.putBackError = putBackRetried(paths_.setAside, paths_.old);
        return failure;
    }

    std::optional<OsError> moveSource(File* heldSource, const std::string& source) const {
        return heldSource ? moveHeldReplacing(*heldSource, source, paths_.old) : moveReplacing(source, paths_.old);
    }

    const SwapPaths& paths_;
    bool oldIsDirectory_;
    bool oldIsReadOnly_;
};

// How putting the new archive in place ended, and where the old one is.
enum class Outcome {
    replaced,
    // The old archive could not be removed: nothing changed.
    notRemoved,
    // The old archive stands at the old path, as it was.
    oldInPlace,
    // The old archive is set aside and could not come back.
    oldSetAside,
};

// The copy fallback, for when the new archive cannot be moved: the copy is
// written to a work file made anew, handed to stable storage and then put in
// place, so that the old path never holds part of an archive.
// A new archive held open (checked against its hash) is read through that
// handle, and removed through it, unless the new path is a link: the handle
// then holds what the link leads to, which stays.
Outcome copyInPlace(const std::string& newAsarPath, File* heldNew, bool newIsLink, const SwapPaths& paths,
                    const Placement& placement) {
    logToFile("Trying to copy and delete as a fallback.");
    File opened;
    if (!heldNew) {
        if (auto error = openForReading(newAsarPath, opened)) {
            logFilled("Failed to open new asar for copying: ", error->text());
            return Outcome::oldInPlace;
        }
    }
    File& sourceFile = heldNew ? *heldNew : opened;
    File destFile;
    std::optional<OsError> createError = removeWorkFile(paths.copy);
    if (!createError) createError = createForCopy(paths.copy, destFile);
    if (createError) {
        opened.close();
        logFilled("Failed to create destination asar for copying: ", createError->text());
        return Outcome::oldInPlace;
    }
    std::optional<OsError> copyError = copyContents(sourceFile, newAsarPath, destFile, paths.copy);
    if (!copyError) copyError = flushToDisk(destFile, paths.copy);
    // Closed before anything else happens to either path; a failed close
    // changes nothing about what was copied. A held source stays held.
    opened.close();
    destFile.close();
    std::optional<PlacementFailure> failure;
    if (!copyError) failure = placement.putInPlace(paths.copy);
    if (copyError || failure) {
        logFilled("Failed to copy asar content: ", copyError ? copyError->text() : failure->error.text());
        // The new archive is still where it was: the copy is not needed.
        (void)removeWorkFile(paths.copy);
        if (failure && failure->putBackError) {
            logFilled("Error restoring old asar file: ", failure->putBackError->text());
            return Outcome::oldSetAside;
        }
        return Outcome::oldInPlace;
    }
    logToFile("Copy successful. Removing original new asar file.");
    // The new archive is in place; a new file that stays behind harms nothing.
    if (heldNew && !newIsLink) {
        (void)removeHeld(*heldNew, newAsarPath);
    } else {
        if (heldNew) heldNew->close();
        (void)removeAll(newAsarPath);
    }
    return Outcome::replaced;
}

// Puts the new archive at the old path; the old archive, when there is one,
// has been checked to be removable. The log's lines come in their fixed
// order: for a directory archive those up to the move are written once its
// renames are over, so that nothing runs while the old path names nothing.
Outcome putNewArchiveInPlace(const UpdateRequest& request, File* heldNew, const SwapPaths& paths,
                             const Placement& placement, bool oldExists, bool oldIsDirectory) {
    auto announce = [&] {
        logToFile(oldExists ? "Old asar file removed successfully." : "Old asar file not found, skipping removal.");
        logToFile("Moving new asar file from " + request.newAsarPath + " to " + request.oldAsarPath);
    };
    if (!oldIsDirectory) announce();

    // A link is never moved: the move would take what it leads to, or put a
    // link in the archive's place. Its bytes are copied instead.
    std::optional<PlacementFailure> failure;
    const std::optional<DirectoryEntry> newEntry = directoryEntry(request.newAsarPath);
    if (newEntry && newEntry->isLink) {
        OsError error;
        error.operation = "rename";
        error.path = request.newAsarPath;
        error.secondPath = paths.old;
        error.fixedMessage = "is a link";
        failure = PlacementFailure{false, std::move(error), std::nullopt};
    } else {
        failure = placement.putInPlace(request.newAsarPath, heldNew);
    }
    if (failure && failure->setAsideFailed) {
        logFilled("Error removing old asar file: ", asRemoval(failure->error).text());
        return Outcome::notRemoved;
    }
    if (oldIsDirectory) announce();
    if (!failure) return Outcome::replaced;
    logFilled("Error moving new asar file: ", failure->error.text());
    if (failure->putBackError) {
        logFilled("Error restoring old asar file: ", failure->putBackError->text());
        return Outcome::oldSetAside;
    }
    return copyInPlace(request.newAsarPath, heldNew, newEntry && newEntry->isLink, paths, placement);
}

// What stands at the two paths once nothing stands in the way of the swap.
struct Ready {
    SwapPaths paths;
    std::optional<FileStatus> oldStatus;
    // An earlier run's set-aside archive could not come back: the old path
    // names no archive.
    bool restoreFailed = false;
};

// Everything that must hold before the old archive is touched, in this
// order: the refusals that keep the new archive from harm (a work file of
// the update, or inside one: nothing changes); the leftovers of a run that
// was cut off, sorted out (an old archive set aside put back, the refusals
// that keep what the old path names from harm, the other leftovers
// removed); the refusals of the new archive itself (missing, a folder, or
// not matching its checksum), which so leave the old path naming a whole
// archive and no work file; and the wait for whatever still holds the old
// archive.
bool readyForTheSwap(const UpdateRequest& request, NewArchiveCheck& newArchive, Ready& ready) {
    const std::string oldAsarPath = withoutTrailingSeparators(request.oldAsarPath);
    const std::optional<DirectoryEntry> oldEntry = directoryEntry(oldAsarPath);
    if (oldEntry && oldEntry->isLink) {
        logFilled("Error: Old asar path is a link: ", request.oldAsarPath);
        return false;
    }
    const SwapPaths& paths = ready.paths = swapPaths(oldAsarPath, oldEntry);
    std::optional<FileStatus>& oldStatus = ready.oldStatus;
    // An entry its folder lists is an old archive, even when its status
    // cannot be read: taken for missing, a leftover would be put back over it.
    FileStatus listedStatus;
    if (std::optional<OsError> error = lookUpStatus(paths.old, listedStatus)) {
        if (oldEntry) {
            logFilled("Error removing old asar file: ", error->text());
            return false;
        }
    } else {
        oldStatus = listedStatus;
    }
    const std::optional<FileStatus> newStatus = fileStatus(request.newAsarPath);
    if (newStatus) {
        if (const char* refusal = refusalOfNewPath(request.newAsarPath, *newStatus, oldStatus, paths)) {
            logFilled(refusal, request.newAsarPath);
            return false;
        }
    }
    if (!oldStatus) {
        const PutBack putBack = putBackLeftover(paths);
        if (putBack == PutBack::failed) {
            ready.restoreFailed = true;
            return false;
        }
        if (putBack == PutBack::restored) oldStatus = fileStatus(paths.old);
    }
    if (oldStatus) {
        if (const char* refusal = refusalOfOldPath(oldAsarPath, *oldStatus, request)) {
            logFilled(refusal, request.oldAsarPath);
            return false;
        }
        if (endsInDotElement(oldAsarPath)) {
            logFilled("Error removing old asar file: ", "RemoveAll " + request.oldAsarPath + ": invalid argument");
            return false;
        }
    }
    if (!clearLeftovers(paths, oldStatus)) return false;
    if (!newArchive.verify()) return false;
    if (!newStatus) {
        logFilled("Error: New asar file not found: ", request.newAsarPath);
        return false;
    }
    if (newStatus->isDirectory) {
        logFilled("Error: New asar path is a directory: ", request.newAsarPath);
        return false;
    }
    if (!oldStatus) return true;
    // Whatever holds the old archive (or, in a directory archive, any file)
    // without letting it be removed is waited out here, while it stands.
    if (auto error = withRetries(checkRemovable, paths.old)) {
        logFilled("Error removing old asar file: ", error->text());
        return false;
    }
    return true;
}

Replacement swapArchives(const UpdateRequest& request, NewArchiveCheck& newArchive) {
    logFilled("Replacing old asar file: ", request.oldAsarPath);
    Ready ready;
    if (!readyForTheSwap(request, newArchive, ready)) {
        return ready.restoreFailed ? Replacement::restoreFailed : Replacement::refused;
    }

    const std::optional<FileStatus>& oldStatus = ready.oldStatus;
    const bool oldIsDirectory = oldStatus && oldStatus->isDirectory;
    const bool readOnly = oldStatus && !oldIsDirectory && oldStatus->isReadOnly;
    const Placement placement(ready.paths, oldIsDirectory, readOnly);
    const Outcome outcome = putNewArchiveInPlace(request, newArchive.held(), ready.paths, placement,
                                                 oldStatus.has_value(), oldIsDirectory);
    if (outcome == Outcome::replaced) {
        logToFile("Asar file replaced successfully.");
        placement.commit();
        return Replacement::replaced;
    }
    // The old archive, announced as removed, never left its path or came
    // back to it.
    if (outcome == Outcome::oldInPlace && oldStatus) logToFile("Old asar file restored.");
    return outcome == Outcome::oldSetAside ? Replacement::restoreFailed : Replacement::failed;
}

}  // namespace

void removeSetAsideArchive(const std::string& oldAsarPath) {
    const SwapPaths paths = swapPaths(oldAsarPath, directoryEntry(oldAsarPath));
    (void)removeAll(paths.setAside);
}

Replacement replaceAsarFile(const UpdateRequest& request, NewArchiveCheck& newArchive) {
    const Replacement replacement = swapArchives(request, newArchive);
    // Whatever became of it, the new archive is let go before the app may
    // start again and open it.
    newArchive.release();
    return replacement;
}

}  // namespace handover
