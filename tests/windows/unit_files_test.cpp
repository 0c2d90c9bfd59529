// What the unit swap asks of the system beyond the archive's own operations:
// a second name for the old archive, a folder copied whole (to another
// volume too), and a small file read back.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/unit_files.h"
#include "scratch_directory.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::isDirectory;
using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::writeFileBytes;

// Each test works in a scratch directory. Paths from at() are wide, for preparing and inspecting
// files directly; those from path() are the narrow strings that the functions under test take and
// repeat in their error texts.
class UnitFiles : public testsupport::ScratchDirectoryTest {
protected:
    UnitFiles() : ScratchDirectoryTest(L"unit-work") {}


    // A small tree with what an unpacked folder holds: nested folders, an
    // empty folder, an empty file, a name beyond ASCII.
    void makeTree(const std::wstring& root) {
        // Parents come first, because CreateDirectoryW makes only the last folder of a path.
        CreateDirectoryW(root.c_str(), nullptr);
        CreateDirectoryW((root + L"\\node_modules").c_str(), nullptr);
        CreateDirectoryW((root + L"\\node_modules\\native").c_str(), nullptr);
        CreateDirectoryW((root + L"\\empty").c_str(), nullptr);
        writeFileBytes(root + L"\\node_modules\\native\\addon.node", std::string(100000, 'n'));
        writeFileBytes(root + L"\\node_modules\\native\\package.json", "{}");
        writeFileBytes(root + L"\\nothing", "");
        writeFileBytes(root + L"\\caf\u00e9 \u4e2d.txt", "unicode");
    }
    void expectTree(const std::wstring& root) {
        EXPECT_EQ(readFileBytes(root + L"\\node_modules\\native\\addon.node"), std::string(100000, 'n'));
        EXPECT_EQ(readFileBytes(root + L"\\node_modules\\native\\package.json"), "{}");
        bool exists = false;
        // An empty file and a missing one both read as "", so the flag is what proves that the
        // empty file was copied.
        EXPECT_EQ(readFileBytes(root + L"\\nothing", &exists), "");
        EXPECT_TRUE(exists);
        EXPECT_EQ(readFileBytes(root + L"\\caf\u00e9 \u4e2d.txt"), "unicode");
        EXPECT_TRUE(isDirectory(root + L"\\empty"));
    }

private:
};

TEST_F(UnitFiles, AHardLinkIsASecondNameThatOutlivesAReplacement) {
    writeFileBytes(at(L"app.asar"), "old");
    // These functions return an empty optional on success and the error otherwise, so ASSERT_FALSE
    // here means that the call worked.
    ASSERT_FALSE(createHardLink(path(L"app.asar"), path(L"app.asar.handover-old")));
    const std::optional<FileStatus> first = fileStatus(path(L"app.asar"));
    const std::optional<FileStatus> second = fileStatus(path(L"app.asar.handover-old"));
    ASSERT_TRUE(first && second);
    // Both names must lead to one file; a copy with equal bytes would not do.
    EXPECT_TRUE(sameFile(*first, *second));
    writeFileBytes(at(L"new.asar"), "new");
    // The rename changes only what the name app.asar leads to. The old file keeps its other name,
    // and with it its contents.
    ASSERT_FALSE(moveReplacing(path(L"new.asar"), path(L"app.asar")));
    EXPECT_EQ(readFileBytes(at(L"app.asar")), "new");
    EXPECT_EQ(readFileBytes(at(L"app.asar.handover-old")), "old");
}

TEST_F(UnitFiles, AHardLinkNeverReplacesWhatStands) {
    writeFileBytes(at(L"app.asar"), "old");
    writeFileBytes(at(L"app.asar.handover-old"), "other");
    const std::optional<OsError> error = createHardLink(path(L"app.asar"), path(L"app.asar.handover-old"));
    ASSERT_TRUE(error);
    // rfind with position 0 tests for a prefix: the operation and both paths are fixed, while the
    // system's own message after them may vary.
    EXPECT_EQ(error->text().rfind("link " + path(L"app.asar") + " " + path(L"app.asar.handover-old") + ": ", 0), 0u)
        << error->text();
    EXPECT_EQ(readFileBytes(at(L"app.asar.handover-old")), "other");
    // A missing source is an error too, and no name is left behind for it.
    EXPECT_TRUE(createHardLink(path(L"missing"), path(L"link")));
    EXPECT_FALSE(pathExists(at(L"link")));
}

TEST_F(UnitFiles, AHardLinkToAnotherVolumeFails) {
    const std::wstring other = otherVolume();
    if (other.empty()) GTEST_SKIP() << "no /dev/shm here";
    writeFileBytes(at(L"app.asar"), "old");
    // A hard link is one more directory entry for a file on the same volume, so it cannot reach
    // across to another one.
    EXPECT_TRUE(createHardLink(path(L"app.asar"), utf8(other + L"\\link")));
    EXPECT_FALSE(pathExists(other + L"\\link"));
}

