// The swap's file operations tried again within the retry budget.
#pragma once

#include <optional>

#include "core/retry.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace handover {

// A step that another process can refuse for a moment (the app's own
// helpers, a virus scanner): that process is waited out, silently.
template <typename Attempt>
std::optional<OsError> retriedWhileTransient(Attempt attempt) {
    return retryTransient(systemClock(), attempt, [](const OsError& error) { return mayPassSoon(error); });
}

// Putting an old one back is worth every try the budget allows, whatever
// the refusal: until it succeeds the old path is not whole.
template <typename Attempt>
std::optional<OsError> retriedWhatever(Attempt attempt) {
    return retryTransient(systemClock(), attempt, [](const OsError&) { return true; });
}

}  // namespace handover
