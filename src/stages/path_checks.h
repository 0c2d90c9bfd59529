// The checks before the wait that keep the run's own outputs, the log and the
// result document, off the files the update works on.
#pragma once

#include <string>

#include "core/update_request.h"

namespace handover {

enum class PathCheck {
    passed,
    // An archive is the log file: logged, nothing changed.
    refused,
    // The result document would take the place of a file of the update:
    // logged, nothing changed, and no document may be written.
    resultRefused,
};

// Refuses a result path (empty: none asked for) that names, by identity or
// final path, either archive or a file inside one, a work file of the update,
// the app or the log; then an old or a new archive that is the log file.
PathCheck checkOwnPaths(const UpdateRequest& request, const std::string& resultPath);

}  // namespace handover
