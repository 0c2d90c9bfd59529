// The first stage of the update: wait for the app's main process to exit.
#pragma once

#include "core/idle_work.h"
#include "core/update_request.h"

namespace handover {

// Probes the request's process at once and every 500 ms. True once it has
// gone (after a 1 s pause that lets the system release its files); false,
// logged, when it is still there after 30 s. The time between the probes and
// the pause is spent on `work` while it lasts, instead of asleep.
bool waitForMainProcessExit(const UpdateRequest& request, IdleWork& work);

}  // namespace handover
