// The last stage of an update: start the application again.
#pragma once

#include <string>

#include "core/exe_lookup.h"
#include "core/update_request.h"

namespace handover {

// The file the relaunch would start for `appPath`, found the same way and
// with this process's environment: what the archive replacement must not
// take away.
ExecutableLookup findApplicationFile(const std::string& appPath);

// Logs "Relaunching application: <appPath>", finds the file to start for
// appPath, starts it with appPath alone as its command line and does not wait
// for it; logs the new process id, or the error. The run ends after it either
// way. The new process's id, or nothing when it could not be started. With
// request.relaunch false it starts nothing and only logs so.
std::optional<std::int64_t> relaunchApplication(const UpdateRequest& request);

}  // namespace handover
