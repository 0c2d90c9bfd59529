#include <windows.h>

#include "platform/clock.h"

namespace handover {
namespace {

std::int64_t performanceCounter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

class WindowsClock final : public MonotonicClock {
public:
    std::int64_t nowMilliseconds() override {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const std::int64_t counter = performanceCounter();
        // Split so that the product cannot overflow however long the system runs.
        return counter / frequency.QuadPart * 1000 + counter % frequency.QuadPart * 1000 / frequency.QuadPart;
    }

    void sleepUntil(std::int64_t time) override {
        // Sleep may wake a little early by this clock's reckoning: sleep again
        // for what is left.
        for (std::int64_t now = nowMilliseconds(); now < time; now = nowMilliseconds()) {
            Sleep(static_cast<DWORD>(time - now));
        }
    }

    bool equalChance() override {
        // One bit of a mixed counter reading (SplitMix64's finaliser): the
        // counter's low bits vary from call to call, the mix spreads them.
        std::uint64_t bits = static_cast<std::uint64_t>(performanceCounter()) + 0x9E3779B97F4A7C15ULL;
        bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ULL;
        bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBULL;
        bits ^= bits >> 31;
        return (bits & 1) != 0;
    }
};

// Stateless, and built before any code runs: nothing to guard or tear down.
WindowsClock windowsClock;

}  // namespace

MonotonicClock& systemClock() { return windowsClock; }

}  // namespace handover
