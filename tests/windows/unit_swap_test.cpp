// The unit swap on real files: both new ones in place, or both old ones.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/files.h"
#include "scratch_directory.h"
#include "stages/unit_swap.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::isDirectory;
using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::wide;
using testsupport::writeFileBytes;

class UnitSwapTest : public testsupport::ScratchDirectoryTest {
protected:
    UnitSwapTest() : ScratchDirectoryTest(L"unit-swap") {}

    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        CreateDirectoryW(at(L"res").c_str(), nullptr);
        CreateDirectoryW(at(L"dl").c_str(), nullptr);
    }

    static void makeFolder(const std::wstring& folder, const std::string& version) {
        testsupport::makeUnpackedFolder(folder, version);
        writeFileBytes(folder + L"\\" + wide(version) + L".only", version);
    }

    UnitSwapRequest request(const std::wstring& downloads, bool oldArchive, bool oldFolder) {
        if (oldArchive) writeFileBytes(at(L"res\\app.asar"), "old archive");
        if (oldFolder) makeFolder(at(L"res\\app.asar.unpacked"), "old");
        writeFileBytes(downloads + L"\\app.asar", "new archive");
        makeFolder(downloads + L"\\app.asar.unpacked", "new");
        UnitSwapRequest r;
        r.newArchive = utf8(downloads + L"\\app.asar");
        r.newFolder = utf8(downloads + L"\\app.asar.unpacked");
        r.paths = unitPaths(path(L"res\\app.asar"));
        r.hadOldArchive = oldArchive;
        r.hadOldFolder = oldFolder;
        return r;
    }

    void expectPair(const char* version) {
        const std::string v = version;
        EXPECT_EQ(readFileBytes(at(L"res\\app.asar")), v + " archive");
        EXPECT_EQ(readFileBytes(at(L"res\\app.asar.unpacked\\native\\addon.node")), v);
        EXPECT_TRUE(pathExists(at(L"res\\app.asar.unpacked\\" + wide(v) + L".only")));
        EXPECT_FALSE(pathExists(at(L"res\\app.asar.unpacked\\" + wide(v == "old" ? "new" : "old") + L".only")));
    }

    void expectNoWorkPath(const UnitPaths& paths) {
        for (const std::string* work : {&paths.archive.setAside, &paths.archive.ready, &paths.folder.setAside,
                                        &paths.folder.ready, &paths.journal, &paths.journalWork}) {
            EXPECT_FALSE(pathExists(wide(*work))) << *work;
        }
    }

private:
};

TEST_F(UnitSwapTest, BothNewOnesTakeThePlaceOfTheOldPair) {
    const UnitSwapRequest r = request(at(L"dl"), true, true);
    ASSERT_EQ(swapUnit(r), UnitSwap::replaced);
    expectPair("new");
    // Until the commit, the old pair is kept and the journal says forward.
    EXPECT_EQ(readFileBytes(wide(r.paths.archive.setAside)), "old archive");
    EXPECT_TRUE(pathExists(wide(r.paths.folder.setAside) + L"\\old.only"));
    EXPECT_TRUE(pathExists(wide(r.paths.journal)));
    commitUnit(r);
    expectPair("new");
    expectNoWorkPath(r.paths);
    EXPECT_FALSE(pathExists(at(L"dl\\app.asar")));
    EXPECT_FALSE(pathExists(at(L"dl\\app.asar.unpacked")));
}

TEST_F(UnitSwapTest, WithoutAnOldFolderTheNewOneIsPutInPlace) {
    const UnitSwapRequest r = request(at(L"dl"), true, false);
    ASSERT_EQ(swapUnit(r), UnitSwap::replaced);
    commitUnit(r);
    expectPair("new");
    expectNoWorkPath(r.paths);
}

TEST_F(UnitSwapTest, BothAreCopiedFromAnotherVolume) {
    const std::wstring other = otherVolume();
    if (other.empty()) GTEST_SKIP() << "no /dev/shm here";
    const UnitSwapRequest r = request(other, true, true);
    ASSERT_EQ(swapUnit(r), UnitSwap::replaced);
    expectPair("new");
    commitUnit(r);
    expectPair("new");
    expectNoWorkPath(r.paths);
    EXPECT_FALSE(pathExists(other + L"\\app.asar"));
    EXPECT_FALSE(pathExists(other + L"\\app.asar.unpacked"));
}

