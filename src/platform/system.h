// Facts about this process and its system that the driver and the log need.
#pragma once

#include <string>
#include <vector>

#include "core/log_line.h"

namespace handover {

// Turns off the system's error dialogs (critical errors, faults, files that
// cannot be opened) for this process and the processes it starts, and fault
// reporting's UI where the system has it.
void disableErrorDialogs();

// The command line as words (UTF-8). An empty command line is one word: the
// full path of the running executable.
std::vector<std::string> commandLineWords();

// The user's temporary directory as the system reports it, trimmed for
// joining; empty when the system cannot tell.
std::string temporaryDirectory();

// The local wall-clock time now. The time-zone settings are read once, at the
// first call; when they cannot be read the time is UTC.
CivilTime localTimeNow();

// The system's UTC time now, to the millisecond, in RFC 3339 form.
std::string utcTimeNow();

}  // namespace handover
