#include "stages/path_checks.h"

#include <vector>

#include "core/exe_lookup.h"
#include "core/paths.h"
#include "log.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "stages/relaunch.h"

namespace handover {
namespace {

// Whether writing the result document would replace a file the update needs:
// an archive or what a folder archive holds, a work file beside the old one,
// the app, or the log.
bool resultNamesAFileOfTheUpdate(const UpdateRequest& request, const std::string& resultPath) {
    for (const std::string& kept :
         {request.oldAsarPath, request.newAsarPath, workFilePath(request.oldAsarPath, ".handover-old"),
          workFilePath(request.oldAsarPath, ".handover-new")}) {
        if (nameOneFile(resultPath, kept) || liesWithin(resultPath, kept)) return true;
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
