#include "core/idle_work.h"

#include <gtest/gtest.h>

#include "core/exit_wait.h"
#include "fake_clock.h"

namespace handover {
namespace {

// Work of `slices` slices that take `sliceMilliseconds` each on the clock.
class CountedWork : public IdleWork {
public:
    CountedWork(FakeClock& clock, int slices, std::int64_t sliceMilliseconds)
        : clock_(clock), left_(slices), sliceMilliseconds_(sliceMilliseconds) {}
    bool pending() override { return left_ > 0; }
    void doSlice() override {
        ASSERT_GT(left_, 0) << "a slice when none is left";
        --left_;
        clock_.now += sliceMilliseconds_;
        sliceTimes.push_back(clock_.now);
    }
    std::vector<std::int64_t> sliceTimes;

private:
    FakeClock& clock_;
    int left_;
    std::int64_t sliceMilliseconds_;
};

TEST(WorkingClock, SpendsTheSleepOnTheWorkThenSleepsTheRest) {
    FakeClock clock;
    CountedWork work(clock, 3, 10);
    WorkingClock working(clock, work);
    working.sleepUntil(100);
    EXPECT_EQ(work.sliceTimes, (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_EQ(clock.sleeps, (std::vector<std::int64_t>{100}));
    EXPECT_EQ(clock.now, 100);
}

TEST(WorkingClock, StopsWorkingOnceTheTimeHasComeAndGoesOnAtTheNextSleep) {
    FakeClock clock;
    CountedWork work(clock, 10, 30);
    WorkingClock working(clock, work);
    working.sleepUntil(50);
    // The slice that ran past 50 ends the sleep: no sleep of the clock's own.
    EXPECT_EQ(work.sliceTimes, (std::vector<std::int64_t>{30, 60}));
    EXPECT_TRUE(clock.sleeps.empty());
    working.sleepUntil(100);
    EXPECT_EQ(work.sliceTimes, (std::vector<std::int64_t>{30, 60, 90, 120}));
}

// A process that is gone at 700 ms: the wait probes at 0 and 500 (late by
// whatever the slice took), then at the first tick after the exit, and the
// settle pause is worked through; the work never delays a probe by more than
// one slice.
class GoneAt : public ExitWaitHost {
public:
    GoneAt(FakeClock& clock, std::int64_t exitAt) : clock_(clock), exitAt_(exitAt) {}
    bool isRunning() override {
        probes.push_back(clock_.now);
        return clock_.now < exitAt_;
    }
    void log(std::string_view) override {}
    std::vector<std::int64_t> probes;

private:
    FakeClock& clock_;
    std::int64_t exitAt_;
};

TEST(WorkingClock, TheExitWaitProbesOnItsGridAtMostOneSliceLate) {
    FakeClock clock;
    CountedWork work(clock, 1000, 7);
    WorkingClock working(clock, work);
    GoneAt process(clock, 700);
    EXPECT_TRUE(waitForExit(1, working, process));
    ASSERT_EQ(process.probes.size(), 3u);
    EXPECT_EQ(process.probes[0], 0);
    EXPECT_GE(process.probes[1], 500);
    EXPECT_LT(process.probes[1], 507);
    EXPECT_GE(process.probes[2], 1000);
    EXPECT_LT(process.probes[2], 1007);
    // The settle pause of 1 s was worked through too, and then no longer.
    EXPECT_GE(clock.now, process.probes[2] + 1000);
    EXPECT_LT(clock.now, process.probes[2] + 1007);
    EXPECT_GT(work.sliceTimes.size(), 250u);
}

}  // namespace
}  // namespace handover
