// What the archive swap asks of the system besides plain file operations:
// renames that refuse to replace, the flush, what a path finally names, and
// the lock that keeps two updaters of one archive apart.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/identity.h"
#include "platform/update_lock.h"
#include "scratch_directory.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::wide;
using testsupport::writeFileBytes;

// In these tests at() gives the wide path for direct Windows calls and path() the narrow one for
// the functions under test. Those return an optional error, so EXPECT_FALSE on a call means that
// it succeeded.
class SwapOperations : public testsupport::ScratchDirectoryTest {
protected:
    SwapOperations() : ScratchDirectoryTest(L"swap-work") {}
};

TEST_F(SwapOperations, ARenameThatMustNotReplaceLeavesBothInPlace) {
    writeFileBytes(at(L"a"), "a");
    writeFileBytes(at(L"b"), "b");
    std::optional<OsError> error = moveWithoutReplacing(path(L"a"), path(L"b"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text().rfind("rename " + path(L"a") + " " + path(L"b") + ": ", 0), 0u) << error->text();
    // A taken target name does not go away by waiting, so this refusal must not count as one worth
    // another try.
    EXPECT_FALSE(mayPassSoon(*error));
    EXPECT_EQ(readFileBytes(at(L"a")), "a");
    EXPECT_EQ(readFileBytes(at(L"b")), "b");
}

TEST_F(SwapOperations, AFolderIsRenamedWholeInOneStep) {
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    writeFileBytes(at(L"dir\\inside"), "x");
    // The file inside is read under the new name below, which shows that the folder moved with its
    // contents.
    EXPECT_FALSE(moveWithoutReplacing(path(L"dir"), path(L"moved")));
    EXPECT_EQ(readFileBytes(at(L"moved\\inside")), "x");
    EXPECT_FALSE(pathExists(at(L"dir")));
}

TEST_F(SwapOperations, AFileHeldWithoutDeleteSharingIsRefusedForAMoment) {
    writeFileBytes(at(L"held"), "x");
    testsupport::HeldOpen held(at(L"held"));
    std::optional<OsError> error = moveWithoutReplacing(path(L"held"), path(L"moved"));
    ASSERT_TRUE(error);
    // Unlike a taken name, a sharing refusal ends when the holder lets go. The same call succeeds
    // after the release below.
    EXPECT_TRUE(mayPassSoon(*error)) << error->text();
    held.release();
    EXPECT_FALSE(moveWithoutReplacing(path(L"held"), path(L"moved")));
}

TEST_F(SwapOperations, AFlushedFileKeepsItsBytes) {
    File file;
    ASSERT_FALSE(createForCopy(path(L"copy"), file));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(static_cast<HANDLE>(file.nativeHandle()), "bytes", 5, &written, nullptr));
    // The flush needs the handle still open, so it comes between the write and the close.
    EXPECT_FALSE(flushToDisk(file, path(L"copy")));
    file.close();
    EXPECT_EQ(readFileBytes(at(L"copy")), "bytes");
}

TEST_F(SwapOperations, FinalAndFullPathsNameTheSameFileAsItsSpellings) {
    CreateDirectoryW(at(L"Dir").c_str(), nullptr);
    writeFileBytes(at(L"Dir\\File.asar"), "x");
    const std::optional<FileIdentity> file = fileIdentity(path(L"Dir\\File.asar"));
    ASSERT_TRUE(file);
    // One spelling differs in case and has a "." step, the other goes out of the folder and back
    // in by "..". Both must lead to the identity taken above.
    for (const std::string& spelling : {path(L"DIR\\.\\file.ASAR"), path(L"Dir\\..\\Dir\\File.asar")}) {
        const std::string final = finalPath(spelling);
        EXPECT_EQ(final.rfind("\\\\?\\", 0), 0u) << final;
        // file is known to hold a value here, so a path whose identity cannot be found fails the
        // comparison instead of matching by being empty too.
        EXPECT_EQ(fileIdentity(final), file) << final;
        const std::string full = fullPath(spelling);
        EXPECT_EQ(fileIdentity(full), file) << full;
    }
    // finalPath has nothing to ask about a missing file and answers with an empty string. fullPath
    // must turn the bare 13-character name into something longer.
    EXPECT_EQ(finalPath(path(L"missing")), "");
    EXPECT_EQ(fullPath("relative.asar").size() > std::string("relative.asar").size(), true);
    EXPECT_EQ(fileIdentity(ownExecutablePath()), fileIdentity(utf8(testsupport::moduleDirectory()) + "\\windows_tests.exe"));
}

