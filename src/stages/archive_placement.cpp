#include "stages/archive_placement.h"

#include "log.h"
#include "platform/identity.h"
#include "stages/retried.h"

namespace handover {
namespace {

// Putting a set-aside archive back: until it succeeds the old path names
// nothing.
std::optional<OsError> putBackRetried(const std::string& setAside, const std::string& old) {
    return retriedWhatever([&] { return moveWithoutReplacing(setAside, old); });
}

// A failed rename that set the old archive aside, reported as what it
// stands for: the old archive could not be removed.
OsError asRemoval(OsError error) {
    error.operation = "remove";
    error.secondPath.clear();
    return error;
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
    Placement(const PlacementPaths& paths, bool oldIsDirectory, bool oldIsReadOnly)
        : paths_(paths), oldIsDirectory_(oldIsDirectory), oldIsReadOnly_(oldIsReadOnly) {}

    // A source held open (the checked new archive) is moved through its handle.
    std::optional<PlacementFailure> putInPlace(const std::string& source, File* heldSource = nullptr) const {
        if (oldIsDirectory_) return exchange(source, heldSource);
        // A rename does not replace a read-only file: the attribute goes just
        // before it, and comes back if the old archive stays. A copy about to
        // take its place is made read-only first, so that a run cut off
        // between the two tells the next run to give the attribute back.
        if (oldIsReadOnly_) {
            if (source == paths_.ready) (void)setReadOnly(paths_.ready, true);
            (void)setReadOnly(paths_.placed, false);
        }
        if (auto error = retriedWhileTransient([&] { return moveSource(heldSource, source); })) {
            // Back for the copy that may follow, however long it takes.
            if (oldIsReadOnly_) (void)setReadOnly(paths_.placed, true);
            return PlacementFailure{false, std::move(*error), std::nullopt};
        }
        return std::nullopt;
    }

    // The new archive stands: a copy that took a read-only archive's place
    // is not left read-only, as a moved archive is not.
    void commit() const {
        if (oldIsReadOnly_) (void)setReadOnly(paths_.placed, false);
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
        if (auto error = moveWithoutReplacing(paths_.placed, paths_.setAside)) {
            return PlacementFailure{true, std::move(*error), std::nullopt};
        }
        std::optional<OsError> error = moveSource(heldSource, source);
        if (!error) return std::nullopt;
        PlacementFailure failure{false, std::move(*error), std::nullopt};
        failure.putBackError = putBackRetried(paths_.setAside, paths_.placed);
        return failure;
    }

    std::optional<OsError> moveSource(File* heldSource, const std::string& source) const {
        return heldSource ? moveHeldReplacing(*heldSource, source, paths_.placed) : moveReplacing(source, paths_.placed);
    }

    const PlacementPaths& paths_;
    bool oldIsDirectory_;
    bool oldIsReadOnly_;
};


// The copy fallback, for when the new archive cannot be moved: the copy is
// written to a work file made anew, handed to stable storage and then put in
// place, so that the old path never holds part of an archive.
// A new archive held open (checked against its hash) is read through that
// handle, and removed through it, unless the new path is a link: the handle
// then holds what the link leads to, which stays.
PlacementOutcome copyInPlace(const std::string& newAsarPath, File* heldNew, bool newIsLink, const PlacementPaths& paths,
                    const Placement& placement) {
    logToFile("Trying to copy and delete as a fallback.");
    File opened;
    if (!heldNew) {
        if (auto error = openForReading(newAsarPath, opened)) {
            logFilled("Failed to open new asar for copying: ", error->text());
            return PlacementOutcome::oldInPlace;
        }
    }
    File& sourceFile = heldNew ? *heldNew : opened;
    File destFile;
    std::optional<OsError> createError = removeWorkFile(paths.ready);
    if (!createError) createError = createForCopy(paths.ready, destFile);
    if (createError) {
        opened.close();
        logFilled("Failed to create destination asar for copying: ", createError->text());
        return PlacementOutcome::oldInPlace;
    }
    std::optional<OsError> copyError = copyContents(sourceFile, newAsarPath, destFile, paths.ready);
    if (!copyError) copyError = flushToDisk(destFile, paths.ready);
    // Closed before anything else happens to either path; a failed close
    // changes nothing about what was copied. A held source stays held.
    opened.close();
    destFile.close();
    std::optional<PlacementFailure> failure;
    if (!copyError) failure = placement.putInPlace(paths.ready);
    if (copyError || failure) {
        logFilled("Failed to copy asar content: ", copyError ? copyError->text() : failure->error.text());
        // The new archive is still where it was: the copy is not needed.
        (void)removeWorkFile(paths.ready);
        if (failure && failure->putBackError) {
            logFilled("Error restoring old asar file: ", failure->putBackError->text());
            return PlacementOutcome::oldSetAside;
        }
        return PlacementOutcome::oldInPlace;
    }
    logToFile("Copy successful. Removing original new asar file.");
    // The new archive is in place; a new file that stays behind harms nothing.
    if (heldNew && !newIsLink) {
        (void)removeHeld(*heldNew, newAsarPath);
    } else {
        if (heldNew) heldNew->close();
        (void)removeAll(newAsarPath);
    }
    return PlacementOutcome::replaced;
}

// Puts the new archive at the old path; the old archive, when there is one,
// has been checked to be removable. The log's lines come in their fixed
// order: for a directory archive those up to the move are written once its
// renames are over, so that nothing runs while the old path names nothing.
PlacementOutcome putNewArchiveInPlace(const UpdateRequest& request, File* heldNew, const PlacementPaths& paths,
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
        error.secondPath = paths.placed;
        error.fixedMessage = "is a link";
        failure = PlacementFailure{false, std::move(error), std::nullopt};
    } else {
        failure = placement.putInPlace(request.newAsarPath, heldNew);
    }
    if (failure && failure->setAsideFailed) {
        logFilled("Error removing old asar file: ", asRemoval(failure->error).text());
        return PlacementOutcome::notRemoved;
    }
    if (oldIsDirectory) announce();
    if (!failure) return PlacementOutcome::replaced;
    logFilled("Error moving new asar file: ", failure->error.text());
    if (failure->putBackError) {
        logFilled("Error restoring old asar file: ", failure->putBackError->text());
        return PlacementOutcome::oldSetAside;
    }
    return copyInPlace(request.newAsarPath, heldNew, newEntry && newEntry->isLink, paths, placement);
}

}  // namespace

PlacementOutcome placeNewArchive(const UpdateRequest& request, File* heldNew, const PlacementPaths& paths,
                                 const OldArchive& old) {
    const Placement placement(paths, old.isDirectory, old.isReadOnly);
    const PlacementOutcome outcome =
        putNewArchiveInPlace(request, heldNew, paths, placement, old.exists, old.isDirectory);
    if (outcome == PlacementOutcome::replaced) placement.commit();
    return outcome;
}

}  // namespace handover
