#include "core/exit_wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ticker.h"
#include "fake_clock.h"

namespace handover {
namespace {

// A process that exits at `exitAt`; the probe sees the state at its start and
// takes `probeDuration(start)` milliseconds.
class FakeProcess : public ExitWaitHost {
public:
    FakeProcess(FakeClock& clock, std::int64_t exitAt) : clock_(clock), exitAt_(exitAt) {}

    bool isRunning() override {
        const std::int64_t start = clock_.now;
        probes.push_back(start);
        clock_.now += probeDuration ? probeDuration(start) : 0;
        return start < exitAt_;
    }
    void log(std::string_view message) override { messages.emplace_back(clock_.now, std::string(message)); }

    std::int64_t (*probeDuration)(std::int64_t start) = nullptr;
    std::vector<std::int64_t> probes;
    std::vector<std::pair<std::int64_t, std::string>> messages;

private:
    FakeClock& clock_;
    std::int64_t exitAt_;
};

constexpr std::int64_t never = INT64_MAX;
const std::string waiting = "Waiting for main process (PID: 4242) to exit...";
const std::string exited = "Main process has exited.";
const std::string timedOut = "Error: Timed out waiting for main process to exit.";

std::vector<std::int64_t> grid(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> points;
    for (std::int64_t t = from; t <= to; t += 500) points.push_back(t);
    return points;
}

TEST(ExitWait, ProcessThatNeverExitsIsProbedSixtyOneTimesThenTimesOutAtThirtySeconds) {
    FakeClock clock;
    clock.now = 7000;  // the clock's zero is arbitrary
    FakeProcess process(clock, never);
    EXPECT_FALSE(waitForExit(4242, clock, process));

    // On the grid, and once more when the deadline fires.
    std::vector<std::int64_t> expected;
    for (std::int64_t t : grid(0, 30000)) expected.push_back(7000 + t);
    EXPECT_EQ(process.probes, expected);
    EXPECT_EQ(process.messages,
              (std::vector<std::pair<std::int64_t, std::string>>{{7000, waiting}, {37000, timedOut}}));
    // The deadline and the sixtieth tick fall on the same instant; the
    // deadline, started first, fires first, and nothing is left to chance.
    EXPECT_EQ(clock.choices, 0);
    EXPECT_EQ(clock.now, 37000);
}

struct ExitCase {
    std::int64_t exitAt;
    std::int64_t noticedAt;
};

class ExitNoticed : public ::testing::TestWithParam<ExitCase> {};

// The exit is seen at the first probe after it, the probes falling at once and
// on each tick; then the settle pause, and nothing after it.
TEST_P(ExitNoticed, AtTheFirstTickAfterTheExitThenPausesOneSecond) {
    FakeClock clock;
    FakeProcess process(clock, GetParam().exitAt);
    EXPECT_TRUE(waitForExit(4242, clock, process));

    EXPECT_EQ(process.probes, grid(0, GetParam().noticedAt));
    EXPECT_EQ(process.messages, (std::vector<std::pair<std::int64_t, std::string>>{
                                    {0, waiting}, {GetParam().noticedAt, exited}}));
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.back(), GetParam().noticedAt + 1000);
    EXPECT_EQ(clock.now, GetParam().noticedAt + 1000);
}

INSTANTIATE_TEST_SUITE_P(Times, ExitNoticed,
                         ::testing::Values(ExitCase{0, 0},            // already gone: no wait at all
                                           ExitCase{1, 500},          //
                                           ExitCase{2000, 2000},      // exits right on a tick
                                           ExitCase{2001, 2500},      //
                                           ExitCase{2499, 2500},      //
                                           ExitCase{29500, 29500},    // the last probe before the deadline
                                           ExitCase{29740, 30000},    // gone in the deadline's last instant
                                           ExitCase{29999, 30000}));  //

TEST(ExitWait, ShowsThePidAsSignedDecimal) {
    FakeClock clock;
    FakeProcess process(clock, 0);
    waitForExit(-1, clock, process);
    ASSERT_FALSE(process.messages.empty());
    EXPECT_EQ(process.messages[0].second, "Waiting for main process (PID: -1) to exit...");
}

// A probe that takes 1.2 s lets the ticks at 0.5 s and 1 s pass: one waits and
// is taken at once, the other is dropped, and the probes go back to the grid.
TEST(ExitWait, SlowProbeDropsTicksAndKeepsTheGrid) {
    FakeClock clock;
    FakeProcess process(clock, never);
    process.probeDuration = [](std::int64_t start) -> std::int64_t { return start == 0 ? 1200 : 0; };
    EXPECT_FALSE(waitForExit(4242, clock, process));

    std::vector<std::int64_t> expected{0, 1200};
    for (std::int64_t t : grid(1500, 30000)) expected.push_back(t);
    EXPECT_EQ(process.probes, expected);
    EXPECT_EQ(process.messages.back(), (std::pair<std::int64_t, std::string>{30000, timedOut}));
}

// Every probe slower than a tick: each finds a tick waiting and the next one
// starts at once, and the deadline still ends the wait at 30 s.
TEST(ExitWait, ProbesSlowerThanATickRunBackToBackUntilTheDeadline) {
    FakeClock clock;
    clock.chance = false;
    FakeProcess process(clock, never);
    process.probeDuration = [](std::int64_t) -> std::int64_t { return 700; };
    EXPECT_FALSE(waitForExit(4242, clock, process));

    std::vector<std::int64_t> expected;
    for (std::int64_t t = 0; t < 30000; t += 700) expected.push_back(t);
    // The probe that started at 29.4 s ends at 30.1 s, with the tick of 30 s
    // waiting beside the deadline; the deadline taken, one more probe.
    expected.push_back(30100);
    EXPECT_EQ(process.probes, expected);
    EXPECT_EQ(clock.choices, 1);
    EXPECT_EQ(process.messages.back(), (std::pair<std::int64_t, std::string>{30800, timedOut}));
}

struct DeadlineCase {
    bool tickTaken;          // the pick's outcome
    std::int64_t exitAt;     // when the process exits
    bool result;
    std::vector<std::int64_t> lastProbes;
    std::pair<std::int64_t, std::string> lastMessage;
    std::int64_t end;
};

class ProbeRunningAtDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// The probe at 29.5 s takes 0.8 s. When it returns, the tick of 30 s and the
// deadline are both ready, and either may be taken; a taken tick means one
// more probe.
TEST_P(ProbeRunningAtDeadline, TickAndDeadlineAreTakenByChance) {
    const DeadlineCase& c = GetParam();
    FakeClock clock;
    clock.chance = c.tickTaken;
    FakeProcess process(clock, c.exitAt);
    process.probeDuration = [](std::int64_t start) -> std::int64_t { return start == 29500 ? 800 : 0; };
    EXPECT_EQ(waitForExit(4242, clock, process), c.result);

    EXPECT_EQ(clock.choices, 1);
    ASSERT_GE(process.probes.size(), c.lastProbes.size());
    EXPECT_EQ(std::vector<std::int64_t>(process.probes.end() - c.lastProbes.size(), process.probes.end()),
              c.lastProbes);
    EXPECT_EQ(process.messages.back(), c.lastMessage);
    EXPECT_EQ(clock.now, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Picks, ProbeRunningAtDeadline,
    ::testing::Values(
        // the deadline: one more probe sees the process gone
        DeadlineCase{false, 29800, true, {29500, 30300}, {30300, exited}, 31300},
        // the deadline: one more probe, still running, and the wait ends
        DeadlineCase{false, never, false, {29500, 30300}, {30300, timedOut}, 30300},
        // the tick: one more probe sees the process gone
        DeadlineCase{true, 29800, true, {29500, 30300}, {30300, exited}, 31300},
        // the tick: one more probe, still running, and the deadline ends it
        // without another (that probe started at the deadline)
        DeadlineCase{true, never, false, {29000, 29500, 30300}, {30300, timedOut}, 30300}));

TEST(Ticker, OneSlotDropsTicksNobodyTook) {
    Ticker ticker(100, 500);
    EXPECT_EQ(ticker.nextTick(), 600);
    ticker.catchUp(599);
    EXPECT_FALSE(ticker.tickWaiting());
    ticker.catchUp(600);
    EXPECT_TRUE(ticker.tickWaiting());
    // The ticks of 1.1 s and 1.6 s find the slot full.
    ticker.catchUp(1700);
    EXPECT_TRUE(ticker.tickWaiting());
    EXPECT_EQ(ticker.nextTick(), 2100);
    ticker.takeTick();
    EXPECT_FALSE(ticker.tickWaiting());
    ticker.catchUp(2099);
    EXPECT_FALSE(ticker.tickWaiting());
    ticker.catchUp(2100);
    EXPECT_TRUE(ticker.tickWaiting());
    EXPECT_EQ(ticker.nextTick(), 2600);
}

}  // namespace
}  // namespace handover
