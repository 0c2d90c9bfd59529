// handover: finishes an Electron app's self-update. The app starts it with the
// paths of the new and the old app.asar, its own executable and its process id,
// and quits; handover waits for that process to go, puts the new archive in
// place of the old one, starts the app again and logs every step. Optionally
// it checks the new archive against its SHA-512 first, starts the app again
// when the update fails (or leaves it closed even after a good swap), and
// writes how the run ended to a JSON file.
#include <optional>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/pid.h"
#include "core/run_result.h"
#include "core/sha512_hex.h"
#include "core/update_request.h"
#include "log.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/update_lock.h"
#include "stages/archive_replace.h"
#include "stages/exit_wait.h"
#include "stages/new_archive_check.h"
#include "stages/new_folder_check.h"
#include "stages/old_folder_check.h"
#include "stages/path_checks.h"
#include "stages/relaunch.h"

namespace handover {
namespace {

constexpr int exitOptionsError = 2;

// How the run ended, for the result document.
struct RunEnd {
    RunOutcome outcome = RunOutcome::refused;
    std::optional<std::int64_t> relaunchedPid;
    // False when no document may be written: another run holds the lock (and
    // writes it), or the result path names a file of the update.
    bool writesResult = true;
};

// The run from the checks of the option texts to its end. Every way out has
// logged why. The lock, taken here once the options are read, is held by the
// caller until the result is written.
RunEnd update(const OptionTexts& texts, std::optional<UpdateLock>& lock) {
    if (texts.newAsar.empty() || texts.oldAsar.empty() || texts.appPath.empty() || texts.pidStr.empty()) {
        logToFile("Error: All arguments are required.");
        return {};
    }
    const std::optional<std::int64_t> pid = parsePid(texts.pidStr);
    if (!pid) {
        logToFile("Error: Invalid PID provided: " + texts.pidStr);
        return {};
    }
    std::optional<Sha512Digest> sha512;
    if (!texts.sha512.empty()) {
        sha512 = parseSha512Hex(texts.sha512);
        if (!sha512) {
            logToFile("Error: Invalid SHA-512 provided: " + texts.sha512);
            return {};
        }
    }
    if (!texts.onFailure.empty() && texts.onFailure != "relaunch") {
        logToFile("Error: Invalid on-failure value: " + texts.onFailure);
        return {};
    }
    const bool relaunchOnFailure = !texts.onFailure.empty();
    if (!texts.relaunch.empty() && texts.relaunch != "always" && texts.relaunch != "never") {
        logToFile("Error: Invalid relaunch value: " + texts.relaunch);
        return {};
    }
    const bool relaunch = texts.relaunch != "never";
    if (relaunchOnFailure && !relaunch) {
        logToFile("Error: --on-failure relaunch needs --relaunch always");
        return {};
    }
    const UpdateRequest request{texts.newAsar, texts.oldAsar, texts.appPath, *pid, relaunch, texts.newUnpacked};

    // Taken before anything is opened or waited for, so that a second run
    // started for the same archive (a double click) changes, starts and
    // writes nothing: the run holding the lock does all three.
    lock.emplace(request.oldAsarPath);
    if (lock->heldElsewhere()) {
        logToFile("Error: Another update of this archive is in progress.");
        return {RunOutcome::refused, std::nullopt, false};
    }
    switch (checkOwnPaths(request, texts.result)) {
    case PathCheck::passed:
        break;
    case PathCheck::refused:
        // Nothing is sorted out before the wait: a cut-off update it finds
        // is left for the next run, which is no refusal of this update.
        if (cutOffUpdateLeft(request.oldAsarPath)) return {RunOutcome::failed, std::nullopt};
        return {};
    case PathCheck::resultRefused:
        return {RunOutcome::refused, std::nullopt, false};
    }

    // Opened and held before the wait, and hashed while the app quits; the
    // new unpacked folder is checked then too, the old one once the app is
    // gone.
    NewArchiveCheck newArchive(request.newAsarPath, sha512);
    NewFolderCheck newFolder(request, newArchive);
    OldFolderCheck oldFolder(request, newFolder);
    if (!waitForMainProcessExit(request, oldFolder)) return {RunOutcome::timedOut, std::nullopt};
    RunEnd end;
    switch (replaceAsarFile(request, newArchive, {newFolder, oldFolder})) {
    case Replacement::replaced:
        end.relaunchedPid = relaunchApplication(request);
        end.outcome = end.relaunchedPid || !request.relaunch ? RunOutcome::updated : RunOutcome::relaunchFailed;
        return end;
    // With no whole archive at the old path the app cannot start.
    case Replacement::restoreFailed:
        return {RunOutcome::restoreFailed, std::nullopt};
    // What a cut-off run left still stands: the app is not started on a
    // pair that may not match.
    case Replacement::unfinished:
        return {RunOutcome::failed, std::nullopt};
    case Replacement::refused:
        end.outcome = RunOutcome::refused;
        break;
    case Replacement::failed:
        end.outcome = RunOutcome::failed;
        break;
    }
    // The app has gone and its old archive stands as it was: it may come
    // back, unless the old path names nothing it could start on.
    if (relaunchOnFailure && fileStatus(request.oldAsarPath)) end.relaunchedPid = relaunchApplication(request);
    return end;
}

// The result document, written where the result option says; a failure is
// logged and changes nothing else.
void writeResult(const std::string& resultPath, const RunEnd& end) {
    RunResult result;
    result.outcome = end.outcome;
    result.message = lastLoggedMessage();
    result.error = firstLoggedError();
    result.relaunchedPid = end.relaunchedPid;
    result.time = utcTimeNow();
    result.logPath = logFilePath();
    if (std::optional<OsError> error = writeFileReplacing(resultPath, resultDocument(result))) {
        logToFile("Failed to write result file: " + error->text());
    }
}

int run(const std::vector<std::string>& words) {
    const std::string programName = words.empty() ? std::string() : words[0];
    const std::vector<std::string> optionWords(words.empty() ? words.end() : words.begin() + 1, words.end());
    const OptionsOutcome options = readOptions(optionWords);
    switch (options.kind) {
    case OptionsOutcome::Kind::help:
        writeStderr(usageText(programName));
        return 0;
    case OptionsOutcome::Kind::error:
        writeStderr(options.error + "\n");
        writeStderr(usageText(programName));
        return exitOptionsError;
    case OptionsOutcome::Kind::ok:
        break;
    }

    const OptionTexts& texts = options.texts;
    if (namesTheLogFile(texts.oldAsar) || namesTheLogFile(texts.newAsar)) keepLinesOffTheLogFile();
    logToFile("Updater started.");
    std::string args = "Args: --new-asar=" + texts.newAsar + " --old-asar=" + texts.oldAsar +
                       " --app-path=" + texts.appPath + " --pid=" + texts.pidStr;
    if (!texts.sha512.empty()) args += " --sha512=" + texts.sha512;
    if (!texts.result.empty()) args += " --result=" + texts.result;
    if (!texts.onFailure.empty()) args += " --on-failure=" + texts.onFailure;
    if (!texts.relaunch.empty()) args += " --relaunch=" + texts.relaunch;
    if (!texts.newUnpacked.empty()) args += " --new-unpacked=" + texts.newUnpacked;
    logToFile(args);
    std::optional<UpdateLock> lock;
    const RunEnd end = update(texts, lock);
    if (!texts.result.empty() && end.writesResult) writeResult(texts.result, end);
    // What was kept of the old ones goes last, the app back and the result
    // written: it may take long, and nothing waits for it.
    if (end.outcome == RunOutcome::updated || end.outcome == RunOutcome::relaunchFailed) {
        finishReplacement(UpdateRequest{texts.newAsar, texts.oldAsar, texts.appPath, 0, true, texts.newUnpacked});
    }
    return 0;
}

}  // namespace
}  // namespace handover

int main() {
    handover::disableErrorDialogs();
    return handover::run(handover::commandLineWords());
}
