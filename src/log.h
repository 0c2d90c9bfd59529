// The update log: one channel for every message of the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace handover {

// Appends "<local time stamp>: <message>\n" to updater-log.txt in the
// temporary directory and echoes the same line on standard output, first. The
// file is opened and closed for each message, so that every line has reached
// the system before the run goes on and a run cut off loses nothing already
// logged. Never fails to its caller: a log that cannot be opened or written
// is reported on standard output and the run goes on.
void logToFile(std::string_view message);

// Logs one message made of a fixed text and a value.
void logFilled(const char* text, const std::string& value);

// The log file's path: updater-log.txt in the temporary directory, as the
// system reports it now.
std::string logFilePath();

// The first message of this run that reports an error (isErrorLine), as the
// log holds it; none before the first.
const std::optional<std::string>& firstLoggedError();

// Whether the path names the log file, by identity or final path.
bool namesTheLogFile(const std::string& path);

// From here on the lines go to standard output only: the log file is an
// archive of the update, which no line may be appended to.
void keepLinesOffTheLogFile();

// The last message logged in this run, as the log holds it (its control
// characters escaped), without its time stamp; empty before the first.
const std::string& lastLoggedMessage();

}  // namespace handover
