// The result document: how a run ended, as JSON, for the app's next start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_line.h"

namespace handover {

enum class RunOutcome {
    // The new archive is in place and the app was started again (or, with
    // --relaunch never, left closed as asked).
    updated,
    // The new archive is in place; the app could not be started.
    relaunchFailed,
    // The old archive is in place: the swap was tried and undone.
    failed,
    // The old archive could not be put back: the old path names no whole archive.
    restoreFailed,
    // Refused before anything changed.
    refused,
    // The app did not exit in time: nothing was touched.
    timedOut,
};

// Whether a logged message reports an error: it begins "Error" or "Failed to".
bool isErrorLine(std::string_view message);

// "updated", "relaunch-failed", "failed", "restore-failed", "refused" or "timed-out".
const char* outcomeName(RunOutcome outcome);

struct RunResult {
    RunOutcome outcome = RunOutcome::refused;
    std::string message;  // the last message logged, as the log holds it
    // The first error line logged (isErrorLine), as the log holds it: after a
    // relaunch the last message says only that, and this keeps the reason.
    std::optional<std::string> error;
    std::optional<std::int64_t> relaunchedPid;
    std::string time;     // RFC 3339, from formatUtcTime
    std::string logPath;
};

// The text as one JSON string, quotes included. The text is WTF-8: well-formed
// UTF-8 is kept as it is; '"', '\' and control characters are escaped; an
// unpaired surrogate (its three-byte form) becomes a \uXXXX escape, and any
// byte that is not well-formed becomes U+FFFD, so that the result is valid
// JSON for any bytes at all.
std::string jsonString(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ": a UTC time with milliseconds, in RFC 3339.
std::string formatUtcTime(const CivilTime& utc, int millisecond);

// {"outcome":...,"message":...,"error":...,"relaunchedPid":...,"time":...,
// "log":...} and a line feed; "error" is null when the run logged none.
std::string resultDocument(const RunResult& result);

}  // namespace handover
