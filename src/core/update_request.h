// What every stage of the update receives.
#pragma once

#include <cstdint>
#include <string>

namespace handover {

// The validated arguments, built once by the driver and read-only afterwards.
// The paths are kept exactly as passed: not made absolute, cleaned or tested.
struct UpdateRequest {
    std::string newAsarPath;
    std::string oldAsarPath;
    std::string appPath;
    std::int64_t pid = 0;
    // False for --relaunch never: the app stays closed after the swap.
    bool relaunch = true;
    // The new app.asar.unpacked folder, put in place of <old>.unpacked
    // together with the archive; empty: the archive alone is replaced.
    std::string newUnpackedPath;
};

}  // namespace handover
