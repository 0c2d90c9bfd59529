#include "stages/path_checks.h"

#include <vector>

#include "core/exe_lookup.h"
#include "core/paths.h"
#include "log.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "stages/archive_replace.h"
#include "stages/relaunch.h"

namespace handover {
namespace {

// Whether writing the result document would replace a file the update needs:
// an archive or what a folder archive holds, an unpacked folder's file, a
// work path beside the old archive, the app, or the log. What the paths name
// decides, not how they are spelled; and a folder that the update may put
// in place later (an old unpacked folder not there yet, a work path) is
// told by its final spelling, as nothing stands there to be identified.
bool resultNamesAFileOfTheUpdate(const UpdateRequest& request, const std::string& resultPath) {
    const UnitPaths paths = unitPathsFor(request.oldAsarPath);
    std::vector<std::string> containers = {request.oldAsarPath,   request.newAsarPath,   paths.archive.setAside,
                                           paths.archive.ready,   paths.folder.setAside, paths.folder.ready,
                                           paths.journal,         paths.journalWork};
    // The old folder is replaced only together with a new one.
    if (!request.newUnpackedPath.empty()) {
        containers.push_back(request.newUnpackedPath);
        containers.push_back(paths.folder.placed);
    }
    for (const std::string& kept : containers) {
        if (nameOneFile(resultPath, kept) || liesWithin(resultPath, kept) || spelledWithin(resultPath, kept)) {
            return true;
        }
    }
    std::vector<std::string> single = {request.appPath, logFilePath()};
    const ExecutableLookup lookup = findApplicationFile(request.appPath);
    if (lookup.cause == LookupCause::found) single.push_back(lookup.file);
    for (const std::string& kept : single) {
        if (nameOneFile(resultPath, kept)) return true;
    }
    return false;
}

}  // namespace

PathCheck checkOwnPaths(const UpdateRequest& request, const std::string& resultPath) {
    if (!resultPath.empty() && resultNamesAFileOfTheUpdate(request, resultPath)) {
        logToFile("Error: Result path names a file of the update: " + resultPath);
        return PathCheck::resultRefused;
    }
    // The driver has kept the log's lines off the archive since the start.
    if (namesTheLogFile(request.oldAsarPath)) {
        logToFile("Error: Old asar path is the log file: " + request.oldAsarPath);
        return PathCheck::refused;
    }
    if (namesTheLogFile(request.newAsarPath)) {
        logToFile("Error: New asar path is the log file: " + request.newAsarPath);
        return PathCheck::refused;
    }
    return PathCheck::passed;
}

}  // namespace handover
