// The retry schedule, for any first pause and budget: it ends; every pause is
// at least 1 ms; the pauses come to the budget exactly (none for a budget of
// 0 or less); the first is the first pause (1 when that is less, cut to the
// budget), and each one but the last is twice the one before. Input: the
// first pause and the budget, eight bytes each, little-endian; the default
// schedule is checked as well.
#include <cstring>
#include <vector>

#include "backoff_pauses.h"
#include "fuzz_support.h"

namespace {

std::string described(const std::vector<std::int64_t>& pauses) {
    std::string out;
    for (std::int64_t pause : pauses) out += std::to_string(pause) + " ";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    static const std::vector<std::int64_t> usual = pausesOf(Backoff());
    FUZZ_EXPECT(usual == (std::vector<std::int64_t>{50, 100, 200, 400, 800, 1600, 1850}), described(usual));

    std::int64_t firstPause = 0;
    std::int64_t budget = 0;
    std::memcpy(&firstPause, data, size < 8 ? size : 8);
    if (size > 8) std::memcpy(&budget, data + 8, size < 16 ? size - 8 : 8);
    const std::vector<std::int64_t> pauses = pausesOf(Backoff(firstPause, budget));
    const std::string context =
        "first pause " + std::to_string(firstPause) + ", budget " + std::to_string(budget) + ": " + described(pauses);

    FUZZ_EXPECT(pauses.size() < 200, context);
    if (budget <= 0) {
        FUZZ_EXPECT(pauses.empty(), context);
        return 0;
    }
    FUZZ_EXPECT(!pauses.empty(), context);
    std::int64_t left = budget;
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        FUZZ_EXPECT(pauses[i] >= 1 && pauses[i] <= left, context);
        left -= pauses[i];
        if (i > 0 && i + 1 < pauses.size()) FUZZ_EXPECT(pauses[i] / 2 == pauses[i - 1] && pauses[i] % 2 == 0, context);
    }
    FUZZ_EXPECT(left == 0, context);
    const std::int64_t first = firstPause < 1 ? 1 : firstPause;
    FUZZ_EXPECT(pauses[0] == (first < budget ? first : budget), context);
    return 0;
}
