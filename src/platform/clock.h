// The system's monotonic clock.
#pragma once

#include "core/monotonic_clock.h"

namespace handover {

// Counts on the system's performance counter and sleeps in the system's
// sleep, so that a change of the wall clock moves no wait.
MonotonicClock& systemClock();

}  // namespace handover
