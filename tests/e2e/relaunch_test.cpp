// The relaunch through the real handover.exe: which file is started, how, and
// what is logged. The process id names no process (its low 32 bits are not a
// multiple of 4), so the run reaches the relaunch without waiting, and the
// archives are real files in the test's directory, so the replacement before
// it succeeds. The checks start at the relaunch's own first line.
#include "harness.h"
#include "sample_record.h"

#include <algorithm>

namespace e2e {
namespace {

using testsupport::utf8;

constexpr const wchar_t* absentPid = L"4000000001";

class Relaunch : public HandoverRun {
protected:
    void SetUp() override {
        HandoverRun::SetUp();
        for (const wchar_t* directory : {L"\\app", L"\\app\\resources", L"\\cwd", L"\\bin", L"\\empty"}) {
            CreateDirectoryW((workDirectory() + directory).c_str(), nullptr);
        }
        writeArchives();
    }

    // A new archive and an old one, so that the replacement before the
    // relaunch has real files to work on.
    void writeArchives() {
        testsupport::writeFileBytes(newAsarPath(), "new archive");
        testsupport::writeFileBytes(workDirectory() + L"\\app\\resources\\app.asar", "old archive");
    }

    std::wstring newAsarPath() const { return workDirectory() + L"\\new.asar"; }
    std::wstring recordPath() const { return workDirectory() + L"\\record.txt"; }
    std::wstring path(const std::wstring& relative) const { return workDirectory() + L"\\" + relative; }

    // Runs the updater with the given --app-path word (quoted as needed by the
    // caller), in the work directory's "cwd" unless told otherwise.
    Outcome relaunch(const std::wstring& appPathWord, Launch options = Launch()) {
        options.arguments = L"--new-asar " + quoted(newAsarPath()) + L" --old-asar " +
                            quoted(workDirectory() + L"\\app\\resources\\app.asar") + L" --app-path " + appPathWord +
                            L" --pid " + absentPid;
        options.environment.emplace_back(L"HANDOVER_SAMPLE_RECORD", recordPath());
        if (options.currentDirectory.empty()) options.currentDirectory = path(L"cwd");
        Outcome outcome = launch(options);
        EXPECT_EQ(outcome.exitCode, 0u);
        EXPECT_EQ(outcome.err, "");
        // Standard output is the log's echo and nothing else: the app's own
        // output went to the null device.
        EXPECT_EQ(outcome.out, logText());
        return outcome;
    }

    // The log's messages from the relaunch's first line on.
    std::vector<std::string> relaunchMessages() const {
        std::vector<std::string> messages = logMessages();
        auto first = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
            return message.rfind("Relaunching application: ", 0) == 0;
        });
        return std::vector<std::string>(first, messages.end());
    }

    // The two lines of a good relaunch; returns the logged process id.
    std::string expectRelaunched(const std::string& appPath) {
        std::vector<std::string> messages = relaunchMessages();
        const std::string prefix = "Application relaunched with new PID: ";
        const std::string suffix = ". Updater will now exit.";
        EXPECT_EQ(messages.size(), 2u) << logText();
        if (messages.size() != 2) return std::string();
        EXPECT_EQ(messages[0], "Relaunching application: " + appPath);
        const std::string& last = messages[1];
        EXPECT_TRUE(last.rfind(prefix, 0) == 0 && last.size() > prefix.size() + suffix.size() &&
                    last.compare(last.size() - suffix.size(), suffix.size(), suffix) == 0)
            << last;
        return last.substr(prefix.size(), last.size() - prefix.size() - suffix.size());
    }

    void expectRelaunchError(const std::string& appPath, const std::string& error) {
        EXPECT_EQ(relaunchMessages(),
                  (std::vector<std::string>{"Relaunching application: " + appPath, "Error relaunching application: " + error}));
    }
};

TEST_F(Relaunch, StartsAnAbsoluteExePathWithTheUpdatersEnvironmentDirectoryAndNullStreams) {
    const std::wstring app = path(L"app\\sample.exe");
    ASSERT_TRUE(testsupport::copySampleApp(app));
    Launch options;
    options.environment = {{L"HANDOVER_SAMPLE_VARIABLES", L"HANDOVER_E2E_VALUE;SYSTEMROOT;HANDOVER_E2E_GONE"},
                           {L"HANDOVER_E2E_VALUE", L"\u00e9t\u00e9=summer"},
                           {L"HANDOVER_E2E_GONE", std::nullopt}};
    relaunch(quoted(app), options);
    const std::string pid = expectRelaunched(utf8(app));

    testsupport::SampleRecord record = testsupport::waitForRecord(recordPath());
    ASSERT_FALSE(record.empty()) << "the app wrote no record";
    EXPECT_EQ(record["pid"], pid);
    EXPECT_EQ(record["commandLine"], utf8(app));
    EXPECT_EQ(record["image"], utf8(app));
    EXPECT_EQ(record["currentDirectory"], utf8(path(L"cwd")));
    EXPECT_EQ(record["env.HANDOVER_E2E_VALUE"], "\xC3\xA9t\xC3\xA9=summer");
    EXPECT_EQ(record["env.HANDOVER_E2E_GONE"], "(unset)");
    EXPECT_NE(record["env.SYSTEMROOT"], "(unset)");
    EXPECT_NE(record["env.SYSTEMROOT"], "");
    for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ(record[stream], "char") << stream;
    EXPECT_EQ(record["stdinRead"], "eof");
    EXPECT_EQ(record["stdoutWrite"], "ok");
}

