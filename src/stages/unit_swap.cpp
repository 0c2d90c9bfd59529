#include "stages/unit_swap.h"

#include <optional>

#include "core/unit_journal.h"
#include "log.h"
#include "platform/files.h"
#include "platform/unit_files.h"
#include "stages/retried.h"

namespace handover {
namespace {

bool onOneVolume(const std::string& path, const std::string& other) {
    const std::optional<FileStatus> first = fileStatus(path);
    const std::optional<FileStatus> second = fileStatus(other);
    return first && second && first->volumeSerial == second->volumeSerial;
}

// The folder a path lies in, for the volume it is on.
std::string folderOf(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
}

// Where each new one comes from at the switch: its own path, or the copy
// made beside the old one.
struct Sources {
    std::string archive;
    bool archiveCopied = false;
    std::string folder;
    bool folderCopied = false;
};

std::optional<OsError> copyArchive(const UnitSwapRequest& request) {
    const std::string& ready = request.paths.archive.ready;
    File opened;
    if (!request.heldNewArchive) {
        if (auto error = openForReading(request.newArchive, opened)) return error;
    }
    File& source = request.heldNewArchive ? *request.heldNewArchive : opened;
    if (request.heldNewArchive) {
        if (auto error = rewind(source, request.newArchive)) return error;
    }
    File copy;
    std::optional<OsError> error = createForCopy(ready, copy);
    if (!error) error = copyContents(source, request.newArchive, copy, ready);
    if (!error) error = flushToDisk(copy, ready);
    return error;
}

// Copies what comes from another volume into the ready paths, before
// anything changes: the switch is then renames within one folder.
std::optional<OsError> ready(const UnitSwapRequest& request, Sources& sources) {
    const std::string place = folderOf(request.paths.archive.placed);
    sources.archive = request.newArchive;
    sources.folder = request.newFolder;
    if (request.newArchiveIsLink || !onOneVolume(request.newArchive, place)) {
        logToFile("Copying new asar file to " + request.paths.archive.ready);
        if (auto error = copyArchive(request)) return error;
        sources.archive = request.paths.archive.ready;
        sources.archiveCopied = true;
    }
    if (!onOneVolume(request.newFolder, place)) {
        logToFile("Copying new unpacked folder to " + request.paths.folder.ready);
        if (auto error = copyFolder(request.newFolder, request.paths.folder.ready)) return error;
        sources.folder = request.paths.folder.ready;
        sources.folderCopied = true;
    }
    return std::nullopt;
}

void removeReadyCopies(const UnitSwapRequest& request) {
    (void)removeWorkFile(request.paths.archive.ready);
    (void)removeAll(request.paths.folder.ready);
}

// What a path names, by identity; zero when it cannot be told.
FileIdentity identityOf(const std::string& path) {
    const std::optional<FileStatus> status = fileStatus(path);
    return status ? FileIdentity{status->volumeSerial, status->fileIndex} : FileIdentity{};
}

// The journal for the switch from these sources: what it sets aside and what
// it puts in place are named by identity, so that a next run touches only
// those, and a switch found complete is never undone.
UnitJournal journalOf(const UnitSwapRequest& request, const Sources& sources) {
    UnitJournal journal;
    journal.hadOldArchive = request.hadOldArchive;
    journal.hadOldFolder = request.hadOldFolder;
    if (request.hadOldArchive) journal.oldArchive = identityOf(request.paths.archive.placed);
    if (request.hadOldFolder) journal.oldFolder = identityOf(request.paths.folder.placed);
    journal.newArchive = identityOf(sources.archive);
    journal.newFolder = identityOf(sources.folder);
    return journal;
}

std::optional<OsError> writeJournal(const UnitSwapRequest& request, UnitJournal journal, UnitFinish finish) {
    journal.finish = finish;
    return writeDocumentVia(request.paths.journal, request.paths.journalWork, journalDocument(journal));
}

// A rename of the switch that was refused: what it was for (the start of
// its log line) and why; and, when what the try had renamed could not all
// be put back, why not.
struct SwitchFailure {
    const char* text;
    OsError error;
    std::optional<OsError> undoError;
};

// The switch's renames, each undone in reverse order on a failure.
class Switch {
public:
    Switch(const UnitSwapRequest& request, const Sources& sources) : request_(request), sources_(sources) {}

    // The old archive kept under its set-aside path by a second name, so
    // that it stays whole whatever replaces it; where none can be made (a
    // folder archive, a file system without them) it steps aside by a
    // rename within the switch.
    void keepOldArchive() {
        if (!request_.hadOldArchive || request_.oldArchiveIsDirectory) return;
        linked_ = !createHardLink(paths().archive.placed, paths().archive.setAside);
    }

