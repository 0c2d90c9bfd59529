/*
 * These tests check the waiting schedule and the retry loop that uses it. Backoff yields pauses
 * that double until their sum reaches a budget, and retryTransient repeats an attempt after such
 * pauses while its error counts as transient. A FakeClock supplies the time, so start times can be
 * compared exactly.
 */
#include "core/retry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "backoff_pauses.h"
#include "fake_clock.h"

namespace handover {
namespace {

// The first six pauses add up to 3150, so the seventh is cut from 3200 to the 1850 left of 5000.
TEST(Backoff, DoublesFromFiftyAndStopsAtFiveSecondsInAll) {
    EXPECT_EQ(pausesOf(Backoff()), (std::vector<std::int64_t>{50, 100, 200, 400, 800, 1600, 1850}));
}

// The last pause is whatever the budget still holds: with 1 and 10, the pauses 1, 2 and 4 use up 7
// and leave 3. A first pause above the budget is cut the same way, 8 within 7 giving 7.
TEST(Backoff, EveryScheduleEndsWithinItsBudgetWithPausesOfAtLeastOne) {
    using Pauses = std::vector<std::int64_t>;
    constexpr std::int64_t half = INT64_MAX / 2 + 1;  // 2^62: doubled, it overflows
    struct Case {
        std::int64_t firstPause;
        std::int64_t budget;
        Pauses pauses;
    } cases[] = {
        {1, 10, {1, 2, 4, 3}},
        {7, 7, {7}},
        {8, 7, {7}},
        // a first pause that cannot double within the budget
        {half, 1, {1}},
        {half, INT64_MAX, {half, INT64_MAX - half}},
        {INT64_MAX, INT64_MAX, {INT64_MAX}},
        // a first pause of 0 or less counts as 1
        {0, 3, {1, 2}},
        {-5, 4, {1, 2, 1}},
        {INT64_MIN, 1, {1}},
        // no budget, no pause
        {50, 0, {}},
        {50, -1, {}},
        {50, INT64_MIN, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pausesOf(Backoff(c.firstPause, c.budget)), c.pauses) << c.firstPause << " within " << c.budget;
    }
}

// An attempt that fails with the given codes in turn, then succeeds; each
// attempt's start time is noted.
struct Attempts {
    // A reference, so that each attempt sees the time moved on by the pauses between attempts.
    FakeClock& clock;
    std::vector<int> failures;
    std::vector<std::int64_t> startedAt;

    std::optional<int> operator()() {
        startedAt.push_back(clock.now);
        // The current attempt is already counted here: with two failures listed, the third call
        // finds 3 > 2 and succeeds.
        if (startedAt.size() > failures.size()) return std::nullopt;
        return failures[startedAt.size() - 1];
    }
};

// The rows rely on 32 alone being transient; 2 and 5 stand for lasting failures.
bool isBusy(int code) { return code == 32; }

TEST(RetryTransient, RetriesOnlyTransientFailuresWithinTheBudget) {
    struct Case {
        const char* name;
        std::vector<int> failures;
        std::optional<int> outcome;
        std::vector<std::int64_t> startedAt;
    } cases[] = {
        {"success at once", {}, std::nullopt, {0}},
        {"a lasting failure is not retried", {2}, 2, {0}},
        {"busy twice, then done", {32, 32}, std::nullopt, {0, 50, 150}},
        {"busy, then a lasting failure", {32, 5}, 5, {0, 50}},
        {"busy for good: the last error after 5 s",
         std::vector<int>(20, 32),
         32,
         {0, 50, 150, 350, 750, 1550, 3150, 5000}},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        Attempts attempts{clock, c.failures, {}};
        // The lambda refers to attempts rather than copying it, so the recorded start times are
        // still there to compare afterwards.
        const std::optional<int> outcome =
            retryTransient(clock, [&] { return attempts(); }, [](int code) { return isBusy(code); });
        // An empty outcome means success; otherwise it is the code of the last attempt, as in the
        // row that runs out of budget at 5000.
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(attempts.startedAt, c.startedAt) << c.name;
    }
}

}  // namespace
}  // namespace handover
