// The last stage of an update: start the application again.
#pragma once

#include "core/update_request.h"

namespace handover {

// Logs "Relaunching application: <appPath>", finds the file to start for
// appPath, starts it with appPath alone as its command line and does not wait
// for it; logs the new process id, or the error. The run ends after it either
// way.
void relaunchApplication(const UpdateRequest& request);

}  // namespace handover
