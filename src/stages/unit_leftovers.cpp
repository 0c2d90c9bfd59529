#include "stages/unit_leftovers.h"

#include <optional>

#include "core/retry.h"
#include "core/unit_journal.h"
#include "core/unit_recovery.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/unit_files.h"

namespace handover {
namespace {

// A journal is a few lines: anything longer is no journal of ours.
constexpr std::size_t journalLimit = 512;

// Every step of the recovery is worth every try the budget allows: until it
// succeeds the unit is not whole.
template <typename Attempt>
std::optional<OsError> retried(Attempt attempt) {
    return retryTransient(systemClock(), attempt, [](const OsError&) { return true; });
}

// What stands at a path: nothing, or its status. An entry that its folder
// lists but whose status cannot be read is never taken for missing.
std::optional<OsError> standing(const std::string& path, std::optional<FileStatus>& status) {
    status.reset();
    FileStatus found;
    std::optional<OsError> error = retryTransient(
        systemClock(), [&] { return lookUpStatus(path, found); }, [](const OsError& e) { return mayPassSoon(e); });
    if (!error) {
        status = found;
        return std::nullopt;
    }
    if (namesNothing(*error) && !directoryEntry(path)) return std::nullopt;
    return error;
}

struct Looked {
    PlacementLeftovers at;
    bool placedIsDirectory = false;
};

std::optional<OsError> lookAt(const PlacementPaths& paths, Looked& looked) {
    std::optional<FileStatus> placed, setAside, ready;
    if (auto error = standing(paths.placed, placed)) return error;
    if (auto error = standing(paths.setAside, setAside)) return error;
    if (auto error = standing(paths.ready, ready)) return error;
    looked.at.placed = placed.has_value();
    looked.at.setAside = setAside.has_value();
    looked.at.setAsideIsPlaced = placed && setAside && sameFile(*placed, *setAside);
    looked.at.ready = ready.has_value();
    looked.placedIsDirectory = placed && placed->isDirectory;
    return std::nullopt;
}

// The kept one goes back over whatever stands at its path: a file in one
// replacing rename; a folder, which no rename replaces, once what stands
// there is gone (a cut between the two is finished by the next run).
std::optional<OsError> putBack(const PlacementPaths& paths, const Looked& looked) {
    if (looked.at.placed && !looked.placedIsDirectory) {
        return retried([&] { return moveReplacing(paths.setAside, paths.placed); });
    }
    if (looked.at.placed) {
        if (auto error = retried([&] { return removeAll(paths.placed); })) return error;
    }
    return retried([&] { return moveWithoutReplacing(paths.setAside, paths.placed); });
}

std::optional<OsError> takeSteps(const PlacementPaths& paths, const Looked& looked, const PlacementSteps& steps) {
    if (steps.removeReady) {
        if (auto error = retried([&] { return removeAll(paths.ready); })) return error;
    }
    if (steps.removePlaced) {
        if (auto error = retried([&] { return removeAll(paths.placed); })) return error;
    }
    if (steps.putBack) {
        if (auto error = putBack(paths, looked)) return error;
    }
    if (steps.removeSetAside) {
        if (auto error = retried([&] { return removeAll(paths.setAside); })) return error;
    }
    return std::nullopt;
}

bool anyStep(const PlacementSteps& steps) {
    return steps.removeReady || steps.removePlaced || steps.putBack || steps.removeSetAside;
}

// The journal at its path: nothing when there is none or it is damaged.
std::optional<OsError> readJournal(const UnitPaths& paths, bool& present, std::optional<UnitJournal>& journal) {
    std::optional<FileStatus> status;
    if (auto error = standing(paths.journal, status)) return error;
    present = status.has_value();
    if (!present) return std::nullopt;
    std::string bytes;
    if (auto error = retried([&] { return readFileStart(paths.journal, journalLimit, bytes); })) return error;
    journal = parseJournal(bytes);
    return std::nullopt;
}

void logFailure(const char* text, const OsError& error) {
    std::string message = text;
    message += error.text();
    logToFile(message);
}

}  // namespace

UnitPaths unitPaths(const std::string& oldArchive) {
    std::string archive = oldArchive;
    while (archive.size() > 1 && (archive.back() == '\\' || archive.back() == '/')) archive.pop_back();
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
    Looked archive, folder;
    std::optional<OsError> error = readJournal(paths, journalPresent, journal);
    if (!error) error = lookAt(paths.archive, archive);
    if (!error) error = lookAt(paths.folder, folder);
    if (error) {
        logFailure("Error finishing the cut-off update: ", *error);
        return UnitLeftovers::failed;
    }
    const std::optional<UnitFinish> finish =
        journal ? std::optional<UnitFinish>(journal->finish) : std::optional<UnitFinish>();
    const PlacementSteps archiveSteps = recoverPlacement(finish, journal && journal->hadOldArchive, archive.at);
    const PlacementSteps folderSteps = recoverPlacement(finish, journal && journal->hadOldFolder, folder.at);
    if (archiveSteps.lost || folderSteps.lost) {
        logToFile("Error finishing the cut-off update: " +
                  (archiveSteps.lost ? paths.archive.placed : paths.folder.placed) + ": nothing to restore");
        return UnitLeftovers::lost;
    }
    if (!journalPresent && !anyStep(archiveSteps) && !anyStep(folderSteps)) {
        (void)removeWorkFile(paths.journalWork);
        return UnitLeftovers::none;
    }
    error = takeSteps(paths.archive, archive, archiveSteps);
    if (!error) error = takeSteps(paths.folder, folder, folderSteps);
    // The journal goes last, once nothing it speaks of is left.
    if (!error) error = retried([&] { return removeWorkFile(paths.journal); });
    if (!error) error = retried([&] { return removeWorkFile(paths.journalWork); });
    if (error) {
        logFailure("Error finishing the cut-off update: ", *error);
        return UnitLeftovers::failed;
    }
    if (finish == UnitFinish::forward) {
        logToFile("New asar file and unpacked folder kept.");
    } else if (archiveSteps.putBack || folderSteps.putBack || archiveSteps.removePlaced || folderSteps.removePlaced) {
        logToFile("Old asar file and unpacked folder restored.");
    }
    return UnitLeftovers::sorted;
}

}  // namespace handover
