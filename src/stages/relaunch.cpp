/*
 * Searches for the application with the PATH and PATHEXT the child would get, then starts the file
 * found. The one-argument findApplicationFile() makes the same search without starting anything,
 * so a stage that asks earlier learns what the relaunch would pick while files and environment
 * stay the same. Failures are logged and give an empty result.
 */
#include "stages/relaunch.h"

#include "core/decimal.h"
#include "core/env_block.h"
#include "core/exe_lookup.h"
#include "core/quoting.h"
#include "log.h"
#include "platform/process_start.h"

namespace handover {
namespace {

LookupEnvironment lookupEnvironment(const std::vector<std::string>& environment) {
    LookupEnvironment lookup;
    lookup.path = findVariable(environment, "PATH");
    lookup.pathExt = findVariable(environment, "PATHEXT");
    // Only the variable's presence counts, not its value.
    lookup.noDefaultCurrentDirectory = findVariable(environment, "NoDefaultCurrentDirectoryInExePath").has_value();
    return lookup;
}

// "exec: "<name>": <cause>".
OsError lookupError(const std::string& name, LookupCause cause) {
    OsError error;
    error.operation = "exec:";
    error.path = quoteForMessage(name);
    error.fixedMessage = causeText(cause);
    return error;
}

ExecutableLookup findApplicationFile(const std::string& appPath, const std::vector<std::string>& environment) {
    return findExecutable(appPath, lookupEnvironment(environment), SystemFileProbe());
}

// The child gets this process's environment; the lookup reads the same one.
std::vector<std::string> applicationEnvironment() { return childEnvironment(environmentEntries(), windowsDirectory()); }

}  // namespace

ExecutableLookup findApplicationFile(const std::string& appPath) {
    return findApplicationFile(appPath, applicationEnvironment());
}

std::optional<std::int64_t> relaunchApplication(const UpdateRequest& request) {
    if (!request.relaunch) {
        logToFile("Application not relaunched: --relaunch never");
        return std::nullopt;
    }
    logToFile("Relaunching application: " + request.appPath);

    // Built once for both the search and the start, so the child runs with the very PATH its file
    // was found by.
    const std::vector<std::string> environment = applicationEnvironment();
    const ExecutableLookup lookup = findApplicationFile(request.appPath, environment);
    if (lookup.cause != LookupCause::found) {
        logToFile("Error relaunching application: " + lookupError(request.appPath, lookup.cause).text());
        return std::nullopt;
    }

    std::int64_t pid = 0;
    // The file found is what starts, while the command line keeps the path as requested: for MyApp
    // found as MyApp.exe, the child still sees MyApp. The pid is read only after a start without
    // error.
    if (std::optional<OsError> error = startProcess(lookup.file, quoteArgument(request.appPath), environment, pid)) {
        logToFile("Error relaunching application: " + error->text());
        return std::nullopt;
    }
    logToFile("Application relaunched with new PID: " + decimal(pid) + ". Updater will now exit.");
    return pid;
}

}  // namespace handover
