// The old unpacked folder's check while the app quits: it waits for the work
// before it and for the app's exit, and passes only a folder with nothing
// held in it.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/idle_work.h"
#include "core/update_request.h"
#include "processes.h"
#include "scratch_directory.h"
#include "stages/old_folder_check.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::writeFileBytes;

// Work that is pending for a given number of slices.
class Slices final : public IdleWork {
public:
    explicit Slices(int count) : left(count) {}
    bool pending() override { return left > 0; }
    void doSlice() override { --left; }
    int left;
};

class OldFolderCheckTest : public testsupport::ScratchDirectoryTest {
protected:
    OldFolderCheckTest() : ScratchDirectoryTest(L"old-folder-check") {}

    void SetUp() override {
        ScratchDirectoryTest::SetUp();
        testsupport::makeUnpackedFolder(at(L"app.asar.unpacked"), "old");
        writeFileBytes(at(L"app.asar"), "old");
    }

    UpdateRequest request(std::int64_t pid, bool unit = true) {
        return UpdateRequest{path(L"new.asar"), path(L"app.asar"), path(L"App.exe"), pid, true,
                             unit ? path(L"new.asar.unpacked") : std::string()};
    }

    // Runs the check's slices as a wait would: while it says there is work.
    static void runPending(IdleWork& work) {
        for (int slices = 0; work.pending() && slices < 100; ++slices) work.doSlice();
    }

    std::string folder() { return path(L"app.asar.unpacked"); }
};

TEST_F(OldFolderCheckTest, RunsAfterTheWorkBeforeItAndOnlyOnceTheAppIsGone) {
    testsupport::Sleeper app(L"forever", 0);
    Slices hash(3);
    OldFolderCheck check(request(app.pid()), hash);
    runPending(check);
    EXPECT_EQ(hash.left, 0);
    // The app still holds its files: nothing is checked yet.
    EXPECT_FALSE(check.pending());
    EXPECT_FALSE(check.passed(folder()));
    TerminateProcess(app.handle(), 0);
    ASSERT_TRUE(app.waitForExit());
    app.release();
    EXPECT_TRUE(check.pending());
    runPending(check);
    EXPECT_FALSE(check.pending());
    EXPECT_TRUE(check.passed(folder()));
    // Another spelling, or another folder, is not the one checked.
    EXPECT_FALSE(check.passed(path(L"other.unpacked")));
}

TEST_F(OldFolderCheckTest, AHeldFileFailsItAndNoUnitChecksNothing) {
    Slices none(0);
    // This process's own id counts as an app that is gone.
    const std::int64_t gone = GetCurrentProcessId();
    {
        testsupport::HeldOpen held(at(L"app.asar.unpacked\\native\\addon.node"));
        OldFolderCheck check(request(gone), none);
        runPending(check);
        EXPECT_FALSE(check.passed(folder()));
    }
    OldFolderCheck withoutUnit(request(gone, false), none);
    EXPECT_FALSE(withoutUnit.pending());
    EXPECT_FALSE(withoutUnit.passed(folder()));
}

}  // namespace
}  // namespace handover