// ----- links: removed as themselves, or left with "is a link"

TEST_F(SwapOperations, ALinkIsNeverRemovedThroughAndWhatItLeadsToStays) {
    // Both targets lie outside the tree and have known contents, so a removal that went through a
    // link would show as a missing or changed file.
    CreateDirectoryW(at(L"target").c_str(), nullptr);
    writeFileBytes(at(L"target\\kept"), "kept");
    writeFileBytes(at(L"target.asar"), "target");
    CreateDirectoryW(at(L"tree").c_str(), nullptr);
    writeFileBytes(at(L"tree\\plain"), "plain");
    testsupport::UnixLinks links;
    ASSERT_TRUE(links.make(at(L"tree\\file-link"), at(L"target.asar")));
    ASSERT_TRUE(links.make(at(L"tree\\folder-link"), at(L"target")));
    ASSERT_TRUE(links.make(at(L"file-link"), at(L"target.asar")));
    ASSERT_TRUE(links.make(at(L"folder-link"), at(L"target")));

    // Wine opens a Unix link as what it leads to: it cannot be removed as
    // itself there, and stays.
    struct Case {
        const char* operation;
        std::optional<OsError> (*call)(const std::string&);
        std::wstring path;
        // Empty for the tree, which holds two links, so the error may name either. Otherwise it is
        // the one path that the error must name.
        std::wstring refused;
    } cases[] = {
        {"checkRemovable", checkRemovable, at(L"tree"), L""},
        {"checkMovable", checkMovable, at(L"tree"), L""},
        {"removeAll", removeAll, at(L"tree"), L""},
        {"removeAll", removeAll, at(L"file-link"), at(L"file-link")},
        {"removeAll", removeAll, at(L"folder-link"), at(L"folder-link")},
        {"removeWorkFile", removeWorkFile, at(L"file-link"), at(L"file-link")},
        {"removeWorkFile", removeWorkFile, at(L"folder-link"), at(L"folder-link")},
    };
    // The order of the rows matters: the two checks run while the tree is whole, and removeAll
    // then takes its plain file. Each row must report an error and leave both targets readable.
    for (const Case& c : cases) {
        const std::optional<OsError> error = c.call(utf8(c.path));
        ASSERT_TRUE(error) << c.operation << " " << utf8(c.path);
        if (!c.refused.empty()) {
            EXPECT_EQ(error->text(), "remove " + utf8(c.refused) + ": is a link") << c.operation;
        } else {
            // Either link of the tree may be met first.
            EXPECT_TRUE(error->text() == "remove " + path(L"tree\\file-link") + ": is a link" ||
                        error->text() == "remove " + path(L"tree\\folder-link") + ": is a link")
                << c.operation << ": " << error->text();
        }
        EXPECT_EQ(readFileBytes(at(L"target.asar")), "target") << c.operation << " " << utf8(c.path);
        EXPECT_EQ(readFileBytes(at(L"target\\kept")), "kept") << c.operation << " " << utf8(c.path);
    }
    // The removal took what it could; the check took nothing.
    EXPECT_FALSE(pathExists(at(L"tree\\plain")));
}

