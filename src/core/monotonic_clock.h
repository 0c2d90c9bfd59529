// The time source of the waits: a monotonic clock, injected so that the waits
// can be run on a clock the caller drives.
#pragma once

#include <cstdint>

namespace handover {

class MonotonicClock {
public:
    // Milliseconds since a fixed, arbitrary start. Never goes back and does
    // not follow changes of the wall clock.
    virtual std::int64_t nowMilliseconds() = 0;

    // Blocks until nowMilliseconds() has reached `time`; returns at once when
    // it already has.
    virtual void sleepUntil(std::int64_t time) = 0;

    // True or false, each with one chance in two: the pick between two timers
    // that are ready at the same moment.
    virtual bool equalChance() = 0;

protected:
    // Not owned through this interface.
    ~MonotonicClock() = default;
};

}  // namespace handover
