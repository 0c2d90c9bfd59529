#include "core/exit_wait.h"

#include <string>

#include "core/decimal.h"
#include "core/ticker.h"

namespace handover {

bool waitForExit(std::int64_t pid, MonotonicClock& clock, ExitWaitHost& host) {
    host.log("Waiting for main process (PID: " + decimal(pid) + ") to exit...");

    // The deadline counts from here, before the ticker starts, and not from
    // the last probe: however slow a probe is, the wait ends near 30 s.
    const std::int64_t deadline = clock.nowMilliseconds() + exitWaitTimeoutMilliseconds;
    Ticker ticker(clock.nowMilliseconds(), exitWaitTickMilliseconds);

    std::int64_t probedAt = clock.nowMilliseconds();
    while (host.isRunning()) {
        std::int64_t now = clock.nowMilliseconds();
        ticker.catchUp(now);
        bool deadlinePassed = now >= deadline;
        if (ticker.tickWaiting() && deadlinePassed) {
            // A probe ran past the deadline: the tick it left waiting and the
            // deadline are both there, and neither comes first.
            if (clock.equalChance()) {
                deadlinePassed = false;
            }
        } else if (!ticker.tickWaiting() && !deadlinePassed) {
            // Blocked until the first of the two fires. At the same instant the
            // deadline fires first: it was started before the ticker.
            if (deadline <= ticker.nextTick()) {
                clock.sleepUntil(deadline);
                deadlinePassed = true;
            } else {
                clock.sleepUntil(ticker.nextTick());
                ticker.catchUp(ticker.nextTick());
            }
        }
        if (deadlinePassed) {
            // The deadline fires between two ticks: a process gone since the
            // last probe, which started before it, has exited in time.
            if (probedAt < deadline && !host.isRunning()) break;
            host.log("Error: Timed out waiting for main process to exit.");
            return false;
        }
        ticker.takeTick();
        probedAt = clock.nowMilliseconds();
    }

    host.log("Main process has exited.");
    // Gives the system a moment to let go of the exited process's files.
    clock.sleepUntil(clock.nowMilliseconds() + exitSettleMilliseconds);
    return true;
}

}  // namespace handover