TEST_F(SwapOperations, LinksDeepInATreeStayAsLinksAndWhatTheyLeadToIsUntouched) {
    // Entries are opened by their names in their folders' handles, where
    // Wine follows a Unix link whatever the open asks: each link must be
    // caught all the same, be it to a file, to a folder outside the tree or
    // to a folder inside it.
    CreateDirectoryW(at(L"outside").c_str(), nullptr);
    writeFileBytes(at(L"outside\\kept"), "kept");
    writeFileBytes(at(L"outside.asar"), "outside");
    // Makes tree\tree\tree, so that the links below sit at different depths.
    testsupport::directoryChain(directory_, 3, L"tree");
    CreateDirectoryW(at(L"tree\\inner").c_str(), nullptr);
    writeFileBytes(at(L"tree\\inner\\inner-kept"), "inner");
    writeFileBytes(at(L"tree\\tree\\plain"), "plain");
    // The third link leads to a folder of the same tree. That folder is removed in its own right,
    // while the link to it must stay.
    const struct {
        std::wstring link;
        std::wstring target;
    } links[] = {
        {L"tree\\tree\\tree\\file-link", L"outside.asar"},
        {L"tree\\tree\\folder-link", L"outside"},
        {L"tree\\tree\\inner-link", L"tree\\inner"},
    };
    testsupport::UnixLinks made;
    for (const auto& link : links) ASSERT_TRUE(made.make(at(link.link), at(link.target))) << utf8(link.link);

    // removeAll comes last, because the checks need the tree complete and it does not survive the
    // removal.
    for (auto* call : {checkRemovable, checkMovable, removeAll}) {
        const std::optional<OsError> error = call(path(L"tree"));
        ASSERT_TRUE(error);
        // The walk reports one link, and which of the three it meets first is left open, so a
        // match with any of them will do.
        bool namesALink = false;
        for (const auto& link : links) namesALink |= error->text() == "remove " + path(link.link) + ": is a link";
        EXPECT_TRUE(namesALink) << error->text();
        EXPECT_EQ(readFileBytes(at(L"outside.asar")), "outside");
        EXPECT_EQ(readFileBytes(at(L"outside\\kept")), "kept");
        // Each link is still there, and still leads where it led.
        EXPECT_EQ(readFileBytes(at(L"tree\\tree\\tree\\file-link")), "outside");
        // Reading through the link proves two things at once: the link was not removed, and its
        // target still has its file.
        EXPECT_EQ(readFileBytes(at(L"tree\\tree\\folder-link\\kept")), "kept");
    }
    // The removal took all else, the folder the link inside the tree led to
    // among it; the check before it took nothing.
    EXPECT_FALSE(pathExists(at(L"tree\\tree\\plain")));
    EXPECT_FALSE(pathExists(at(L"tree\\inner")));
}

