// Waiting, with a deadline, for a process to exit.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/monotonic_clock.h"

namespace handover {

// What the wait acts on besides time: the liveness probe of the process it
// waits for, and the log.
class ExitWaitHost {
public:
    virtual bool isRunning() = 0;
    virtual void log(std::string_view message) = 0;

protected:
    // Not owned through this interface.
    ~ExitWaitHost() = default;
};

constexpr std::int64_t exitWaitTimeoutMilliseconds = 30000;
constexpr std::int64_t exitWaitTickMilliseconds = 500;
constexpr std::int64_t exitSettleMilliseconds = 1000;

// Logs that it waits for `pid`, then probes at once and on every tick until
// the probe says the process is gone or the deadline passes; at the deadline
// it probes once more, unless the last probe started at or after it. Gone:
// logs so, pauses for the settle time and returns true. Deadline: logs the
// time-out and returns false.
bool waitForExit(std::int64_t pid, MonotonicClock& clock, ExitWaitHost& host);

}  // namespace handover
