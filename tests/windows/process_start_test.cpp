/*
 * Checks what starting a program rests on (the file probe, the environment entries, the Windows
 * directory) and then startProcess itself. Failed starts are judged by the error text and the
 * untouched pid. The successful one launches a sample app that writes what it sees to a record
 * file, which the test waits for and compares with what it passed in.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process_start.h"
#include "platform/windows/wide.h"
#include "sample_record.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::utf8;

// A fresh directory per test, made the current directory for the test's run.
class ProcessStart : public ::testing::Test {
protected:
    // The directory is named after the test and made the current one, so relative names such as
    // "app.exe" resolve inside it. The old current directory is saved first, for TearDown to
    // return to.
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        directory_ = testsupport::moduleDirectory() + L"\\windows-work\\" + widen(info->name());
        testsupport::makeFreshDirectory(directory_);
        wchar_t saved[MAX_PATH];
        // GetCurrentDirectoryW returns the length without the terminating null, which is just the
        // count assign needs.
        savedDirectory_.assign(saved, GetCurrentDirectoryW(MAX_PATH, saved));
        SetCurrentDirectoryW(directory_.c_str());
    }
    void TearDown() override { SetCurrentDirectoryW(savedDirectory_.c_str()); }

    std::string path(const std::wstring& name) const { return utf8(directory_ + L"\\" + name); }

    std::wstring directory_;
    std::wstring savedDirectory_;
};

TEST_F(ProcessStart, ProbeCountsFilesNotDirectoriesAndResolvesRelativeNames) {
    testsupport::writeFileBytes(directory_ + L"\\app.exe", "x");
    testsupport::writeFileBytes(directory_ + L"\\other.exe", "x");
    CreateDirectoryW((directory_ + L"\\folder.exe").c_str(), nullptr);
    SystemFileProbe probe;
    EXPECT_TRUE(probe.isFile(path(L"app.exe")));
    EXPECT_TRUE(probe.isFile("app.exe"));
    EXPECT_FALSE(probe.isFile(path(L"folder.exe")));
    EXPECT_FALSE(probe.isFile(path(L"missing.exe")));
    EXPECT_FALSE(probe.isFile(""));

    EXPECT_TRUE(probe.sameFile("app.exe", path(L"app.exe")));
    EXPECT_TRUE(probe.sameFile(".\\APP.EXE", path(L"app.exe")));
    EXPECT_FALSE(probe.sameFile("app.exe", path(L"other.exe")));
    // Two equal spellings are not enough: a name with no file behind it is the same file as
    // nothing, itself included.
    EXPECT_FALSE(probe.sameFile("missing.exe", "missing.exe"));
}

TEST_F(ProcessStart, EnvironmentEntriesHoldTheProcessVariables) {
    SetEnvironmentVariableW(L"HANDOVER_TEST_VARIABLE", L"\u00e9t\u00e9 = \u4e2d");
    std::vector<std::string> entries = environmentEntries();
    // Removed before the check, so the variable does not outlive the test whether it passes or
    // fails.
    SetEnvironmentVariableW(L"HANDOVER_TEST_VARIABLE", nullptr);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "HANDOVER_TEST_VARIABLE=\xC3\xA9t\xC3\xA9 = \xE4\xB8\xAD"),
              entries.end());
}

TEST_F(ProcessStart, WindowsDirectoryIsADirectory) {
    std::string directory = windowsDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_TRUE(testsupport::isDirectory(widen(directory)));
}

TEST_F(ProcessStart, AMissingFileIsTheSystemsRefusal) {
    std::int64_t pid = -1;
    std::optional<OsError> error = startProcess(path(L"missing.exe"), "missing.exe", {"A=1"}, pid);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "fork/exec " + path(L"missing.exe") + ": " + systemMessage(ERROR_FILE_NOT_FOUND));
    // A failed start leaves the caller's pid as it was, here the -1 set above.
    EXPECT_EQ(pid, -1);

    testsupport::writeFileBytes(directory_ + L"\\garbage.exe", "not a program");
    error = startProcess(path(L"garbage.exe"), "garbage.exe", {"A=1"}, pid);
    ASSERT_TRUE(error);
    // Only the start of the text is compared, so the system may choose its own words for a file
    // that is no program.
    EXPECT_EQ(error->text().rfind("fork/exec " + path(L"garbage.exe") + ": ", 0), 0u) << error->text();
}

// The child gets exactly the environment given, the null device as its three
// standard streams, this process's current directory, and none of this
// process's other inheritable handles.
TEST_F(ProcessStart, StartsWithTheGivenEnvironmentNullStreamsAndNothingElseInherited) {
    const std::wstring marker = directory_ + L"\\inheritable-marker";
    // TRUE makes the marker's handle inheritable, so a start that handed down all such handles
    // would pass it to the child.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE handle = CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const std::string handleValue = std::to_string(reinterpret_cast<ULONG_PTR>(handle));
    const std::wstring recordPath = directory_ + L"\\record.txt";
    // PATH is among the variables to report but not among those given, so it must come back as
    // "(unset)". "Two=a=b" shows that only the first equals sign parts name from value.
    const std::vector<std::string> environment = {
        "HANDOVER_SAMPLE_RECORD=" + utf8(recordPath),
        "HANDOVER_SAMPLE_VARIABLES=ONE;Two;PATH",
        "HANDOVER_SAMPLE_HANDLE=" + handleValue,
        "ONE=\xC3\xA9",
        "Two=a=b",
    };
    const std::string app = utf8(testsupport::sampleAppPath());
    std::int64_t pid = 0;
    // The command line's first word is not the program's path. The record must show the command
    // line unchanged and the image as app, so the path alone decides what runs.
    std::optional<OsError> error = startProcess(app, "\"some first word\" ignored", environment, pid);
    ASSERT_FALSE(error) << error->text();

    testsupport::SampleRecord record = testsupport::waitForRecord(recordPath);
    // The marker stays open until the record is in, so its handle was inheritable for the whole
    // start.
    CloseHandle(handle);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record["pid"], std::to_string(pid));
    EXPECT_EQ(record["commandLine"], "\"some first word\" ignored");
    EXPECT_EQ(record["image"], app);
    EXPECT_EQ(record["currentDirectory"], utf8(directory_));
    EXPECT_EQ(record["env.ONE"], "\xC3\xA9");
    EXPECT_EQ(record["env.Two"], "a=b");
    EXPECT_EQ(record["env.PATH"], "(unset)");
    for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ(record[stream], "char") << stream;
    EXPECT_EQ(record["stdinRead"], "eof");
    EXPECT_EQ(record["stdoutWrite"], "ok");
    // The handle value names the marker file here; in the child it names
    // nothing, or something else of the child's own.
    EXPECT_EQ(record["handle"].find("inheritable-marker"), std::string::npos) << record["handle"];
}

}  // namespace
}  // namespace handover