TEST_F(Relaunch, APathWithBlanksArrivesAsOneQuotedWord) {
    CreateDirectoryW(path(L"My App").c_str(), nullptr);
    const std::wstring app = path(L"My App\\My App.exe");
    ASSERT_TRUE(testsupport::copySampleApp(app));
    relaunch(quoted(app));
    const std::string pid = expectRelaunched(utf8(app));
    testsupport::SampleRecord record = testsupport::waitForRecord(recordPath());
    EXPECT_EQ(record["pid"], pid);
    EXPECT_EQ(record["commandLine"], "\"" + utf8(app) + "\"");
    EXPECT_EQ(record["image"], utf8(app));
}

TEST_F(Relaunch, APathWithoutExtensionStartsTheExeButKeepsThePathAsPassed) {
    ASSERT_TRUE(testsupport::copySampleApp(path(L"app\\sample.exe")));
    // A file of that very name is not a candidate: only names with an
    // executable extension are.
    testsupport::writeFileBytes(path(L"app\\sample"), "not a program");
    const std::wstring app = path(L"app\\sample");
    relaunch(quoted(app));
    const std::string pid = expectRelaunched(utf8(app));
    testsupport::SampleRecord record = testsupport::waitForRecord(recordPath());
    EXPECT_EQ(record["pid"], pid);
    EXPECT_EQ(record["commandLine"], utf8(app));
    EXPECT_EQ(record["image"], utf8(path(L"app\\sample.exe")));
}

TEST_F(Relaunch, PathExtSetsTheOrderOfTheExtensions) {
    ASSERT_TRUE(testsupport::copySampleApp(path(L"app\\sample.one")));
    ASSERT_TRUE(testsupport::copySampleApp(path(L"app\\sample.two")));
    const std::wstring app = path(L"app\\sample");
    struct Row {
        const wchar_t* pathExt;
        const wchar_t* image;
    } rows[] = {{L".TWO;.ONE", L"app\\sample.two"}, {L"one;;two", L"app\\sample.one"}};
    for (const Row& row : rows) {
        testsupport::removeTree(logPath());
        testsupport::removeTree(recordPath());
        writeArchives();
        Launch options;
        options.environment = {{L"PATHEXT", row.pathExt}};
        relaunch(quoted(app), options);
        expectRelaunched(utf8(app));
        EXPECT_EQ(testsupport::waitForRecord(recordPath())["image"], utf8(path(row.image))) << utf8(row.pathExt);
    }
}

TEST_F(Relaunch, ABareNameIsFoundThroughThePath) {
    ASSERT_TRUE(testsupport::copySampleApp(path(L"bin\\handover-sample.exe")));
    Launch options;
    options.environment = {{L"PATH", path(L"empty") + L";" + path(L"bin")}};
    relaunch(L"handover-sample", options);
    const std::string pid = expectRelaunched("handover-sample");
    testsupport::SampleRecord record = testsupport::waitForRecord(recordPath());
    EXPECT_EQ(record["pid"], pid);
    EXPECT_EQ(record["commandLine"], "handover-sample");
    EXPECT_EQ(record["image"], utf8(path(L"bin\\handover-sample.exe")));
}

// The current directory's match is taken when the search path leads to the
// same file: it is then started by its name from the search path.
TEST_F(Relaunch, ABareNameInTheCurrentDirectoryAndOnThePathIsStarted) {
    ASSERT_TRUE(testsupport::copySampleApp(path(L"cwd\\handover-sample.exe")));
    Launch options;
    options.environment = {{L"PATH", path(L"cwd")}};
    relaunch(L"handover-sample", options);
    expectRelaunched("handover-sample");
    EXPECT_EQ(testsupport::waitForRecord(recordPath())["image"], utf8(path(L"cwd\\handover-sample.exe")));
}