    // One try at the renames, back to back. A refused one puts back at once
    // what this try renamed, so that the pair stands unmatched no longer
    // than a try takes, however long the refusal lasts.
    std::optional<SwitchFailure> attempt() {
        std::optional<SwitchFailure> failure = renames();
        if (failure) failure->undoError = undoRenames();
        return failure;
    }

    // Puts both old ones back once the switch was complete, the archive
    // first. The first failure ends it: the journal then says how the next
    // run goes on.
    std::optional<OsError> undo() {
        if (archivePlaced_) {
            // The new archive was moved over the old one, which its second
            // name (or its set-aside) keeps. Held, it is let go: the switch
            // is over, and the handle would keep its name at the old path
            // from being replaced. Moved from beside the app, it first gets
            // a second name at the ready path, and its own name back once
            // the old one stands, as the folder goes back there too: the
            // update can be tried again. Cut off in between, the next run
            // finds the switch complete by its identities and keeps it, or
            // removes the second name as a work path; a second name where
            // it waited would be the old archive itself to a run started
            // again for the same update, which would refuse it. Without one
            // only the download is lost, never the pair.
            if (request_.heldNewArchive) request_.heldNewArchive->close();
            const bool kept = !sources_.archiveCopied && !createHardLink(paths().archive.placed, paths().archive.ready);
            if (auto error = retriedWhatever([&] { return putBackArchive(); })) return error;
            archivePlaced_ = false;
            archiveSetAside_ = false;
            if (kept) {
                (void)retriedWhileTransient(
                    [&] { return moveWithoutReplacing(paths().archive.ready, sources_.archive); });
            }
        }
        return undoRenames();
    }

    // Once the switch is over with the old pair in place: the old archive's
    // second name is no longer needed.
    void forgetKeptArchive() {
        if (linked_) (void)removeWorkFile(paths().archive.setAside);
    }

private:
    const UnitPaths& paths() const { return request_.paths; }

    std::optional<SwitchFailure> renames() {
        if (request_.hadOldFolder) {
            if (auto error = moveWithoutReplacing(paths().folder.placed, paths().folder.setAside)) {
                return SwitchFailure{"Error removing old unpacked folder: ", std::move(*error), std::nullopt};
            }
            folderSetAside_ = true;
        }
        if (auto error = moveWithoutReplacing(sources_.folder, paths().folder.placed)) {
            return SwitchFailure{"Error moving new unpacked folder: ", std::move(*error), std::nullopt};
        }
        folderPlaced_ = true;
        if (request_.hadOldArchive && !linked_) {
            if (auto error = moveWithoutReplacing(paths().archive.placed, paths().archive.setAside)) {
                return SwitchFailure{"Error removing old asar file: ", std::move(*error), std::nullopt};
            }
            archiveSetAside_ = true;
        }
        if (auto error = placeArchive()) {
            return SwitchFailure{"Error moving new asar file: ", std::move(*error), std::nullopt};
        }
        archivePlaced_ = true;
        return std::nullopt;
    }

    // Puts back what the renames before the archive's did, in reverse order.
    std::optional<OsError> undoRenames() {
        if (archiveSetAside_) {
            if (auto error = retriedWhatever(
                    [&] { return moveWithoutReplacing(paths().archive.setAside, paths().archive.placed); })) {
                return error;
            }
            archiveSetAside_ = false;
        }
        if (folderPlaced_) {
            if (auto error = retriedWhatever(
                    [&] { return moveWithoutReplacing(paths().folder.placed, sources_.folder); })) {
                return error;
            }
            folderPlaced_ = false;
        }
        if (folderSetAside_) {
            if (auto error = retriedWhatever(
                    [&] { return moveWithoutReplacing(paths().folder.setAside, paths().folder.placed); })) {
                return error;
            }
            folderSetAside_ = false;
        }
        return std::nullopt;
    }

    std::optional<OsError> placeArchive() {
        if (request_.heldNewArchive && !sources_.archiveCopied) {
            return moveHeldReplacing(*request_.heldNewArchive, sources_.archive, paths().archive.placed);
        }
        return moveReplacing(sources_.archive, paths().archive.placed);
    }

    std::optional<OsError> putBackArchive() {
        if (!request_.hadOldArchive) return removeAll(paths().archive.placed);
        if (request_.oldArchiveIsDirectory) {
            if (auto error = removeAll(paths().archive.placed)) return error;
            return moveWithoutReplacing(paths().archive.setAside, paths().archive.placed);
        }
        return moveReplacing(paths().archive.setAside, paths().archive.placed);
    }