TEST_F(UnitFiles, AFolderIsCopiedWhole) {
    makeTree(at(L"new.unpacked"));
    ASSERT_FALSE(copyFolder(path(L"new.unpacked"), path(L"copy")));
    expectTree(at(L"copy"));
    // The source must come through unchanged, since this is a copy and not a move.
    expectTree(at(L"new.unpacked"));
}

TEST_F(UnitFiles, AFolderIsCopiedToAnotherVolume) {
    const std::wstring other = otherVolume();
    if (other.empty()) GTEST_SKIP() << "no /dev/shm here";
    makeTree(other + L"\\app.asar.unpacked");
    ASSERT_FALSE(copyFolder(utf8(other + L"\\app.asar.unpacked"), path(L"app.asar.unpacked.handover-new")));
    expectTree(at(L"app.asar.unpacked.handover-new"));
}

// The copy's destination is a work path: whatever stands there is never
// written into, however it got there.
TEST_F(UnitFiles, AFolderCopyRefusesADestinationThatStands) {
    makeTree(at(L"new.unpacked"));
    CreateDirectoryW(at(L"copy").c_str(), nullptr);
    writeFileBytes(at(L"copy\\kept"), "kept");
    const std::optional<OsError> error = copyFolder(path(L"new.unpacked"), path(L"copy"));
    ASSERT_TRUE(error);
    // The refusal comes from creating the destination folder, so the standing folder is not merged
    // into: its own file keeps its contents, and the source's top-level file "nothing" does not
    // appear in it.
    EXPECT_EQ(error->text().rfind("create " + path(L"copy") + ": ", 0), 0u) << error->text();
    EXPECT_EQ(readFileBytes(at(L"copy\\kept")), "kept");
    EXPECT_FALSE(pathExists(at(L"copy\\nothing")));
}

TEST_F(UnitFiles, AMissingSourceFailsAsItsListing) {
    const std::optional<OsError> error = copyFolder(path(L"missing"), path(L"copy"));
    ASSERT_TRUE(error);
    // The error names the source's listing and not the creation of the destination, which tells a
    // caller which of the two paths was at fault.
    EXPECT_EQ(error->text().rfind("list " + path(L"missing") + ": ", 0), 0u) << error->text();
}

// What a link inside leads to is never copied: a folder link or a file link
// ends the copy.
TEST_F(UnitFiles, ALinkInsideEndsTheCopy) {
    CreateDirectoryW(at(L"elsewhere").c_str(), nullptr);
    writeFileBytes(at(L"elsewhere\\secret"), "secret");
    // Each kind of link gets its own source and destination, such as new-file-link and
    // copy-file-link. A shared destination could still stand from the first round, and the copy
    // would then be refused for that reason instead of for the link.
    for (const wchar_t* link : {L"folder-link", L"file-link"}) {
        const std::wstring source = std::wstring(L"new-") + link;
        makeTree(at(source));
        testsupport::UnixLinks links;
        const std::wstring target = std::wstring(link) == L"folder-link" ? at(L"elsewhere") : at(L"elsewhere\\secret");
        // The link sits one level down, in node_modules, so the check has to hold in nested
        // folders and not just at the top of the tree.
        ASSERT_TRUE(links.make(at(source + L"\\node_modules\\") + link, target));
        const std::wstring copy = std::wstring(L"copy-") + link;
        const std::optional<OsError> error = copyFolder(path(source), path(copy));
        ASSERT_TRUE(error) << utf8(link);
        // The text is compared whole, unlike the prefix checks above, because "is a link" is a
        // fixed reason and no message from the system follows it.
        EXPECT_EQ(error->text(), "copy " + path(source + L"\\node_modules\\" + link) + ": is a link");
        EXPECT_FALSE(pathExists(at(copy + L"\\node_modules\\") + link));
        testsupport::removeTreeWithLinks(at(source));
    }
}

TEST_F(UnitFiles, TheStartOfAFileIsReadUpToTheLimit) {
    writeFileBytes(at(L"journal"), "0123456789");
    std::string contents;
    ASSERT_FALSE(readFileStart(path(L"journal"), 4096, contents));
    EXPECT_EQ(contents, "0123456789");
    // A limit below the file's size is no error: of ten bytes, the first four are returned. They
    // replace the earlier contents of the string and are not appended to them.
    ASSERT_FALSE(readFileStart(path(L"journal"), 4, contents));
    EXPECT_EQ(contents, "0123");
    writeFileBytes(at(L"empty"), "");
    // The string still holds "0123" from the read before, so an empty file has to clear it. Empty
    // is a success, while the missing file below is an error from the open.
    ASSERT_FALSE(readFileStart(path(L"empty"), 4096, contents));
    EXPECT_EQ(contents, "");
    const std::optional<OsError> error = readFileStart(path(L"missing"), 4096, contents);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text().rfind("open " + path(L"missing") + ": ", 0), 0u);
}

}  // namespace
}  // namespace handover
