#include "stages/archive_replace.h"

#include "core/containment.h"
#include "core/paths.h"
#include "core/retry.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/update_lock.h"

namespace handover {
namespace {

// One message made of a fixed text and a value.
void logFilled(const char* text, const std::string& value) {
    std::string message = text;
    message += value;
    logToFile(message);
}

// The renames that put archives in place: a process that still holds a file
// for a moment (the app's own helpers, a virus scanner) is waited out.
template <typename Rename>
std::optional<OsError> renameWithRetries(Rename rename) {
    return retryTransient(systemClock(), rename, [](const OsError& error) { return mayPassSoon(error); });
}

// The work files live beside the old archive, so that each step of the swap
// is a rename within one folder. Separators at the end would put them inside
// a directory archive, which could then not be renamed onto them.
std::string workFilePath(const std::string& oldAsarPath, const char* suffix) {
    std::string path = oldAsarPath;
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path + suffix;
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

// Why the old path must not be set aside, or nothing when it may be. Each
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
    if (fileStatus(request.appPath) && containsAny(oldIdentity, absoluteSpellings(request.appPath), probe)) {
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

// The old archive, set aside until the new one stands in its place: put back
// on any failure, removed once the update is done.
class SetAside {
public:
    explicit SetAside(const std::string& oldAsarPath)
        : oldAsarPath_(oldAsarPath), path_(workFilePath(oldAsarPath, ".handover-old")) {}

    const std::string& path() const { return path_; }

    // A set-aside archive from an earlier run that was cut off counts as this
    // run's: it is put back or removed with the outcome of this run.
    void adoptLeftover() { held_ = fileStatus(path_).has_value(); }

    // One rename: all or nothing, for a directory too.
    std::optional<OsError> take() {
        std::optional<OsError> error =
            renameWithRetries([&] { return moveWithoutReplacing(oldAsarPath_, path_); });
        if (error) return error;
        held_ = true;
        return std::nullopt;
    }

    void restore() {
        if (!held_) return;
        if (auto error = renameWithRetries([&] { return moveWithoutReplacing(path_, oldAsarPath_); })) {
            logFilled("Error restoring old asar file: ", error->text());
            return;
        }
        held_ = false;
        logToFile("Old asar file restored.");
    }

    // The update is done: what was set aside is no longer needed. A failure
    // leaves a file behind that harms nothing and is cleared by the next run.
    void discard() {
        (void)removeAll(path_);
        held_ = false;
    }

private:
    const std::string& oldAsarPath_;
    std::string path_;
    bool held_ = false;
};

// The copy fallback, for when the new archive cannot be moved: the copy is
// written to a work file, handed to stable storage and renamed into place, so
// that the old path never holds part of an archive.
bool copyInPlace(const std::string& newAsarPath, const std::string& oldAsarPath) {
    logToFile("Trying to copy and delete as a fallback.");
    File sourceFile;
    if (auto error = openForReading(newAsarPath, sourceFile)) {
        logFilled("Failed to open new asar for copying: ", error->text());
        return false;
    }
    const std::string workPath = workFilePath(oldAsarPath, ".handover-new");
    File destFile;
    if (auto error = createForCopy(workPath, destFile)) {
        sourceFile.close();
        logFilled("Failed to create destination asar for copying: ", error->text());
        return false;
    }
    std::optional<OsError> copyError = copyContents(sourceFile, newAsarPath, destFile, workPath);
    if (!copyError) copyError = flushToDisk(destFile, workPath);
    // Closed before anything else happens to either path; a failed close
    // changes nothing about what was copied.
    sourceFile.close();
    destFile.close();
    if (!copyError) {
        copyError = renameWithRetries([&] { return moveReplacing(workPath, oldAsarPath); });
    }
    if (copyError) {
        logFilled("Failed to copy asar content: ", copyError->text());
        (void)removeAll(workPath);
        return false;
    }
    logToFile("Copy successful. Removing original new asar file.");
    // The new archive is in place; a new file that stays behind harms nothing.
    (void)removeAll(newAsarPath);
    return true;
}

bool swapArchives(const UpdateRequest& request) {
    const std::string& newAsarPath = request.newAsarPath;
    const std::string& oldAsarPath = request.oldAsarPath;
    logFilled("Replacing old asar file: ", oldAsarPath);

    // Nothing changes until it is sure that something can take the old
    // archive's place, and that setting the old path aside takes nothing else
    // with it.
    const std::optional<FileStatus> newStatus = fileStatus(newAsarPath);
    if (!newStatus) {
        logFilled("Error: New asar file not found: ", newAsarPath);
        return false;
    }
    const std::optional<FileStatus> oldStatus = fileStatus(oldAsarPath);
    if (oldStatus && sameFile(*oldStatus, *newStatus)) {
        logFilled("Error: New and old asar paths name the same file: ", newAsarPath);
        return false;
    }
    if (newStatus->isDirectory) {
        logFilled("Error: New asar path is a directory: ", newAsarPath);
        return false;
    }
    if (oldStatus) {
        if (const char* refusal = refusalOfOldPath(oldAsarPath, *oldStatus, request)) {
            logFilled(refusal, oldAsarPath);
            return false;
        }
    }

    SetAside setAside(oldAsarPath);
    if (!oldStatus) {
        logToFile("Old asar file not found, skipping removal.");
        setAside.adoptLeftover();
    } else {
        if (endsInDotElement(oldAsarPath)) {
            logFilled("Error removing old asar file: ", "RemoveAll " + oldAsarPath + ": invalid argument");
            return false;
        }
        // A leftover of an earlier run that got past its swap; one that is
        // the new archive itself is kept, and the set-aside then fails.
        const std::optional<FileStatus> leftover = fileStatus(setAside.path());
        if (leftover && !sameFile(*leftover, *newStatus)) {
            if (auto error = removeAll(setAside.path())) {
                logFilled("Error removing old asar file: ", error->text());
                return false;
            }
        }
        if (auto error = setAside.take()) {
            // The rename's code, reported as what it stands for here.
            OsError errRemove = *error;
            errRemove.operation = "remove";
            errRemove.secondPath.clear();
            logFilled("Error removing old asar file: ", errRemove.text());
            return false;
        }
        logToFile("Old asar file removed successfully.");
    }

    logToFile("Moving new asar file from " + newAsarPath + " to " + oldAsarPath);
    if (auto errRename = renameWithRetries([&] { return moveReplacing(newAsarPath, oldAsarPath); })) {
        logFilled("Error moving new asar file: ", errRename->text());
        if (!copyInPlace(newAsarPath, oldAsarPath)) {
            setAside.restore();
            return false;
        }
    }
    logToFile("Asar file replaced successfully.");
    setAside.discard();
    // A copy's work file left by an earlier run that was cut off.
    (void)removeAll(workFilePath(oldAsarPath, ".handover-new"));
    return true;
}

}  // namespace

bool replaceAsarFile(const UpdateRequest& request) {
    const UpdateLock lock(request.oldAsarPath);
    if (lock.heldElsewhere()) {
        logToFile("Error: Another update of this archive is in progress.");
        return false;
    }
    return swapArchives(request);
}

}  // namespace handover
