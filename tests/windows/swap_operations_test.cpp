// What the archive swap asks of the system besides plain file operations:
// renames that refuse to replace, the flush, what a path finally names, and
// the lock that keeps two updaters of one archive apart.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "platform/identity.h"
#include "platform/update_lock.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::wide;
using testsupport::writeFileBytes;

class SwapOperations : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        directory_ = testsupport::moduleDirectory() + L"\\swap-work\\" + wide(info->name());
        testsupport::makeFreshDirectory(directory_);
    }
    void TearDown() override { testsupport::removeTree(directory_); }

    std::wstring at(const std::wstring& name) const { return directory_ + L"\\" + name; }
    std::string path(const std::wstring& name) const { return utf8(at(name)); }

    std::wstring directory_;
};

TEST_F(SwapOperations, ARenameThatMustNotReplaceLeavesBothInPlace) {
    writeFileBytes(at(L"a"), "a");
    writeFileBytes(at(L"b"), "b");
    std::optional<OsError> error = moveWithoutReplacing(path(L"a"), path(L"b"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text().rfind("rename " + path(L"a") + " " + path(L"b") + ": ", 0), 0u) << error->text();
    EXPECT_FALSE(mayPassSoon(*error));
    EXPECT_EQ(readFileBytes(at(L"a")), "a");
    EXPECT_EQ(readFileBytes(at(L"b")), "b");
}

TEST_F(SwapOperations, AFolderIsRenamedWholeInOneStep) {
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    writeFileBytes(at(L"dir\\inside"), "x");
    EXPECT_FALSE(moveWithoutReplacing(path(L"dir"), path(L"moved")));
    EXPECT_EQ(readFileBytes(at(L"moved\\inside")), "x");
    EXPECT_FALSE(pathExists(at(L"dir")));
}

TEST_F(SwapOperations, AFileHeldWithoutDeleteSharingIsRefusedForAMoment) {
    writeFileBytes(at(L"held"), "x");
    testsupport::HeldOpen held(at(L"held"));
    std::optional<OsError> error = moveWithoutReplacing(path(L"held"), path(L"moved"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(mayPassSoon(*error)) << error->text();
    held.release();
    EXPECT_FALSE(moveWithoutReplacing(path(L"held"), path(L"moved")));
}

TEST_F(SwapOperations, AFlushedFileKeepsItsBytes) {
    File file;
    ASSERT_FALSE(createForCopy(path(L"copy"), file));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(static_cast<HANDLE>(file.nativeHandle()), "bytes", 5, &written, nullptr));
    EXPECT_FALSE(flushToDisk(file, path(L"copy")));
    file.close();
    EXPECT_EQ(readFileBytes(at(L"copy")), "bytes");
}

TEST_F(SwapOperations, FinalAndFullPathsNameTheSameFileAsItsSpellings) {
    CreateDirectoryW(at(L"Dir").c_str(), nullptr);
    writeFileBytes(at(L"Dir\\File.asar"), "x");
    const std::optional<FileIdentity> file = fileIdentity(path(L"Dir\\File.asar"));
    ASSERT_TRUE(file);
    for (const std::string& spelling : {path(L"DIR\\.\\file.ASAR"), path(L"Dir\\..\\Dir\\File.asar")}) {
        const std::string final = finalPath(spelling);
        EXPECT_EQ(final.rfind("\\\\?\\", 0), 0u) << final;
        EXPECT_EQ(fileIdentity(final), file) << final;
        const std::string full = fullPath(spelling);
        EXPECT_EQ(fileIdentity(full), file) << full;
    }
    EXPECT_EQ(finalPath(path(L"missing")), "");
    EXPECT_EQ(fullPath("relative.asar").size() > std::string("relative.asar").size(), true);
    EXPECT_EQ(fileIdentity(ownExecutablePath()), fileIdentity(utf8(testsupport::moduleDirectory()) + "\\windows_tests.exe"));
}

// Another thread is as good as another process for a mutex: its owner is a
// thread, and a thread may take a mutex it owns again.
struct LockAttempt {
    std::string path;
    bool heldElsewhere = false;
};

bool heldElsewhere(const std::string& path) {
    LockAttempt attempt{path};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* argument) -> DWORD {
            auto* attempt = static_cast<LockAttempt*>(argument);
            attempt->heldElsewhere = UpdateLock(attempt->path).heldElsewhere();
            return 0;
        },
        &attempt, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return attempt.heldElsewhere;
}

TEST_F(SwapOperations, TheLockKeepsOutOtherUpdatersOfTheSameArchiveOnly) {
    writeFileBytes(at(L"app.asar"), "archive");
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_NE(GetShortPathNameW(at(L"app.asar").c_str(), shortName, MAX_PATH), 0u);
    ASSERT_NE(std::wstring(shortName), at(L"app.asar"));
    {
        UpdateLock lock(path(L"app.asar"));
        ASSERT_FALSE(lock.heldElsewhere());
        // Every spelling of the same archive, by what it names.
        for (const std::string& spelling :
             {path(L"app.asar"), path(L"APP.ASAR"), utf8(directory_) + "\\sub\\..\\app.asar",
              utf8(directory_) + "/app.asar", "\\\\?\\" + path(L"app.asar"), "\\\\.\\" + path(L"app.asar"),
              utf8(shortName)}) {
            EXPECT_TRUE(heldElsewhere(spelling)) << spelling;
        }
        EXPECT_FALSE(heldElsewhere(path(L"other.asar")));
        EXPECT_FALSE(heldElsewhere(path(L"app.asar.handover-new")));
    }
    EXPECT_FALSE(heldElsewhere(path(L"app.asar")));
}

}  // namespace
}  // namespace handover