TEST_F(Relaunch, TheAppKeepsRunningAfterTheUpdaterHasExited) {
    const std::wstring app = path(L"app\\sample.exe");
    ASSERT_TRUE(testsupport::copySampleApp(app));
    Launch options;
    options.environment = {{L"HANDOVER_SAMPLE_LINGER_MS", L"10000"}};
    relaunch(quoted(app), options);
    const std::string pid = expectRelaunched(utf8(app));
    ASSERT_FALSE(pid.empty());

    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(pid));
    ASSERT_NE(process, nullptr) << "the relaunched app is gone";
    DWORD exitCode = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &exitCode));
    EXPECT_EQ(exitCode, DWORD(STILL_ACTIVE));
    EXPECT_EQ(testsupport::waitForRecord(recordPath())["pid"], pid);
    // Not left behind: the app ends on its own once it has lingered.
    EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    CloseHandle(process);
}

// Node's windowsHide starts the updater with STARTF_USESHOWWINDOW and SW_HIDE.
// That show state is the updater's own: the app must not inherit it, or its
// first window would stay hidden. Whatever the updater was given, the app is
// started without a show state of its own (the system's default).
TEST_F(Relaunch, TheAppDoesNotInheritTheUpdatersShowState) {
    const std::wstring app = path(L"app\\sample.exe");
    ASSERT_TRUE(testsupport::copySampleApp(app));
    for (WORD showWindow : {WORD(SW_HIDE), WORD(SW_SHOWMINNOACTIVE)}) {
        testsupport::removeTree(logPath());
        testsupport::removeTree(recordPath());
        writeArchives();
        Launch options;
        options.showWindow = showWindow;
        relaunch(quoted(app), options);
        const std::string pid = expectRelaunched(utf8(app));
        testsupport::SampleRecord record = testsupport::waitForRecord(recordPath());
        ASSERT_EQ(record["pid"], pid) << "updater's show state " << showWindow;
        ASSERT_FALSE(record["startupFlags"].empty());
        const DWORD flags = std::stoul(record["startupFlags"]);
        EXPECT_EQ(flags & STARTF_USESHOWWINDOW, 0u)
            << "updater's show state " << showWindow << ", app's " << record["showWindow"];
        EXPECT_EQ(flags & STARTF_USESTDHANDLES, DWORD(STARTF_USESTDHANDLES)) << record["startupFlags"];
    }
}

// Failures: where the lookup or the start fails, the last line says why, and
// nothing is started.
struct FailureCase {
    const char* label;
    const wchar_t* appPath;  // relative to the work directory, or a bare name
    bool bare;
    const char* cause;  // null: the system's refusal ("fork/exec")
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
};

class RelaunchFailure : public Relaunch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RelaunchFailure, LogsTheErrorAsTheLastLine) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(testsupport::copySampleApp(path(L"cwd\\handover-sample.exe")));
    CreateDirectoryW(path(L"app\\folder.exe").c_str(), nullptr);
    Launch options;
    options.environment = {{L"PATH", path(L"empty")}};
    for (const auto& variable : c.environment) options.environment.push_back(variable);
    const std::wstring app = c.bare ? std::wstring(c.appPath) : path(c.appPath);
    relaunch(c.bare ? app : quoted(app), options);

    const std::string appPath = utf8(app);
    if (c.cause == nullptr) {
        std::vector<std::string> messages = relaunchMessages();
        ASSERT_EQ(messages.size(), 2u) << logText();
        EXPECT_EQ(messages[0], "Relaunching application: " + appPath);
        const std::string prefix = "Error relaunching application: fork/exec " + appPath + ": ";
        EXPECT_EQ(messages[1].rfind(prefix, 0), 0u) << messages[1];
        EXPECT_GT(messages[1].size(), prefix.size()) << "no system message";
    } else {
        std::string escaped;
        for (char ch : appPath) {
            if (ch == '\\' || ch == '"') escaped += '\\';
            escaped += ch;
        }
        expectRelaunchError(appPath, "exec: \"" + escaped + "\": " + c.cause);
    }
    EXPECT_FALSE(testsupport::pathExists(recordPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelaunchFailure,
    ::testing::Values(
        // an executable extension: no search, the start itself fails
        FailureCase{"MissingExe", L"app\\missing.exe", false, nullptr, {}},
        FailureCase{"MissingDirectory", L"gone\\app.exe", false, nullptr, {}},
        FailureCase{"Extensionless", L"app\\missing", false, "executable file not found in %PATH%", {}},
        FailureCase{"OtherExtension", L"app\\missing.bin", false, "file does not exist", {}},
        // a directory with an executable's name is no candidate
        FailureCase{"DirectoryCandidate", L"app\\folder", false, "executable file not found in %PATH%", {}},
        FailureCase{"BareNameNowhere", L"no-such-program", true, "executable file not found in %PATH%", {}},
        // only in the current directory: refused, or not looked at
        FailureCase{"BareNameOnlyInCurrentDirectory", L"handover-sample", true,
                    "cannot run executable found relative to current directory", {}},
        FailureCase{"CurrentDirectorySkipped", L"handover-sample", true, "executable file not found in %PATH%",
                    {{L"NoDefaultCurrentDirectoryInExePath", L""}}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace e2e