// A file of the old folder held open by another process (the app's child, a
// scanner): waited out for the retry budget, then both old ones stay.
TEST_F(UnitSwapTest, AHeldFileInTheOldFolderLeavesBothOld) {
    const std::wstring other = otherVolume();
    if (other.empty()) GTEST_SKIP() << "no /dev/shm here";
    const UnitSwapRequest r = request(other, true, true);
    testsupport::HeldOpen held(at(L"res\\app.asar.unpacked\\native\\addon.node"));
    EXPECT_EQ(swapUnit(r), UnitSwap::failed);
    held.release();
    expectPair("old");
    expectNoWorkPath(r.paths);
    EXPECT_TRUE(pathExists(other + L"\\app.asar.unpacked\\new.only"));
    EXPECT_EQ(readFileBytes(other + L"\\app.asar"), "new archive");
}

// The new archive cannot be moved (held without delete sharing): nothing
// changes, as every path the switch renames is checked first.
TEST_F(UnitSwapTest, AHeldNewArchiveLeavesBothOldBeforeAnyRename) {
    const UnitSwapRequest r = request(at(L"dl"), true, true);
    testsupport::HeldOpen held(at(L"dl\\app.asar"));
    EXPECT_EQ(swapUnit(r), UnitSwap::failed);
    held.release();
    expectPair("old");
    expectNoWorkPath(r.paths);
    EXPECT_TRUE(pathExists(at(L"dl\\app.asar.unpacked\\new.only")));
    EXPECT_EQ(readFileBytes(at(L"dl\\app.asar")), "new archive");
}

// Looks at the old folder's path, by attributes alone, until told to stop:
// how often, and how often the old folder was not there.
struct FolderWatch {
    std::wstring marker;
    std::atomic<bool> stop{false};
    int looks = 0;
    int away = 0;

    static DWORD WINAPI run(void* self) {
        FolderWatch& watch = *static_cast<FolderWatch*>(self);
        while (!watch.stop) {
            ++watch.looks;
            if (!pathExists(watch.marker)) ++watch.away;
            Sleep(5);
        }
        return 0;
    }
};

// The old archive's path cannot be replaced (the old archive held without
// delete sharing past the checks): the switch's last rename is refused. Each
// try is put back at once and the whole switch tried again, so that the old
// folder is at its path nearly all the time the retries take, not away from
// it; in the end both old ones stand, a read-only old archive with its
// attribute.
TEST_F(UnitSwapTest, ARefusedLastRenamePutsBothOldOnesBackAndKeepsTheAttribute) {
    UnitSwapRequest r = request(at(L"dl"), true, true);
    ASSERT_TRUE(SetFileAttributesW(at(L"res\\app.asar").c_str(), FILE_ATTRIBUTE_READONLY));
    r.oldArchiveIsReadOnly = true;
    FolderWatch watch;
    watch.marker = at(L"res\\app.asar.unpacked\\old.only");
    {
        testsupport::HeldOpen held(at(L"res\\app.asar"));
        HANDLE watcher = CreateThread(nullptr, 0, FolderWatch::run, &watch, 0, nullptr);
        ASSERT_NE(watcher, nullptr);
        EXPECT_EQ(swapUnit(r), UnitSwap::failed);
        watch.stop = true;
        WaitForSingleObject(watcher, INFINITE);
        CloseHandle(watcher);
    }
    EXPECT_GT(watch.looks, 100);
    EXPECT_LT(watch.away * 10, watch.looks) << watch.away << " of " << watch.looks << " looks";
    expectPair("old");
    EXPECT_NE(GetFileAttributesW(at(L"res\\app.asar").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // The old archive's second name could not go while the archive was
    // held; it is the old archive, which a next run clears as a leftover.
    EXPECT_EQ(readFileBytes(wide(r.paths.archive.setAside)), "old archive");
    SetFileAttributesW(wide(r.paths.archive.setAside).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide(r.paths.archive.setAside).c_str());
    expectNoWorkPath(r.paths);
    EXPECT_TRUE(pathExists(at(L"dl\\app.asar.unpacked\\new.only")));
    EXPECT_EQ(readFileBytes(at(L"dl\\app.asar")), "new archive");
    SetFileAttributesW(at(L"res\\app.asar").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace handover
