/*
 * Starts a program with a chosen command line and environment, and turns the files it leaves into
 * values a test can compare. SetUp builds the work and temp directories that start then relies on
 * for TMP, TEMP and the captured output. start hands back a Started that finish waits on, closes
 * and reads; launch is the two in a row, while tests that need overlapping runs call them
 * separately. Failures are recorded as test failures and the methods still return, so a caller
 * gets a result either way.
 */
#include "harness.h"

#include <cstdlib>
#include <cwchar>

namespace e2e {
namespace {

using testsupport::utf8;
using testsupport::wide;

// The block is a run of null-terminated strings ended by an empty one, so "A=1\0B=2\0\0" gives two
// entries. The entries are copies and outlive the freed block.
std::vector<std::wstring> currentEnvironment() {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) entries.emplace_back(entry);
    FreeEnvironmentStringsW(block);
    return entries;
}

bool hasName(const std::wstring& entry, const std::wstring& name) {
    // Names are compared without regard to case; "=C:" style entries start at 1.
    size_t equals = entry.find(L'=', 1);
    // Comparing the position of the equals sign with the name's length keeps TEMP from matching
    // TEMPDIR=x. An entry without one yields npos, which equals no name's length.
    return equals == name.size() && _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

// Drops every entry of that name, then appends the new one, so no duplicate remains whatever its
// case. No value means removal; an empty value still leaves "NAME=".
void setVariable(std::vector<std::wstring>& entries, const std::wstring& name, const std::optional<std::wstring>& value) {
    std::vector<std::wstring> kept;
    for (const std::wstring& entry : entries) {
        if (!hasName(entry, name)) kept.push_back(entry);
    }
    if (value) kept.push_back(name + L"=" + *value);
    entries.swap(kept);
}

// The result holds embedded nulls: {"A=1"} becomes "A=1\0\0". Copying it through c_str() would cut
// it off after the first entry.
std::wstring environmentBlock(const std::vector<std::wstring>& entries) {
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// CreateFileW without security attributes gives a handle that children do not inherit, so it must
// be marked before CreateProcessW. An invalid handle passes through for the caller to check.
HANDLE inheritable(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

}  // namespace

void HandoverRun::SetUp() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::wstring name = wide(std::string(info->test_suite_name()) + "." + info->name());
    // Parameterized tests have slashes in their names, which Windows would take as path
    // separators: "Forms/HelpRequest.X/0" becomes "Forms_HelpRequest.X_0".
    for (wchar_t& c : name) {
        if (c == L'/') c = L'_';
    }
    work_ = testsupport::moduleDirectory() + L"\\e2e-work\\" + name;
    temp_ = work_ + L"\\temp";
    testsupport::makeFreshDirectory(work_);
    // CreateDirectoryW makes only the last level of a path, so the work directory has to exist
    // first.
    CreateDirectoryW(temp_.c_str(), nullptr);
}

std::wstring HandoverRun::handoverPath() { return testsupport::moduleDirectory() + L"\\handover.exe"; }

Outcome HandoverRun::run(const std::wstring& arguments) {
    Launch options;
    options.arguments = arguments;
    return launch(options);
}

Outcome HandoverRun::launch(const Launch& options) {
    Started started = start(options);
    return finish(started);
}

// Runs that overlap within one test need different tags: the output files are opened without write
// sharing, so a second run could not open the same ones.
Started HandoverRun::start(const Launch& options, const std::wstring& tag) {
    Started started;
    started.timeoutMilliseconds = options.timeoutMilliseconds;
    const std::wstring program = options.program.empty() ? handoverPath() : options.program;
    // A full command line replaces the arguments altogether. The program to start is still passed
    // separately below, so the first word may name something else, even nothing.
    std::wstring commandLine = options.commandLine ? *options.commandLine : quoted(program) + L" " + options.arguments;

    std::vector<std::wstring> entries = currentEnvironment();
    setVariable(entries, L"TMP", temp_);
    setVariable(entries, L"TEMP", temp_);
    // Applied after TMP and TEMP, so a test can override or remove those two as well.
    for (const auto& variable : options.environment) setVariable(entries, variable.first, variable.second);
    std::wstring block = environmentBlock(entries);

    started.outPath = work_ + L"\\stdout" + tag + L".bin";
    started.errPath = work_ + L"\\stderr" + tag + L".bin";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    HANDLE input = INVALID_HANDLE_VALUE, output = INVALID_HANDLE_VALUE, error = INVALID_HANDLE_VALUE;
    if (options.standardHandles) {
        input = inheritable(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
        output = inheritable(CreateFileW(started.outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        error = inheritable(CreateFileW(started.errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_NE(output, INVALID_HANDLE_VALUE);
        EXPECT_NE(error, INVALID_HANDLE_VALUE);
        startup.hStdInput = input;
        startup.hStdOutput = output;
        startup.hStdError = error;
    }
    // Without standard handles the flag is still set, with null handles, so
    // that nothing is inherited from this process's console.
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (options.showWindow) {
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = *options.showWindow;
    }

    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line buffer, so it gets a modifiable copy.
    std::wstring mutableLine = commandLine;
    BOOL created = CreateProcessW(program.c_str(), &mutableLine[0], nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT, &block[0],
                                  options.currentDirectory.empty() ? nullptr : options.currentDirectory.c_str(),
                                  &startup, &process);
    // Read before the handles are closed, since those calls may overwrite the last error.
    DWORD startError = GetLastError();
    // The child has its own copies by now. These are inheritable, so any left open would also leak
    // into the next process started.
    for (HANDLE handle : {input, output, error}) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    if (!created) {
        ADD_FAILURE() << "CreateProcessW failed: " << startError;
        return started;
    }
    started.process = process.hProcess;
    started.pid = process.dwProcessId;
    CloseHandle(process.hThread);
    return started;
}

// Each started run needs one call, which closes its process handle. A run that failed to start
// returns a default Outcome; its exit code 0 then means nothing, and start has already recorded
// the failure.
Outcome HandoverRun::finish(Started& started) {
    Outcome outcome;
    if (started.process == nullptr) return outcome;
    outcome.pid = started.pid;
    if (WaitForSingleObject(started.process, started.timeoutMilliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(started.process, 99);
        // TerminateProcess only requests the end. Waiting again ensures the exit code, then 99,
        // and the output files are final before they are read.
        WaitForSingleObject(started.process, INFINITE);
        ADD_FAILURE() << "handover.exe did not end within " << started.timeoutMilliseconds << " ms";
    }
    GetExitCodeProcess(started.process, &outcome.exitCode);
    CloseHandle(started.process);
    // A second call with the same Started now returns early instead of using a closed handle.
    started.process = nullptr;
    outcome.out = testsupport::readFileBytes(started.outPath);
    outcome.err = testsupport::readFileBytes(started.errPath);
    return outcome;
}

// Checks the shape only: d stands for any digit and every other character for itself, so month 99
// would pass. The pattern is 21 characters long; the array's closing null is left out of both the
// length check and the loop.
bool hasTimestamp(const std::string& line) {
    static const char pattern[] = "dddd-dd-dd dd:dd:dd: ";
    if (line.size() < sizeof pattern - 1) return false;
    for (size_t i = 0; i + 1 < sizeof pattern; ++i) {
        if (pattern[i] == 'd' ? (line[i] < '0' || line[i] > '9') : line[i] != pattern[i]) return false;
    }
    return true;
}

std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> messages;
    for (const std::string& line : testsupport::splitLines(text)) {
        EXPECT_TRUE(hasTimestamp(line)) << "line without time stamp: " << line;
        // 21 is the length of the pattern in hasTimestamp, and the two must change together. A
        // line without a stamp is kept whole, so it still shows up in the caller's comparison.
        messages.push_back(hasTimestamp(line) ? line.substr(21) : line);
    }
    return messages;
}

std::vector<std::string> HandoverRun::logMessages() const {
    std::string text = logText();
    EXPECT_EQ(text.find('\r'), std::string::npos) << "the log holds a carriage return";
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log does not end in a line feed";
    return messagesOf(text);
}

// Tests compare standard error with this text byte for byte, including the tab after the four
// spaces and the alphabetical order of the options.
std::string expectedUsage(const std::string& programName) {
    return "Usage of " + programName +
           ":\n"
           "  -app-path string\n"
           "    \tPath to the main application executable to relaunch\n"
           "  -new-asar string\n"
           "    \tPath to the new app.asar file\n"
           "  -new-unpacked string\n"
           "    \tPath to the new app.asar.unpacked folder, replaced together with the archive\n"
           "  -old-asar string\n"
           "    \tPath to the old app.asar file to be replaced\n"
           "  -on-failure string\n"
           "    \tSet to relaunch to start the application again when the update fails\n"
           "  -pid string\n"
           "    \tThe process ID of the Electron main process to monitor\n"
           "  -relaunch string\n"
           "    \tSet to never to leave the application closed after the update\n"
           "  -result string\n"
           "    \tPath of a file that receives the outcome of the update as JSON\n"
           "  -sha512 string\n"
           "    \tSHA-512 of the new app.asar file in hex; the update is refused if it differs\n";
}

std::wstring fixturesDirectory() {
    const char* unixPath = std::getenv("HANDOVER_E2E_FIXTURES");
    if (unixPath == nullptr || *unixPath == '\0') return std::wstring();
    // Wine maps drive Z: to the Unix root by default, so "/tmp/fix" becomes "Z:\tmp\fix".
    std::wstring path = L"Z:" + wide(unixPath);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

std::wstring quoted(const std::wstring& path) {
    // Backslashes before the closing quote are doubled, or they would escape it.
    size_t trailing = 0;
    while (trailing < path.size() && path[path.size() - 1 - trailing] == L'\\') ++trailing;
    return L"\"" + path + std::wstring(trailing, L'\\') + L"\"";
}

void HandoverRun::TearDown() {
    // Only the directories on the other volume are removed. The work directory stays behind for
    // inspection until SetUp empties it on the next run.
    for (const std::wstring& directory : otherVolume_) testsupport::removeTree(directory);
}

// Named after the counter as well as the process and the test: process ids
// repeat across Wine prefixes, and another run of these tests may be at work
// on this machine.
std::wstring HandoverRun::otherVolumeDirectory() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::wstring name = testsupport::wide(info->name());
    for (wchar_t& c : name) {
        if (c == L'/') c = L'_';
    }
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // The number at the end is how many directories this test has made so far, which keeps several
    // calls in one test apart even if the counter has not moved.
    std::wstring directory = L"Z:\\dev\\shm\\handover-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(counter.QuadPart) + L"-" + name + L"-" +
                             std::to_wstring(otherVolume_.size());
    testsupport::makeFreshDirectory(directory);
    otherVolume_.push_back(directory);
    return directory;
}

}  // namespace e2e
