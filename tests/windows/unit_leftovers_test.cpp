// A cut-off unit swap, laid out on real files by the swap's own steps cut
// after each of them, is finished by the next run into a matching pair.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/unit_journal.h"
#include "platform/files.h"
#include "platform/unit_files.h"
#include "scratch_directory.h"
#include "stages/unit_leftovers.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::isDirectory;
using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::wide;
using testsupport::writeFileBytes;

class UnitLeftoversTest : public testsupport::ScratchDirectoryTest {
protected:
    UnitLeftoversTest() : ScratchDirectoryTest(L"unit-leftovers") {}

    void makeFolder(const std::wstring& folder, const std::string& version) {
        testsupport::makeUnpackedFolder(folder, version);
    }
    // The version a folder holds, "" for none.
    std::string folderVersion(const std::string& folder) {
        return readFileBytes(wide(folder) + L"\\native\\addon.node");
    }
};

struct Scenario {
    bool hadOldArchive, hadOldFolder, archiveCopied, folderCopied, archiveLinked;
    // The old archive is a folder, set aside by a rename.
    bool folderArchive;
};

TEST_F(UnitLeftoversTest, EveryCutOfTheSwapIsFinishedIntoAMatchingPair) {
    for (int bits = 0; bits < 64; ++bits) {
        const Scenario s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0,
                         (bits & 32) != 0};
        if (!s.hadOldArchive && (s.archiveLinked || s.folderArchive)) continue;
        if (s.folderArchive && s.archiveLinked) continue;
        const UnitPaths paths = unitPaths(path(L"res\\app.asar"));
        const std::string newArchive = path(L"dl\\app.asar");
        const std::string newFolder = path(L"dl\\app.asar.unpacked");
        std::vector<std::function<std::optional<OsError>()>> steps;
        if (s.archiveCopied) {
            steps.push_back([&] { return writeDocumentVia(paths.archive.ready, paths.journalWork, "new"); });
        }
        if (s.folderCopied) steps.push_back([&] { return copyFolder(newFolder, paths.folder.ready); });
        steps.push_back([&] {
            return writeDocumentVia(paths.journal, paths.journalWork,
                                    journalDocument({UnitFinish::back, s.hadOldArchive, s.hadOldFolder}));
        });
        if (s.hadOldArchive && s.archiveLinked) {
            steps.push_back([&] { return createHardLink(paths.archive.placed, paths.archive.setAside); });
        }
        if (s.hadOldFolder) {
            steps.push_back([&] { return moveWithoutReplacing(paths.folder.placed, paths.folder.setAside); });
        }
        steps.push_back([&] {
            return moveWithoutReplacing(s.folderCopied ? paths.folder.ready : newFolder, paths.folder.placed);
        });
        if (s.hadOldArchive && !s.archiveLinked) {
            steps.push_back([&] { return moveWithoutReplacing(paths.archive.placed, paths.archive.setAside); });
        }
        steps.push_back(
            [&] { return moveReplacing(s.archiveCopied ? paths.archive.ready : newArchive, paths.archive.placed); });
        steps.push_back([&] {
            return writeDocumentVia(paths.journal, paths.journalWork,
                                    journalDocument({UnitFinish::forward, s.hadOldArchive, s.hadOldFolder}));
        });
        steps.push_back([&] { return removeAll(paths.archive.setAside); });
        steps.push_back([&] { return removeAll(paths.folder.setAside); });
        steps.push_back([&] { return removeWorkFile(paths.journal); });

        for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
            const std::string label = "scenario " + std::to_string(bits) + " cut after " + std::to_string(cut);
            testsupport::removeTree(at(L"res"));
            testsupport::removeTree(at(L"dl"));
            CreateDirectoryW(at(L"res").c_str(), nullptr);
            CreateDirectoryW(at(L"dl").c_str(), nullptr);
            if (s.hadOldArchive && s.folderArchive) {
                makeFolder(at(L"res\\app.asar"), "old");
            } else if (s.hadOldArchive) {
                writeFileBytes(at(L"res\\app.asar"), "old");
            }
            if (s.hadOldFolder) makeFolder(at(L"res\\app.asar.unpacked"), "old");
            writeFileBytes(at(L"dl\\app.asar"), "new");
            makeFolder(at(L"dl\\app.asar.unpacked"), "new");
            for (std::size_t i = 0; i < cut; ++i) ASSERT_FALSE(steps[i]()) << label << " step " << i;

            const UnitLeftovers outcome = finishCutOffUnit(paths);
            EXPECT_TRUE(outcome == UnitLeftovers::sorted || outcome == UnitLeftovers::none) << label;
            const std::string archive = isDirectory(at(L"res\\app.asar")) ? folderVersion(paths.archive.placed)
                                                                            : readFileBytes(at(L"res\\app.asar"));
            const std::string folder = folderVersion(paths.folder.placed);
            const bool oldPair = archive == (s.hadOldArchive ? "old" : "") && folder == (s.hadOldFolder ? "old" : "");
            const bool newPair = archive == "new" && folder == "new";
            EXPECT_TRUE(oldPair || newPair) << label << ": archive '" << archive << "' folder '" << folder << "'";
            if (cut + 3 >= steps.size()) EXPECT_TRUE(newPair) << label;
            for (const std::string* work : {&paths.archive.setAside, &paths.archive.ready, &paths.folder.setAside,
                                            &paths.folder.ready, &paths.journal, &paths.journalWork}) {
                EXPECT_FALSE(pathExists(wide(*work))) << label << ": " << *work;
            }
            // The next run finds nothing to do.
            EXPECT_EQ(finishCutOffUnit(paths), UnitLeftovers::none) << label;
        }
    }
}