// A folder to be moved must hold no link at all: one that could be removed
// as itself still leads out of the folder once it is moved.
TEST_F(SwapOperations, TheMoveCheckRefusesEveryLinkAndChangesNothing) {
    CreateDirectoryW(at(L"outside").c_str(), nullptr);
    writeFileBytes(at(L"outside\\kept"), "kept");
    CreateDirectoryW(at(L"tree").c_str(), nullptr);
    CreateDirectoryW(at(L"tree\\sub").c_str(), nullptr);
    writeFileBytes(at(L"tree\\sub\\plain"), "plain");
    EXPECT_FALSE(checkMovable(path(L"tree")));
    // A missing folder is no obstacle to the move, so the check reports no error for it.
    EXPECT_FALSE(checkMovable(path(L"missing")));
    {
        // The error must name the held file itself, two levels down, and not the folder that was
        // asked about. The block ends the hold before the link is made, so the next refusal can
        // come from the link alone.
        testsupport::HeldOpen held(at(L"tree\\sub\\plain"));
        const std::optional<OsError> heldError = checkMovable(path(L"tree"));
        ASSERT_TRUE(heldError);
        EXPECT_EQ(heldError->path, path(L"tree\\sub\\plain"));
        EXPECT_TRUE(mayPassSoon(*heldError)) << heldError->text();
    }
    testsupport::UnixLinks links;
    ASSERT_TRUE(links.make(at(L"tree\\sub\\folder-link"), at(L"outside")));
    const std::optional<OsError> error = checkMovable(path(L"tree"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "remove " + path(L"tree\\sub\\folder-link") + ": is a link");
    EXPECT_EQ(readFileBytes(at(L"tree\\sub\\plain")), "plain");
    EXPECT_EQ(readFileBytes(at(L"outside\\kept")), "kept");
}

TEST_F(SwapOperations, TheRemovalCheckDeletesNothingAndNamesWhatIsHeld) {
    CreateDirectoryW(at(L"tree").c_str(), nullptr);
    CreateDirectoryW(at(L"tree\\sub").c_str(), nullptr);
    writeFileBytes(at(L"tree\\a"), "a");
    writeFileBytes(at(L"tree\\sub\\held"), "held");
    writeFileBytes(at(L"read-only"), "r");
    // Windows refuses a plain delete of a read-only file. The check must still call it removable,
    // in line with removeWorkFile, which does remove one.
    SetFileAttributesW(at(L"read-only").c_str(), FILE_ATTRIBUTE_READONLY);
    for (const wchar_t* name : {L"tree", L"read-only", L"missing"}) {
        EXPECT_FALSE(checkRemovable(path(name))) << utf8(name);
    }
    {
        testsupport::HeldOpen held(at(L"tree\\sub\\held"));
        const std::optional<OsError> error = checkRemovable(path(L"tree"));
        ASSERT_TRUE(error);
        // ERROR_SHARING_VIOLATION: held open elsewhere without FILE_SHARE_DELETE.
        EXPECT_EQ(error->code, DWORD(ERROR_SHARING_VIOLATION));
        // The path is that of the file in the way, which lets a message tell the user what is
        // held.
        EXPECT_EQ(error->path, path(L"tree\\sub\\held"));
        EXPECT_TRUE(mayPassSoon(*error));
    }
    EXPECT_EQ(readFileBytes(at(L"tree\\a")), "a");
    EXPECT_EQ(readFileBytes(at(L"tree\\sub\\held")), "held");
    EXPECT_EQ(readFileBytes(at(L"read-only")), "r");
}

TEST_F(SwapOperations, AWorkFileIsRemovedAsANameAndADirectoryStays) {
    writeFileBytes(at(L"unrelated"), "unrelated");
    // The hard link is a second name for the same file. Removing it must take away that name only
    // and leave the bytes reachable as "unrelated".
    ASSERT_TRUE(CreateHardLinkW(at(L"hard-link").c_str(), at(L"unrelated").c_str(), nullptr));
    writeFileBytes(at(L"read-only"), "r");
    SetFileAttributesW(at(L"read-only").c_str(), FILE_ATTRIBUTE_READONLY);
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    writeFileBytes(at(L"dir\\inside"), "x");
    // None of the four is an error, not even the directory that stays or the name that is missing.
    // A caller therefore cannot take a clean result as proof that the name is free.
    for (const wchar_t* name : {L"hard-link", L"read-only", L"dir", L"missing"}) {
        EXPECT_FALSE(removeWorkFile(path(name))) << utf8(name);
    }
    EXPECT_FALSE(pathExists(at(L"hard-link")));
    EXPECT_FALSE(pathExists(at(L"read-only")));
    EXPECT_EQ(readFileBytes(at(L"unrelated")), "unrelated");
    EXPECT_EQ(readFileBytes(at(L"dir\\inside")), "x");
}

TEST_F(SwapOperations, ADirectoryEntryHasItsLongNameAndIsALinkOnlyWhereItLeadsElsewhere) {
    writeFileBytes(at(L"app.asar"), "x");
    CreateDirectoryW(at(L"folder").c_str(), nullptr);
    writeFileBytes(at(L"folder\\inner.asar"), "x");
    // Beyond 260 characters, where Wine gives no final path.
    const std::wstring deep = testsupport::deepDirectory(directory_);
    writeFileBytes(L"\\\\?\\" + deep + L"\\deep.asar", "x");
    testsupport::UnixLinks links;
    ASSERT_TRUE(links.make(at(L"file-link"), at(L"app.asar")));
    ASSERT_TRUE(links.make(at(L"folder-link"), at(L"folder")));
    wchar_t shortName[MAX_PATH] = {};
    // GetShortPathNameW returns 0 on failure, for instance when the file does not exist, so
    // app.asar is written first.
    ASSERT_NE(GetShortPathNameW(at(L"app.asar").c_str(), shortName, MAX_PATH), 0u);

    // name is the entry's stored name, whatever case, short form or trailing backslash the path
    // was given with. A link is reported under its own name, not its target's.
    struct Case {
        std::string path;
        const char* name;
        bool isLink;
    } cases[] = {
        {path(L"app.asar"), "app.asar", false},
        {utf8(shortName), "app.asar", false},
        {path(L"APP.ASAR"), "app.asar", false},
        {path(L"folder\\..\\app.asar"), "app.asar", false},
        {path(L"folder") + "\\", "folder", false},
        // Reached through a linked folder, the entry is still itself.
        {path(L"folder-link\\inner.asar"), "inner.asar", false},
        {utf8(deep) + "\\deep.asar", "deep.asar", false},
        {path(L"file-link"), "file-link", true},
        {path(L"folder-link"), "folder-link", true},
    };
    for (const Case& c : cases) {
        const std::optional<DirectoryEntry> entry = directoryEntry(c.path);
        ASSERT_TRUE(entry) << c.path;
        EXPECT_EQ(entry->name, c.name) << c.path;
        EXPECT_EQ(entry->isLink, c.isLink) << c.path;
    }
    // A drive's root is not an entry of any directory. "a*" would match app.asar if it were taken
    // as a search pattern, so it must be refused as a name.
    for (const std::string& none : {path(L"missing"), std::string("C:\\"), path(L"a*")}) {
        EXPECT_FALSE(directoryEntry(none)) << none;
    }
}

// Another thread is as good as another process for a mutex: its owner is a
// thread, and a thread may take a mutex it owns again.
struct LockAttempt {
    std::string path;
    bool heldElsewhere = false;
};

// Tries the lock from a second thread, since on the calling thread a mutex it already owns would
// be granted again and the lock would look free.
bool heldElsewhere(const std::string& path) {
    LockAttempt attempt{path};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* argument) -> DWORD {
            auto* attempt = static_cast<LockAttempt*>(argument);
            // The lock is a temporary that ends with this statement, so one attempt does not stand
            // in the way of the next.
            attempt->heldElsewhere = UpdateLock(attempt->path).heldElsewhere();
            return 0;
        },
        &attempt, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    // The thread writes to attempt on this function's stack, so the function must not return
    // before the thread has ended.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return attempt.heldElsewhere;
}

TEST_F(SwapOperations, TheLockKeepsOutOtherUpdatersOfTheSameArchiveOnly) {
    writeFileBytes(at(L"app.asar"), "archive");
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_NE(GetShortPathNameW(at(L"app.asar").c_str(), shortName, MAX_PATH), 0u);
    // The four-letter extension does not fit the 8.3 form, so the short name should differ. If it
    // did not, the short spelling below would test nothing new.
    ASSERT_NE(std::wstring(shortName), at(L"app.asar"));
    {
        // Held by this thread to the end of the block, while the attempts below come from other
        // threads.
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
        // A name that merely begins with the archive's path is a different file and has a lock of
        // its own.
        EXPECT_FALSE(heldElsewhere(path(L"app.asar.handover-new")));
    }
    // With the block left and the lock destroyed, the same archive can be locked again.
    EXPECT_FALSE(heldElsewhere(path(L"app.asar")));
}

}  // namespace
}  // namespace handover
