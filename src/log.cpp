/*
 * Takes each message of the run to standard output and the log file. logToFile first records the
 * message in the variables below, which the two getters expose for the result document, then
 * stamps and writes it. The switch that keeps lines off the file affects later messages only, so
 * it must be set before the first one.
 */
#include "log.h"

#include "core/control_characters.h"
#include "core/log_line.h"
#include "core/run_result.h"
#include "core/paths.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/system.h"

namespace handover {
namespace {

std::string lastMessage;
std::optional<std::string> firstError;
bool linesOffTheLogFile = false;

}  // namespace

std::string logFilePath() { return joinPath(temporaryDirectory(), "updater-log.txt"); }

// The option texts are tested here before update refuses empty ones, so an empty path can arrive
// and names no file.
bool namesTheLogFile(const std::string& path) { return !path.empty() && nameOneFile(path, logFilePath()); }

void keepLinesOffTheLogFile() { linesOffTheLogFile = true; }

// The reference follows the variable: the next logged message changes what it shows, so copy it to
// keep it.
const std::string& lastLoggedMessage() { return lastMessage; }

const std::optional<std::string>& firstLoggedError() { return firstError; }

void logToFile(std::string_view message) {
    lastMessage = escapeControlCharacters(message);
    if (!firstError && isErrorLine(lastMessage)) firstError = lastMessage;
    // Worked out anew at each call: the log follows the temporary directory.
    if (linesOffTheLogFile) {
        writeStdout(logLine(localTimeNow(), message));
        return;
    }
    // The local hides the function of the same name, even in its own initializer, hence the
    // qualified call.
    const std::string logFilePath = handover::logFilePath();
    File file;
    if (auto error = openForAppend(logFilePath, file)) {
        // Written directly, since logging it through logToFile would meet the same failure again
        // and replace the last message.
        writeStdout("Error opening log file: " + error->text() + "\n");
        return;
    }
    const std::string line = logLine(localTimeNow(), message);
    writeStdout(line);
    if (auto error = writeOnce(file, line, logFilePath)) {
        writeStdout("Error writing to log file: " + error->text() + "\n");
    }
}

void logFilled(const char* text, const std::string& value) {
    std::string message = text;
    message += value;
    logToFile(message);
}

}  // namespace handover
