// Work done in the time a wait would otherwise sleep through.
#pragma once

#include <cstdint>

#include "core/monotonic_clock.h"

namespace handover {

// Work cut into short slices, so that a wait that runs it between its probes
// comes back to them at most one slice late.
class IdleWork {
public:
    virtual bool pending() = 0;
    virtual void doSlice() = 0;

protected:
    // Not owned through this interface.
    ~IdleWork() = default;
};

// A clock whose sleeps are spent on the work, slice by slice, while there is
// any left; then it sleeps the rest as the clock it wraps does. Its time and
// its picks are that clock's own.
class WorkingClock final : public MonotonicClock {
public:
    WorkingClock(MonotonicClock& clock, IdleWork& work) : clock_(clock), work_(work) {}

    std::int64_t nowMilliseconds() override { return clock_.nowMilliseconds(); }

    void sleepUntil(std::int64_t time) override {
        while (work_.pending() && clock_.nowMilliseconds() < time) work_.doSlice();
        if (clock_.nowMilliseconds() < time) clock_.sleepUntil(time);
    }

    bool equalChance() override { return clock_.equalChance(); }

private:
    MonotonicClock& clock_;
    IdleWork& work_;
};

}  // namespace handover
