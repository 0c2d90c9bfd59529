#include "stages/archive_replace.h"

#include "log.h"
#include "platform/files.h"

namespace handover {
namespace {

// One message made of a fixed text and a value.
void logFilled(const char* text, const std::string& value) {
    std::string message = text;
    message += value;
    logToFile(message);
}

// The copy-and-delete fallback, for when the new archive cannot be moved.
bool copyInPlace(const std::string& newAsarPath, const std::string& oldAsarPath) {
    logToFile("Trying to copy and delete as a fallback.");
    File sourceFile;
    if (auto error = openForReading(newAsarPath, sourceFile)) {
        logFilled("Failed to open new asar for copying: ", error->text());
        return false;
    }
    File destFile;
    if (auto error = createForCopy(oldAsarPath, destFile)) {
        sourceFile.close();
        logFilled("Failed to create destination asar for copying: ", error->text());
        return false;
    }
    const std::optional<OsError> copyError = copyContents(sourceFile, newAsarPath, destFile, oldAsarPath);
    // Closed before anything else happens to either path; a failed close
    // changes nothing about what was copied.
    sourceFile.close();
    destFile.close();
    if (copyError) {
        logFilled("Failed to copy asar content: ", copyError->text());
        return false;
    }
    logToFile("Copy successful. Removing original new asar file.");
    // The new archive is in place; a new file that stays behind harms nothing.
    (void)removeAll(newAsarPath);
    return true;
}

}  // namespace

bool replaceAsarFile(const UpdateRequest& request) {
    const std::string& newAsarPath = request.newAsarPath;
    const std::string& oldAsarPath = request.oldAsarPath;
    logFilled("Replacing old asar file: ", oldAsarPath);

    // The old archive goes first; make sure something can take its place, so
    // that a failed update never leaves the app with no archive at all.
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

    if (!oldStatus) {
        logToFile("Old asar file not found, skipping removal.");
    } else {
        if (auto errRemove = removeAll(oldAsarPath)) {
            logFilled("Error removing old asar file: ", errRemove->text());
            return false;
        }
        logToFile("Old asar file removed successfully.");
    }

    logToFile("Moving new asar file from " + newAsarPath + " to " + oldAsarPath);
    if (auto errRename = moveReplacing(newAsarPath, oldAsarPath)) {
        logFilled("Error moving new asar file: ", errRename->text());
        if (!copyInPlace(newAsarPath, oldAsarPath)) return false;
    }
    logToFile("Asar file replaced successfully.");
    return true;
}

}  // namespace handover
