// A periodic tick delivered into a queue of one slot.
#pragma once

#include <cstdint>

namespace handover {

// Ticks fall on the grid start + k * period (k = 1, 2, ...). A tick that finds
// the slot full is dropped, so a reader that comes back late finds at most one
// tick waiting, and the missed grid points are skipped, never made up. The
// ticker is looked at, not run: `catchUp(now)` delivers every grid point up to
// `now` before the slot is read.
class Ticker {
public:
    Ticker(std::int64_t start, std::int64_t period) : period_(period), nextTick_(start + period) {}

    void catchUp(std::int64_t now) {
        if (now < nextTick_) return;
        // The first grid point passed fills the slot (or is dropped when it is
        // full already); the others passed since are dropped too.
        tickWaiting_ = true;
        nextTick_ += ((now - nextTick_) / period_ + 1) * period_;
    }

    bool tickWaiting() const { return tickWaiting_; }
    void takeTick() { tickWaiting_ = false; }

    // The grid point the next tick falls on.
    std::int64_t nextTick() const { return nextTick_; }

private:
    std::int64_t period_;
    std::int64_t nextTick_;
    bool tickWaiting_ = false;
};

}  // namespace handover
