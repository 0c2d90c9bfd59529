// End-to-end harness: starts the real handover.exe with a raw command line
// (CreateProcessW, so the test controls the exact quoting), TMP and TEMP set to
// a private directory per test, and standard output and error captured in
// files. A new case is a TEST_F on HandoverRun.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

namespace e2e {

struct Launch {
    // The raw text after the quoted program path.
    std::wstring arguments;
    // When set, the whole command line as given, program name included.
    std::optional<std::wstring> commandLine;
    // Variables to set (a value) or remove (no value), on top of this
    // process's environment with TMP and TEMP pointing at the test's temp dir.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
    // False: the updater is started with no standard handles at all.
    bool standardHandles = true;
    // Empty: this process's current directory.
    std::wstring currentDirectory;
    // Empty: handover.exe of the build. Otherwise the program to start.
    std::wstring program;
    // When set, the updater is started with STARTF_USESHOWWINDOW and this
    // show state (SW_HIDE is what Node's windowsHide gives it).
    std::optional<WORD> showWindow;
    DWORD timeoutMilliseconds = 120000;
};

struct Outcome {
    DWORD exitCode = 0;
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error, byte for byte
    DWORD pid = 0;
};

// A run started and not yet waited for. Its standard output and error go to
// files named after `tag` in the work directory.
struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
    DWORD timeoutMilliseconds = 0;
    std::wstring outPath;
    std::wstring errPath;
};

class HandoverRun : public ::testing::Test {
public:
    static std::wstring handoverPath();

protected:
    void SetUp() override;
    // Removes the directories otherVolumeDirectory() made.
    void TearDown() override;

    Outcome run(const std::wstring& arguments);
    Outcome launch(const Launch& launch);
    // Starts the run without waiting for it; `tag` tells its output files
    // apart from those of other runs at the same time.
    Started start(const Launch& launch, const std::wstring& tag = L"");
    // Waits for a started run to end and collects what it wrote.
    Outcome finish(Started& started);

    // A directory of the test's own, emptied at the start of the test.
    const std::wstring& workDirectory() const { return work_; }
    // The updater's TMP and TEMP: a directory inside the work directory.
    const std::wstring& tempDirectory() const { return temp_; }
    std::wstring logPath() const { return temp_ + L"\\updater-log.txt"; }
    std::string logText() const { return testsupport::readFileBytes(logPath()); }

    // The log's messages with their time stamps checked and taken off.
    std::vector<std::string> logMessages() const;

    // A fresh directory on another volume than the work directory
    // (/dev/shm), removed when the test ends.
    std::wstring otherVolumeDirectory();

private:
    std::wstring work_;
    std::wstring temp_;
    std::vector<std::wstring> otherVolume_;
};

// "YYYY-MM-DD HH:MM:SS: " at the start of a line; the message after it.
bool hasTimestamp(const std::string& line);
std::vector<std::string> messagesOf(const std::string& text);

// The usage text for the given program name, as the updater prints it.
std::string expectedUsage(const std::string& programName);

// Directories prepared outside Windows' reach before the tests run (a drive
// letter, a log file that is /dev/full, links, a small volume); ctest passes
// where they are. Empty when it did not.
std::wstring fixturesDirectory();

// Quotes a path for a command line as one word, whatever it ends in.
std::wstring quoted(const std::wstring& path);

}  // namespace e2e
