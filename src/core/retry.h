// A short, bounded retry of an operation that another process can refuse for
// a moment: right after an app quits, its helper processes and virus scanners
// often still hold its files open.
#pragma once

#include <cstdint>
#include <optional>

#include "core/monotonic_clock.h"

namespace handover {

constexpr std::int64_t retryFirstPauseMilliseconds = 50;
constexpr std::int64_t retryBudgetMilliseconds = 5000;

// The pauses between attempts: the first pause, doubling, the last one cut so
// that all of them together come to the budget and no more. Every pause is at
// least 1 ms (a first pause below that counts as 1), so the pauses always end;
// a budget of 0 or less gives none. Any pair of values is safe: a pause is
// never larger than the budget left, so doubling cannot overflow.
class Backoff {
public:
    Backoff(std::int64_t firstPause = retryFirstPauseMilliseconds, std::int64_t budget = retryBudgetMilliseconds)
        : nextPause_(firstPause < 1 ? 1 : firstPause), budgetLeft_(budget) {}

    // The pause before the next attempt; nothing once the budget is spent.
    std::optional<std::int64_t> nextPause() {
        if (budgetLeft_ <= 0) return std::nullopt;
        const std::int64_t pause = nextPause_ < budgetLeft_ ? nextPause_ : budgetLeft_;
        budgetLeft_ -= pause;
        nextPause_ = pause <= budgetLeft_ / 2 ? pause * 2 : budgetLeft_;
        return pause;
    }

private:
    std::int64_t nextPause_;
    std::int64_t budgetLeft_;
};

// Runs `attempt` (which returns an empty optional on success, else its error)
// until it succeeds, fails with an error that `isTransient` does not accept,
// or the backoff is spent; returns the last outcome. Sleeps on `clock` between
// attempts and says nothing about them.
template <typename Attempt, typename IsTransient>
auto retryTransient(MonotonicClock& clock, Attempt attempt, IsTransient isTransient) -> decltype(attempt()) {
    Backoff backoff;
    for (;;) {
        auto outcome = attempt();
        if (!outcome || !isTransient(*outcome)) return outcome;
        const std::optional<std::int64_t> pause = backoff.nextPause();
        if (!pause) return outcome;
        clock.sleepUntil(clock.nowMilliseconds() + *pause);
    }
}

}  // namespace handover