    const UnitSwapRequest& request_;
    const Sources& sources_;
    bool linked_ = false;
    bool folderSetAside_ = false;
    bool folderPlaced_ = false;
    bool archiveSetAside_ = false;
    bool archivePlaced_ = false;
};

}  // namespace

UnitSwap swapUnit(const UnitSwapRequest& request) {
    Sources sources;
    if (auto error = ready(request, sources)) {
        logFilled("Failed to copy the new unit: ", error->text());
        removeReadyCopies(request);
        return UnitSwap::failed;
    }
    // A folder moved in stays what it is: a link in it would lead out of the
    // app, and every later update would refuse it (a copy refuses links as
    // it goes). Whatever holds a file of it without letting it go is waited
    // out, as the folder is renamed in the switch. Reported as what it
    // stands for: the folder could not be moved.
    if (!sources.folderCopied && !request.newFolderChecked) {
        if (auto error = retriedWhileTransient([&] { return checkMovable(request.newFolder); })) {
            error->operation = "move";
            logFilled("Error moving new unpacked folder: ", error->text());
            removeReadyCopies(request);
            return UnitSwap::failed;
        }
    }
    // So is whatever holds the new archive, to be moved by its path, without
    // letting it be renamed: every path the switch renames is checked before
    // the first rename (the old archive was, with the refusals; a held one
    // is this run's, and a copy is its own).
    if (!sources.archiveCopied && !request.heldNewArchive) {
        if (auto error = retriedWhileTransient([&] { return checkRemovable(sources.archive); })) {
            error->operation = "move";
            logFilled("Error moving new asar file: ", error->text());
            removeReadyCopies(request);
            return UnitSwap::failed;
        }
    }
    // Whatever holds a file of the old folder without letting it be removed
    // is waited out here, while nothing has changed; then the run ends with
    // both old ones, naming the file.
    if (request.hadOldFolder && !request.oldFolderChecked) {
        if (auto error = retriedWhileTransient([&] { return checkRemovable(request.paths.folder.placed); })) {
            logFilled("Error removing old unpacked folder: ", error->text());
            removeReadyCopies(request);
            return UnitSwap::failed;
        }
    }
    // Flushed before the first change: from here on, the next run knows
    // which way to finish.
    const UnitJournal journal = journalOf(request, sources);
    if (auto error = writeJournal(request, journal, UnitFinish::back)) {
        logFilled("Failed to write the update's journal: ", error->text());
        removeReadyCopies(request);
        return UnitSwap::failed;
    }
    // No rename replaces a read-only file: the attribute goes just before
    // the switch (the second name shares it), and comes back if the old
    // archive stays.
    const bool readOnly = request.oldArchiveIsReadOnly && setReadOnly(request.paths.archive.placed, false);
    Switch unitSwitch(request, sources);
    unitSwitch.keepOldArchive();
    // A rename refused for a moment (a scanner that opened a file after the
    // checks) is tried again with the whole switch: each refused try is put
    // back at once, and the pair waits out the pause whole.
    const std::optional<SwitchFailure> failure = retryTransient(
        systemClock(), [&] { return unitSwitch.attempt(); },
        [](const SwitchFailure& tried) { return !tried.undoError && mayPassSoon(tried.error); });
    std::optional<OsError> undoError;
    if (failure) {
        logFilled(failure->text, failure->error.text());
        undoError = failure->undoError;
    } else if (auto error = writeJournal(request, journal, UnitFinish::forward)) {
        // Both new ones are in place, and a next run finishes the switch
        // forward by their identities; the journal says so too, as where
        // identities cannot be told the next run goes by its word, and so
        // this run goes back when it cannot say so.
        logFilled("Failed to write the update's journal: ", error->text());
        undoError = unitSwitch.undo();
    } else {
        logToFile("Asar file and unpacked folder replaced successfully.");
        return UnitSwap::replaced;
    }
    if (undoError) {
        logFilled("Error restoring old asar file and unpacked folder: ", undoError->text());
        return UnitSwap::restoreFailed;
    }
    unitSwitch.forgetKeptArchive();
    if (readOnly) (void)setReadOnly(request.paths.archive.placed, true);
    removeReadyCopies(request);
    (void)removeWorkFile(request.paths.journal);
    logToFile("Old asar file and unpacked folder restored.");
    return UnitSwap::failed;
}

void commitUnit(const UnitSwapRequest& request) {
    const UnitPaths& paths = request.paths;
    // The folder's first: to a run that cannot read the journal, an old
    // folder set aside beside a placed one with no old archive set aside
    // beside the new one reads as a switch cut off midway, which goes back.
    if (removeAll(paths.folder.setAside) || removeAll(paths.archive.setAside)) return;
    if (removeWorkFile(paths.journal)) return;
    // The new ones are in place: what was copied from another volume is no
    // longer needed there (what was moved is gone already). The archive goes
    // first: a folder cut short by a crash is then never left beside an
    // archive that a run started again for the same update would put in
    // place with it.
    (void)removeWorkFile(request.newArchive);
    (void)removeAll(request.newFolder);
}

}  // namespace handover
