// A monotonic clock that the tests drive.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/monotonic_clock.h"

namespace handover {

// A clock that moves only when the code under test sleeps or the test
// moves it (a probe that takes time, say).
class FakeClock : public MonotonicClock {
public:
    std::int64_t nowMilliseconds() override { return now; }
    void sleepUntil(std::int64_t time) override {
        EXPECT_GE(time, now) << "asked to sleep until a time already past";
        sleeps.push_back(time);
        if (time > now) now = time;
    }
    bool equalChance() override {
        ++choices;
        if (!chance) ADD_FAILURE() << "a pick between two ready timers at " << now;
        return chance.value_or(false);
    }

    std::int64_t now = 0;
    std::vector<std::int64_t> sleeps;
    // The pick's outcome; unset when no pick is expected.
    std::optional<bool> chance;
    int choices = 0;
};

}  // namespace handover
