// The pauses a retry schedule gives, for the unit tests and the fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/retry.h"

namespace handover {

// The pauses, up to 200 of them: a 64-bit budget allows 64 doublings, so a
// schedule that does not end shows as 200 pauses.
inline std::vector<std::int64_t> pausesOf(Backoff backoff) {
    std::vector<std::int64_t> pauses;
    while (pauses.size() < 200) {
        const std::optional<std::int64_t> pause = backoff.nextPause();
        if (!pause) break;
        pauses.push_back(*pause);
    }
    return pauses;
}

}  // namespace handover
