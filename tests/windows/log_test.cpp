/*
 * Runs logToFile against a real updater-log.txt and compares the bytes that end up in it. The
 * fixture sends TMP to a directory of its own, so the log lands there, and puts the variable back
 * afterwards. The tests then read the file back and cut the time stamps off, as those differ from
 * run to run.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "log.h"
#include "test_files.h"
#include "platform/windows/wide.h"

namespace handover {
namespace {

// Points TMP and TEMP of this process at a fresh directory for each test.
class LogToFile : public ::testing::Test {
protected:
    // The temp path is read before TMP is changed, since GetTempPathW looks at TMP first. The
    // process id keeps parallel runs apart, and a log left under a reused id is deleted.
    void SetUp() override {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        directory_ = std::wstring(base) + L"handover-log-" + widen(info->name()) + L"-" +
                     std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(directory_.c_str(), nullptr);
        DeleteFileW((directory_ + L"\\updater-log.txt").c_str());
        GetEnvironmentVariableW(L"TMP", savedTmp_, MAX_PATH);
        SetEnvironmentVariableW(L"TMP", directory_.c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TMP", savedTmp_);
        // The log goes first, because RemoveDirectoryW removes only an empty directory.
        DeleteFileW((directory_ + L"\\updater-log.txt").c_str());
        RemoveDirectoryW(directory_.c_str());
    }
    std::string logContents() const { return testsupport::readFileBytes(directory_ + L"\\updater-log.txt"); }
    std::wstring directory_;
    wchar_t savedTmp_[MAX_PATH] = {};
};

std::string withoutStamps(const std::string& log) {
    // Every line written by logToFile starts with "YYYY-MM-DD HH:MM:SS: ".
    std::string out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        EXPECT_GE(line.size(), 21u) << line;
        // 21 is the 19 characters of date and time plus the two of ": ". A shorter line fails
        // above and adds just its line feed, so substr is never asked to start past the end.
        if (line.size() >= 21) {
            EXPECT_EQ(line.substr(19, 2), ": ") << line;
            out += line.substr(21);
        }
        out += '\n';
        start = end + 1;
    }
    return out;
}

TEST_F(LogToFile, AppendsToWhatEarlierRunsLeft) {
    testsupport::writeFileBytes(directory_ + L"\\updater-log.txt", "earlier line\n");
    logToFile("first");
    logToFile("second");
    std::string log = logContents();
    ASSERT_EQ(log.rfind("earlier line\n", 0), 0u) << log;
    // 13 is the length of "earlier line\n", which carries no stamp.
    EXPECT_EQ(withoutStamps(log.substr(13)), "first\nsecond\n");
}

TEST_F(LogToFile, NoCarriageReturnAndTheMessageUnchangedButForItsControlCharacters) {
    logToFile("line\r\nwith its breaks escaped");
    logToFile("C:\\x \xC3\xA9 %s %d\tx");
    // Escape, bell and delete come out as \x and two hex digits, while the tab above stays a tab.
    logToFile("\x1B[2J\x07\x7F");
    std::string log = logContents();
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(withoutStamps(log),
              "line\\r\\nwith its breaks escaped\nC:\\x \xC3\xA9 %s %d\tx\n\\x1B[2J\\x07\\x7F\n");
}

TEST_F(LogToFile, AppendsWhileAReaderHoldsTheFile) {
    HANDLE reader = CreateFileW((directory_ + L"\\updater-log.txt").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    logToFile("while a reader holds it");
    CloseHandle(reader);
    EXPECT_NE(logContents().find("while a reader holds it\n"), std::string::npos);
}

}  // namespace
}  // namespace handover
