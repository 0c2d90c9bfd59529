// handover: finishes an Electron app's self-update. The app starts it with the
// paths of the new and the old app.asar, its own executable and its process id,
// and quits; handover waits for that process to go, puts the new archive in
// place of the old one, starts the app again and logs every step.
#include <string>
#include <vector>

#include "core/options.h"
#include "core/pid.h"
#include "core/update_request.h"
#include "log.h"
#include "platform/console.h"
#include "platform/system.h"
#include "stages/archive_replace.h"
#include "stages/exit_wait.h"
#include "stages/relaunch.h"

namespace handover {
namespace {

constexpr int exitOptionsError = 2;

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
    logToFile("Updater started.");
    logToFile("Args: --new-asar=" + texts.newAsar + " --old-asar=" + texts.oldAsar + " --app-path=" + texts.appPath +
              " --pid=" + texts.pidStr);
    if (texts.newAsar.empty() || texts.oldAsar.empty() || texts.appPath.empty() || texts.pidStr.empty()) {
        logToFile("Error: All arguments are required.");
        return 0;
    }
    const std::optional<std::int64_t> pid = parsePid(texts.pidStr);
    if (!pid) {
        logToFile("Error: Invalid PID provided: " + texts.pidStr);
        return 0;
    }
    const UpdateRequest request{texts.newAsar, texts.oldAsar, texts.appPath, *pid};
    if (!waitForMainProcessExit(request)) return 0;
    if (!replaceAsarFile(request)) return 0;
    relaunchApplication(request);
    return 0;
}

}  // namespace
}  // namespace handover

int main() {
    handover::disableErrorDialogs();
    return handover::run(handover::commandLineWords());
}
