/*
 * Checks the process-level Windows helpers: error mode, temporary directory, sized text queries,
 * command line and local clock. Where Windows can be asked directly, the helper's effect or answer
 * is compared with a Win32 call; the sized query runs against lambdas that play the system's part.
 * The error mode and the environment belong to the whole process, so the first test sets its own
 * starting point and the fixture puts TMP and TEMP back.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "platform/windows/sized_query.h"

#include <vector>

namespace handover {
namespace {

TEST(DisableErrorDialogs, AddsTheThreeFlagsToTheInheritedMode) {
    // Starting from no flags keeps one inherited from the parent process from passing for one the
    // call set.
    SetErrorMode(0);
    disableErrorDialogs();
    UINT mode = GetErrorMode();
    EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, UINT(SEM_FAILCRITICALERRORS));
    EXPECT_EQ(mode & SEM_NOGPFAULTERRORBOX, UINT(SEM_NOGPFAULTERRORBOX));
    EXPECT_EQ(mode & SEM_NOOPENFILEERRORBOX, UINT(SEM_NOOPENFILEERRORBOX));
}

class TempVariables : public ::testing::Test {
protected:
    void SetUp() override {
        saveVariable(L"TMP", savedTmp_);
        saveVariable(L"TEMP", savedTemp_);
    }
    void TearDown() override {
        // A null value deletes the variable, so one that was not set before the test is unset
        // again.
        SetEnvironmentVariableW(L"TMP", savedTmp_.empty() ? nullptr : savedTmp_.c_str());
        SetEnvironmentVariableW(L"TEMP", savedTemp_.empty() ? nullptr : savedTemp_.c_str());
    }

private:
    static void saveVariable(const wchar_t* name, std::wstring& value) {
        wchar_t buffer[4096];
        DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
        // A missing variable gives 0, and one too long for the buffer gives the size it needs,
        // with the buffer's contents undefined. Only a length below 4096 counts characters really
        // written.
        value.assign(buffer, length < 4096 ? length : 0);
    }
    std::wstring savedTmp_;
    std::wstring savedTemp_;
};

TEST_F(TempVariables, TemporaryDirectoryIsTrimmedForJoining) {
    // The trailing backslash goes, except at a drive's root: "C:" alone would mean the current
    // directory on that drive.
    struct Case {
        const wchar_t* tmp;
        const char* directory;
    } cases[] = {
        {L"C:\\windows\\temp\\", "C:\\windows\\temp"},
        {L"C:\\windows\\temp", "C:\\windows\\temp"},
        {L"C:\\", "C:\\"},
    };
    for (const Case& c : cases) {
        SetEnvironmentVariableW(L"TMP", c.tmp);
        EXPECT_EQ(temporaryDirectory(), c.directory);
    }
}

// Wine caps the temporary directory at MAX_PATH, so the retry with the size
// the system reported is shown with a query that wants more room.
TEST(QuerySized, AsksAgainWithTheReportedSize) {
    const std::wstring answer(600, L'x');
    std::vector<unsigned long> capacities;
    std::wstring text;
    bool ok = querySized(
        [&](unsigned long capacity, wchar_t* buffer) -> unsigned long {
            capacities.push_back(capacity);
            // Too little room is answered with the size needed, terminator included, and success
            // with the length without it. Here 260 is below 601, so 601 is returned; the second
            // call has room and returns 600.
            if (capacity < answer.size() + 1) return static_cast<unsigned long>(answer.size() + 1);
            answer.copy(buffer, answer.size());
            // std::wstring::copy writes no terminator.
            buffer[answer.size()] = L'\0';
            return static_cast<unsigned long>(answer.size());
        },
        text);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, answer);
    EXPECT_EQ(capacities, (std::vector<unsigned long>{260, 601}));
}

TEST(QuerySized, FailsWhenTheQueryFails) {
    std::wstring text = L"unchanged";
    EXPECT_FALSE(querySized([](unsigned long, wchar_t*) -> unsigned long { return 0; }, text));
    // A result of 0 is a failure, and the caller's text keeps its old value.
    EXPECT_EQ(text, L"unchanged");
}

TEST(CommandLineWords, FirstWordIsTheProgram) {
    std::vector<std::string> words = commandLineWords();
    ASSERT_FALSE(words.empty());
    EXPECT_NE(words[0].find("windows_tests"), std::string::npos) << words[0];
}

TEST(LocalTimeNow, AgreesWithTheSystemsLocalTime) {
    SYSTEMTIME before;
    GetLocalTime(&before);
    CivilTime now = localTimeNow();
    SYSTEMTIME after;
    GetLocalTime(&after);
    // The same minute as one of the two readings around it.
    auto sameMinute = [&](const SYSTEMTIME& s) {
        // Seconds are left out. If the clock passes from 10:59 to 11:00 during the test, either
        // minute is right, so matching one reading is enough.
        return now.year == s.wYear && now.month == s.wMonth && now.day == s.wDay && now.hour == s.wHour &&
               now.minute == s.wMinute;
    };
    EXPECT_TRUE(sameMinute(before) || sameMinute(after));
}

}  // namespace
}  // namespace handover
