// A whole update through the real handover.exe: the app is running, the new
// archive waits on another volume, the app quits, the archive is replaced by a
// copy (the move across volumes fails) and the app comes back.
#include "harness.h"
#include "sample_record.h"

namespace e2e {
namespace {

using testsupport::utf8;

class WholeUpdate : public HandoverRun {
protected:
    void SetUp() override {
        HandoverRun::SetUp();
        // /dev/shm is another file system than the work directory's, so the
        // move from there fails and the copy takes over, as it does for an
        // archive downloaded to another drive.
        shmDirectory_ = otherVolumeDirectory();
        if (!testsupport::isDirectory(shmDirectory_)) GTEST_SKIP() << "no /dev/shm here";
    }

    // Starts sample_app.exe at `app` as the running app, which stays up for
    // `lingerMilliseconds` after writing its record to `recordPath`; returns
    // its process id once the record is there.
    DWORD startRunningApp(const std::wstring& app, const std::wstring& recordPath, DWORD lingerMilliseconds) {
        SetEnvironmentVariableW(L"HANDOVER_SAMPLE_RECORD", recordPath.c_str());
        SetEnvironmentVariableW(L"HANDOVER_SAMPLE_LINGER_MS", std::to_wstring(lingerMilliseconds).c_str());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // no standard handles: its output goes nowhere
        PROCESS_INFORMATION process = {};
        std::wstring commandLine = quoted(app);
        BOOL started = CreateProcessW(app.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                      &startup, &process);
        SetEnvironmentVariableW(L"HANDOVER_SAMPLE_RECORD", nullptr);
        SetEnvironmentVariableW(L"HANDOVER_SAMPLE_LINGER_MS", nullptr);
        if (!started) return 0;
        // No handle is kept: the updater must see the process go by itself.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        testsupport::waitForRecord(recordPath);
        return process.dwProcessId;
    }

    std::wstring shmDirectory_;
};

TEST_F(WholeUpdate, TheAppQuitsTheArchiveIsCopiedIntoPlaceAndTheAppComesBack) {
    const std::wstring appDirectory = workDirectory() + L"\\My App";
    const std::wstring app = appDirectory + L"\\My App.exe";
    const std::wstring oldAsar = appDirectory + L"\\resources\\app.asar";
    const std::wstring newAsar = shmDirectory_ + L"\\app-2.0.asar";
    testsupport::makeFreshDirectory(appDirectory + L"\\resources");
    ASSERT_TRUE(testsupport::copySampleApp(app));
    testsupport::writeFileBytes(oldAsar, "old archive, version 1");
    std::string newBytes;
    for (int i = 0; i < 100000; ++i) newBytes += static_cast<char>((i * 7919) % 251);
    testsupport::writeFileBytes(newAsar, newBytes);

    const DWORD appPid = startRunningApp(app, workDirectory() + L"\\first-record.txt", 2000);
    ASSERT_NE(appPid, 0u);
    const std::wstring recordPath = workDirectory() + L"\\record.txt";

    Launch options;
    options.arguments = L"--new-asar " + quoted(newAsar) + L" --old-asar " + quoted(oldAsar) + L" --app-path " +
                        quoted(app) + L" --pid " + std::to_wstring(appPid);
    options.environment = {{L"HANDOVER_SAMPLE_RECORD", recordPath}};
    Outcome outcome = launch(options);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, logText());

    const std::string pid = std::to_string(appPid);
    const std::string renameError = "Error moving new asar file: rename " + utf8(newAsar) + " " + utf8(oldAsar) + ": ";
    const std::string relaunched = "Application relaunched with new PID: ";
    std::vector<std::string> messages = logMessages();
    ASSERT_EQ(messages.size(), 13u) << logText();
    const std::vector<std::string> expected = {
        "Updater started.",
        "Args: --new-asar=" + utf8(newAsar) + " --old-asar=" + utf8(oldAsar) + " --app-path=" + utf8(app) +
            " --pid=" + pid,
        "Waiting for main process (PID: " + pid + ") to exit...",
        "Main process has exited.",
        "Replacing old asar file: " + utf8(oldAsar),
        "Old asar file removed successfully.",
        "Moving new asar file from " + utf8(newAsar) + " to " + utf8(oldAsar),
        renameError,
        "Trying to copy and delete as a fallback.",
        "Copy successful. Removing original new asar file.",
        "Asar file replaced successfully.",
        "Relaunching application: " + utf8(app),
        relaunched,
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        // The rename error ends in the system's message, and the last line
        // goes on with the new process id: those two are checked by their start.
        if (i == 7 || i == 12) {
            EXPECT_EQ(messages[i].rfind(expected[i], 0), 0u) << messages[i];
            EXPECT_GT(messages[i].size(), expected[i].size()) << messages[i];
        } else {
            EXPECT_EQ(messages[i], expected[i]);
        }
    }
    const std::string suffix = ". Updater will now exit.";
    ASSERT_GT(messages[12].size(), relaunched.size() + suffix.size());
    EXPECT_EQ(messages[12].substr(messages[12].size() - suffix.size()), suffix);
    const std::string newPid = messages[12].substr(relaunched.size(), messages[12].size() - relaunched.size() - suffix.size());

    // The new archive's bytes stand at the old path, and the new file is gone.
    EXPECT_TRUE(testsupport::readFileBytes(oldAsar) == newBytes) << "the old path holds other bytes";
    EXPECT_FALSE(testsupport::pathExists(newAsar));

    // The app came back: a new process, started as the app was.
    testsupport::SampleRecord record = testsupport::waitForRecord(recordPath);
    ASSERT_FALSE(record.empty()) << "the relaunched app wrote no record";
    EXPECT_EQ(record["pid"], newPid);
    EXPECT_NE(record["pid"], pid);
    EXPECT_EQ(record["commandLine"], "\"" + utf8(app) + "\"");
    EXPECT_EQ(record["image"], utf8(app));
}

}  // namespace
}  // namespace e2e