// A journal that is damaged (a changed byte) says nothing: the leftovers
// are sorted as those of a run that never began its switch, and it goes.
TEST_F(UnitLeftoversTest, ADamagedJournalIsNoDecision) {
    const UnitPaths paths = unitPaths(path(L"app.asar"));
    writeFileBytes(at(L"app.asar"), "new");
    makeFolder(at(L"app.asar.unpacked.handover-old"), "old");
    std::string journal = journalDocument({UnitFinish::back, true, true});
    journal[journal.size() - 2] ^= 1;
    writeFileBytes(wide(paths.journal), journal);
    EXPECT_EQ(finishCutOffUnit(paths), UnitLeftovers::sorted);
    EXPECT_EQ(folderVersion(paths.folder.placed), "old");
    EXPECT_FALSE(pathExists(wide(paths.journal)));
    EXPECT_FALSE(pathExists(wide(paths.folder.setAside)));
}

// Going back to an old archive that is nowhere: nothing is touched, and the
// journal stays for a later look.
TEST_F(UnitLeftoversTest, AnOldOneThatIsNowhereTouchesNothing) {
    const UnitPaths paths = unitPaths(path(L"app.asar"));
    makeFolder(at(L"app.asar.unpacked"), "new");
    makeFolder(at(L"app.asar.unpacked.handover-old"), "old");
    writeFileBytes(wide(paths.journal), journalDocument({UnitFinish::back, true, true}));
    EXPECT_EQ(finishCutOffUnit(paths), UnitLeftovers::lost);
    EXPECT_EQ(folderVersion(paths.folder.placed), "new");
    EXPECT_EQ(folderVersion(paths.folder.setAside), "old");
    EXPECT_TRUE(pathExists(wide(paths.journal)));
}

// A file in the new folder held open by another process holds up the
// put-back or the removal of what it parked for the retry budget; the run
// then fails and leaves the journal, so that the next run finishes the same
// way.
TEST_F(UnitLeftoversTest, AHeldFileLeavesTheJournalForTheNextRun) {
    const UnitPaths paths = unitPaths(path(L"app.asar"));
    writeFileBytes(at(L"app.asar"), "new");
    writeFileBytes(at(L"app.asar.handover-old"), "old");
    makeFolder(at(L"app.asar.unpacked"), "new");
    makeFolder(at(L"app.asar.unpacked.handover-old"), "old");
    writeFileBytes(wide(paths.journal), journalDocument({UnitFinish::back, true, true}));
    {
        testsupport::HeldOpen held(at(L"app.asar.unpacked\\native\\addon.node"));
        const UnitLeftovers outcome = finishCutOffUnit(paths);
        EXPECT_TRUE(pathExists(wide(paths.journal)));
        // Wine renames a folder whatever is held in it: the new one makes
        // way and the old pair is back at once, but the parked folder cannot
        // be removed. Windows refuses that rename: the new one stays.
        if (outcome == UnitLeftovers::notRemoved) {
            EXPECT_EQ(readFileBytes(at(L"app.asar")), "old");
            EXPECT_EQ(folderVersion(paths.folder.placed), "old");
            EXPECT_EQ(folderVersion(paths.folder.ready), "new");
        } else {
            EXPECT_EQ(outcome, UnitLeftovers::notRestored);
        }
    }
    EXPECT_EQ(finishCutOffUnit(paths), UnitLeftovers::sorted);
    EXPECT_EQ(readFileBytes(at(L"app.asar")), "old");
    EXPECT_EQ(folderVersion(paths.folder.placed), "old");
}

}  // namespace
}  // namespace handover

namespace handover {
namespace {

// A link at the set-aside path leads elsewhere: it is never put back in the
// archive's place, and goes as itself (where the system cannot remove it as
// itself, the run ends with it named, and what it leads to untouched).
TEST_F(UnitLeftoversTest, ALinkAtTheSetAsidePathIsNeverPutBack) {
    const UnitPaths paths = unitPaths(path(L"app.asar"));
    writeFileBytes(at(L"target.asar"), "target");
    testsupport::UnixLinks links;
    ASSERT_TRUE(links.make(at(L"app.asar.handover-old"), at(L"target.asar")));
    const UnitLeftovers outcome = finishCutOffUnit(paths);
    EXPECT_FALSE(pathExists(at(L"app.asar")));
    EXPECT_EQ(readFileBytes(at(L"target.asar")), "target");
    if (pathExists(at(L"app.asar.handover-old"))) {
        EXPECT_EQ(outcome, UnitLeftovers::notRemoved);
    } else {
        EXPECT_EQ(outcome, UnitLeftovers::sorted);
    }
}

}  // namespace
}  // namespace handover
