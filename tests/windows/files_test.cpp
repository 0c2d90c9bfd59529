// The file operations of the archive replacement against real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/windows/system_path.h"
#include "scratch_directory.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::wide;
using testsupport::writeFileBytes;

// Runs the file operations against real files in a scratch directory, where at() gives a wide path
// for direct Win32 calls and path() gives the string that the operations take. A test sets its
// scene with Win32 calls or test helpers, calls the operation, and then looks at the disk apart
// from the returned error, because a clean return alone does not show what happened to the files.
// Errors come back as optional OsError values and are compared as text, so verb, path and cause
// are all checked together. Handles that block an operation live in inner scopes or are closed
// before later steps that need the file free.
class FileOperations : public testsupport::ScratchDirectoryTest {
protected:
    FileOperations() : ScratchDirectoryTest(L"files-work") {}
};

// Folds success and failure into one string, so a failed comparison prints the actual error, and
// success is checked in the same way as an exact message.
std::string errorText(const std::optional<OsError>& error) { return error ? error->text() : "(no error)"; }

// ----- status look-up

TEST_F(FileOperations, StatusOfFilesAndDirectoriesAndNothingForTheMissing) {
    writeFileBytes(at(L"file"), "x");
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    std::optional<FileStatus> file = fileStatus(path(L"file"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->isDirectory);
    std::optional<FileStatus> dir = fileStatus(path(L"dir"));
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->isDirectory);
    EXPECT_FALSE(sameFile(*file, *dir));

    // An absent name, an absent parent, a file used as a folder and an empty path all give the
    // same empty result, so a caller cannot tell them apart.
    EXPECT_FALSE(fileStatus(path(L"missing")));
    EXPECT_FALSE(fileStatus(path(L"missing\\below")));
    EXPECT_FALSE(fileStatus(path(L"file\\below")));
    EXPECT_FALSE(fileStatus(""));
}

TEST_F(FileOperations, StatusIsNotHeldBackByAFileHeldOpen) {
    writeFileBytes(at(L"held"), "x");
    // The same kind of hold makes removeAll fail with a sharing violation further down; a status
    // look-up must still get through.
    testsupport::HeldOpen held(at(L"held"));
    EXPECT_TRUE(fileStatus(path(L"held")));
}

TEST_F(FileOperations, SameFileWhateverTheSpelling) {
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    writeFileBytes(at(L"dir\\app.asar"), "x");
    // Same folder and same contents as app.asar, so neither can be what sameFile goes by.
    writeFileBytes(at(L"dir\\other.asar"), "x");
    ASSERT_TRUE(CreateHardLinkW(at(L"hard.asar").c_str(), at(L"dir\\app.asar").c_str(), nullptr));
    const std::optional<FileStatus> original = fileStatus(path(L"dir\\app.asar"));
    ASSERT_TRUE(original);
    // Letter case, dot elements and a forward slash are other spellings of one path. The hard link
    // is a second directory entry for the same file, so comparing normalized path text would not
    // be enough to match it.
    const std::string spellings[] = {
        path(L"dir\\app.asar"),
        path(L"DIR\\APP.ASAR"),
        path(L"dir\\..\\dir\\.\\app.asar"),
        path(L"dir/app.asar"),
        path(L"hard.asar"),
    };
    for (const std::string& spelling : spellings) {
        std::optional<FileStatus> status = fileStatus(spelling);
        ASSERT_TRUE(status) << spelling;
        EXPECT_TRUE(sameFile(*status, *original)) << spelling;
    }
    std::optional<FileStatus> other = fileStatus(path(L"dir\\other.asar"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(sameFile(*other, *original));
}

// ----- recursive removal

TEST_F(FileOperations, RemoveAllTakesAFileADirectoryTreeAndReadOnlyFiles) {
    writeFileBytes(at(L"plain"), "x");
    writeFileBytes(at(L"read-only"), "x");
    // DeleteFileW refuses a file with this attribute, so a plain delete would leave it behind.
    SetFileAttributesW(at(L"read-only").c_str(), FILE_ATTRIBUTE_READONLY);
    CreateDirectoryW(at(L"tree").c_str(), nullptr);
    CreateDirectoryW(at(L"tree\\sub").c_str(), nullptr);
    CreateDirectoryW(at(L"tree\\empty").c_str(), nullptr);
    writeFileBytes(at(L"tree\\sub\\file"), "x");
    writeFileBytes(at(L"tree\\sub\\locked-by-attribute"), "x");
    SetFileAttributesW(at(L"tree\\sub\\locked-by-attribute").c_str(), FILE_ATTRIBUTE_READONLY);
    writeFileBytes(at(L"tree\\hidden"), "x");
    SetFileAttributesW(at(L"tree\\hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);

    // The three roots are a plain file, a read-only file and a tree, so the attribute is met both
    // at the path itself and below it.
    for (const wchar_t* name : {L"plain", L"read-only", L"tree"}) {
        EXPECT_EQ(errorText(removeAll(path(name))), "(no error)") << utf8(name);
        EXPECT_FALSE(pathExists(at(name))) << utf8(name);
    }
}

TEST_F(FileOperations, RemoveAllEmptiesADirectoryOfMoreThanOneBatch) {
    CreateDirectoryW(at(L"many").c_str(), nullptr);
    // The names run from 0 to 2499. Windows does not remove a directory that still has entries, so
    // the directory being gone shows that the listing was followed to its end.
    for (int i = 0; i < 2500; ++i) writeFileBytes(at(L"many\\" + std::to_wstring(i)), "");
    EXPECT_EQ(errorText(removeAll(path(L"many"))), "(no error)");
    EXPECT_FALSE(pathExists(at(L"many")));
}

// Removal is about the end state: where nothing stands there is nothing to report, even if the
// parent is absent too.
TEST_F(FileOperations, RemoveAllOfNothingIsNoError) {
    EXPECT_EQ(errorText(removeAll("")), "(no error)");
    EXPECT_EQ(errorText(removeAll(path(L"missing"))), "(no error)");
    EXPECT_EQ(errorText(removeAll(path(L"missing\\below"))), "(no error)");
}

TEST_F(FileOperations, RemoveAllRefusesADotElementAtTheEnd) {
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    writeFileBytes(at(L"dir\\file"), "x");
    // A bare dot would mean the current directory of the test program. The refusal has its own
    // verb and a fixed cause, unlike failures of the system, which start with "remove" and end in
    // a system message.
    for (const std::string& refused : {std::string("."), path(L"dir\\."), path(L"dir") + "/."}) {
        EXPECT_EQ(errorText(removeAll(refused)), "RemoveAll " + refused + ": invalid argument");
    }
    EXPECT_TRUE(pathExists(at(L"dir\\file")));
    // A name that merely ends in a dot is no such element.
    writeFileBytes(at(L"dir\\name.x"), "x");
    // Dot elements in the middle of a path are accepted; the refusal looks at the last element.
    EXPECT_EQ(errorText(removeAll(path(L"dir\\..\\dir\\file"))), "(no error)");
}

TEST_F(FileOperations, RemoveAllOfAFileHeldOpenNamesItAndTheSharingViolation) {
    writeFileBytes(at(L"held"), "x");
    testsupport::HeldOpen held(at(L"held"));
    // ERROR_SHARING_VIOLATION: open elsewhere without FILE_SHARE_DELETE.
    EXPECT_EQ(errorText(removeAll(path(L"held"))), "remove " + path(L"held") + ": " + systemMessage(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(pathExists(at(L"held")));
}

TEST_F(FileOperations, RemoveAllKeepsTheFirstErrorAndRemovesWhatItCan) {
    CreateDirectoryW(at(L"tree").c_str(), nullptr);
    CreateDirectoryW(at(L"tree\\sub").c_str(), nullptr);
    writeFileBytes(at(L"tree\\a"), "x");
    writeFileBytes(at(L"tree\\sub\\held"), "x");
    writeFileBytes(at(L"tree\\z"), "x");
    // Declared outside the block so that the result outlives the hold, which must end before the
    // fixture's directory can be cleaned up.
    std::optional<OsError> error;
    {
        testsupport::HeldOpen held(at(L"tree\\sub\\held"));
        error = removeAll(path(L"tree"));
    }
    // The held file keeps sub and tree from being emptied, so removing those would fail as well.
    // The error must still name the file that was the cause, not a folder above it.
    EXPECT_EQ(errorText(error), "remove " + path(L"tree\\sub\\held") + ": " + systemMessage(ERROR_SHARING_VIOLATION));
    // By name, a comes before sub and z comes after it, so both being gone shows that the removal
    // went on past the failure.
    EXPECT_FALSE(pathExists(at(L"tree\\a")));
    EXPECT_FALSE(pathExists(at(L"tree\\z")));
    EXPECT_TRUE(pathExists(at(L"tree\\sub\\held")));
}

TEST_F(FileOperations, RemoveAllOfADirectoryThatCannotBeListedNamesItWithRemove) {
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    writeFileBytes(at(L"dir\\file"), "x");
    // Opened with no sharing at all: listing it is a sharing violation too.
    HANDLE held = CreateFileW(at(L"dir").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::optional<OsError> error = removeAll(path(L"dir"));
    // Closed before the checks, so that the hold cannot affect them or outlast a failed one.
    CloseHandle(held);
    EXPECT_EQ(errorText(error), "remove " + path(L"dir") + ": " + systemMessage(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(pathExists(at(L"dir\\file")));
}

// What the thread and its starter share, as a thread entry takes a single pointer. The thread
// writes returned, and the starter reads it after the thread has ended.
struct StackLeft {
    std::size_t bytes;
    std::function<void()> call;
    bool returned = false;
};

// Thread entry that uses up the surplus stack in its own frame and then makes the call from that
// same frame. Memory from _alloca lasts until the function returns, so moving the ballast into a
// helper would give the stack back before the call.
DWORD WINAPI callWithStackLeft(void* parameter) {
    StackLeft& task = *static_cast<StackLeft*>(parameter);
    MEMORY_BASIC_INFORMATION stack;
    // Asking about the address of a local finds the region of this thread's stack. Stacks grow
    // downwards, so the distance from that local to AllocationBase is what is left: with 1024 KiB
    // left and 128 KiB asked for, the ballast takes 896 KiB.
    VirtualQuery(&stack, &stack, sizeof stack);
    const std::size_t available = reinterpret_cast<char*>(&stack) - static_cast<char*>(stack.AllocationBase);
    // Each page of the ballast is touched as it is allocated, so the stack
    // is truly used up to there.
    if (available > task.bytes) {
        volatile char* ballast = static_cast<char*>(_alloca(available - task.bytes));
        // The volatile write keeps the compiler from dropping ballast that nothing reads.
        ballast[0] = 0;
    }
    task.call();
    // Set after the call, so it stays false if the thread ends inside it.
    task.returned = true;
    return 0;
}

// Runs the call on a thread of its own with only about `bytes` of stack left
// to it, whatever stack size the system gives a thread (Wine gives at least
// 1 MiB). Whether the call returned: running out of stack ends the thread, or
// the whole test program, without a return.
bool runWithStackLeft(std::size_t bytes, std::function<void()> call) {
    StackLeft task{bytes, std::move(call)};
    HANDLE thread = CreateThread(nullptr, 0, callWithStackLeft, &task, 0, nullptr);
    if (thread == nullptr) return false;
    // The thread works on task, which lives in this frame, so the wait must have no time limit:
    // returning early would leave the thread with a dangling pointer.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return task.returned;
}

TEST_F(FileOperations, RemoveAllOfATreeDeeperThanTheStackCouldHoldARecursion) {
    // A removal that recursed took about 1.2 KiB of stack a level: 256 levels
    // would need about 300 KiB. Deeper trees make a slow test under Wine, where
    // every file call takes longer the deeper its path (1000 levels: 40 s).
    const int levels = 256;
    const std::wstring deepest = testsupport::directoryChain(directory_, levels, L"d");
    ASSERT_TRUE(pathExists(L"\\\\?\\" + deepest));
    writeFileBytes(L"\\\\?\\" + deepest + L"\\file", "x");
    // A file near the top as well, so a folder with both a file and a subfolder is met on the way.
    writeFileBytes(at(L"d\\d\\file"), "x");
    std::optional<OsError> error;
    // 128 KiB is less than half of what the recursion would need. The lambda writes error by
    // reference, and runWithStackLeft waits for the thread, so it can be read on the next line.
    ASSERT_TRUE(runWithStackLeft(128 * 1024, [&] { error = removeAll(path(L"d")); }));
    EXPECT_EQ(errorText(error), "(no error)");
    EXPECT_FALSE(pathExists(at(L"d")));
}

// A tree of the given depth whose every level holds a small file too, under
// base\d: the path of its deepest directory, without the \\?\ prefix.
std::wstring treeWithAFileAtEachLevel(const std::wstring& base, int levels) {
    const std::wstring deepest = testsupport::directoryChain(base, levels, L"d");
    // Each level adds a backslash and a one-letter name, so cutting two characters gives the
    // parent. From the base C:\w with three levels, the lengths are 10, 8 and 6; at 4 the loop
    // stops, and the base itself gets no file. A longer folder name would break this step.
    for (std::wstring level = deepest; level.size() > base.size(); level.resize(level.size() - 2)) {
        writeFileBytes(L"\\\\?\\" + level + L"\\f", "x");
    }
    return deepest;
}

TEST_F(FileOperations, RemoveAllAndItsCheckTakeADeepTreeAndNameWhatIsHeldInIt) {
    // Below the path, each entry is opened by its name in its folder's
    // handle and asked nothing by path: a fixed number of calls per entry,
    // whatever its depth (under Wine each call still takes longer the
    // deeper the entry lies, as Wine keeps and resolves full paths itself).
    const int levels = 300;
    const std::wstring deepest = treeWithAFileAtEachLevel(directory_, levels);
    {
        testsupport::HeldOpen held(L"\\\\?\\" + deepest + L"\\f");
        const std::optional<OsError> error = checkRemovable(path(L"d"));
        ASSERT_TRUE(error);
        // The held file is named by its full path, as the check met it.
        EXPECT_EQ(error->path, utf8(deepest) + "\\f");
        EXPECT_EQ(error->code, DWORD(ERROR_SHARING_VIOLATION));
    }
    // The deepest file still being there shows that the check left the whole chain of folders
    // above it standing.
    EXPECT_TRUE(pathExists(L"\\\\?\\" + deepest + L"\\f"));
    // The hold ended with the block above, so the same tree now passes: the holder was the sole
    // cause of the error.
    EXPECT_EQ(errorText(checkRemovable(path(L"d"))), "(no error)");
    EXPECT_EQ(errorText(removeAll(path(L"d"))), "(no error)");
    EXPECT_FALSE(pathExists(at(L"d")));
}

// ----- move

TEST_F(FileOperations, MoveReplacesAFileOnTheSameVolume) {
    writeFileBytes(at(L"new"), "new");
    writeFileBytes(at(L"old"), "old");
    EXPECT_EQ(errorText(moveReplacing(path(L"new"), path(L"old"))), "(no error)");
    EXPECT_EQ(readFileBytes(at(L"old")), "new");
    // The old name is gone too, so this was a rename and not a copy.
    EXPECT_FALSE(pathExists(at(L"new")));
}

TEST_F(FileOperations, MoveFailsAcrossVolumesAndForAMissingSource) {
    // Wine maps Z: to the root of the Unix file system by default, which makes this /dev/shm, a
    // volume apart from the scratch directory. The process id keeps parallel runs out of each
    // other's way.
    const std::wstring shm = L"Z:\\dev\\shm\\handover-files-" + std::to_wstring(GetCurrentProcessId());
    testsupport::makeFreshDirectory(shm);
    writeFileBytes(shm + L"\\new", "new");
    const std::string from = utf8(shm + L"\\new");
    // ERROR_NOT_SAME_DEVICE: a rename cannot cross volumes.
    EXPECT_EQ(errorText(moveReplacing(from, path(L"old"))),
              "rename " + from + " " + path(L"old") + ": " + systemMessage(ERROR_NOT_SAME_DEVICE));
    // A failed move leaves the source whole and creates nothing at the destination, so the caller
    // can still fall back to a copy.
    EXPECT_EQ(readFileBytes(shm + L"\\new"), "new");
    EXPECT_FALSE(pathExists(at(L"old")));
    // This folder lies outside the scratch directory, so the test removes it itself.
    testsupport::removeTree(shm);

    EXPECT_EQ(errorText(moveReplacing(path(L"missing"), path(L"old"))),
              "rename " + path(L"missing") + " " + path(L"old") + ": " + systemMessage(ERROR_FILE_NOT_FOUND));
}

// ----- open, create and copy

TEST_F(FileOperations, OpenForReadingFailsForAMissingFile) {
    File file;
    EXPECT_EQ(errorText(openForReading(path(L"missing"), file)),
              "open " + path(L"missing") + ": " + systemMessage(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(file.isOpen());
}

TEST_F(FileOperations, CreateForCopyMakesANewFileAndNeverOpensWhatStandsThere) {
    File file;
    ASSERT_EQ(errorText(createForCopy(path(L"fresh"), file)), "(no error)");
    file.close();
    // GetFileAttributesW returns 0xFFFFFFFF on failure, which the mask turns into 0x17, so
    // comparing with zero also proves that the file exists.
    EXPECT_EQ(GetFileAttributesW(at(L"fresh").c_str()) &
                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY),
              0u);

    // A file there, hidden or a hard link to another file, is refused and
    // keeps its bytes: the copy is never written through it.
    writeFileBytes(at(L"existing"), "older and longer contents");
    writeFileBytes(at(L"hidden"), "hidden contents");
    SetFileAttributesW(at(L"hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
    writeFileBytes(at(L"unrelated"), "unrelated contents");
    ASSERT_TRUE(CreateHardLinkW(at(L"hard-link").c_str(), at(L"unrelated").c_str(), nullptr));
    for (const wchar_t* name : {L"existing", L"hidden", L"hard-link"}) {
        // ERROR_FILE_EXISTS: CREATE_NEW found a file there.
        EXPECT_EQ(errorText(createForCopy(path(name), file)), "open " + path(name) + ": " + systemMessage(ERROR_FILE_EXISTS));
        EXPECT_FALSE(file.isOpen());
    }
    // Full contents also rule out truncation: an open that emptied the file before refusing would
    // show here.
    EXPECT_EQ(readFileBytes(at(L"existing")), "older and longer contents");
    EXPECT_EQ(readFileBytes(at(L"hidden")), "hidden contents");
    EXPECT_EQ(readFileBytes(at(L"unrelated")), "unrelated contents");

    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    // A folder gets a fixed wording instead of a system message, so the text is the same on every
    // system.
    EXPECT_EQ(errorText(createForCopy(path(L"dir"), file)), "open " + path(L"dir") + ": is a directory");
    EXPECT_EQ(errorText(createForCopy(path(L"missing\\file"), file)),
              "open " + path(L"missing\\file") + ": " + systemMessage(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileOperations, OpenFilesAreSharedForReadingAndWritingNotDeletionNorInherited) {
    writeFileBytes(at(L"source"), "x");
    File source;
    File destination;
    ASSERT_EQ(errorText(openForReading(path(L"source"), source)), "(no error)");
    ASSERT_EQ(errorText(createForCopy(path(L"destination"), destination)), "(no error)");
    // The second handle asks for reading and writing and shares both. Sharing is checked in both
    // directions, so the open succeeds if the File objects share both as well.
    for (const wchar_t* name : {L"source", L"destination"}) {
        HANDLE other = CreateFileW(at(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(other, INVALID_HANDLE_VALUE) << utf8(name);
        CloseHandle(other);
        // Deleting and renaming need delete access, which an open handle blocks unless it was
        // opened with FILE_SHARE_DELETE.
        EXPECT_FALSE(DeleteFileW(at(name).c_str())) << utf8(name);
        // Read straight after the delete, before another system call can replace the value.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << utf8(name);
        EXPECT_FALSE(MoveFileExW(at(name).c_str(), at(L"renamed").c_str(), 0)) << utf8(name);
    }
    for (File* file : {&source, &destination}) {
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(file->nativeHandle(), &flags));
        // An inheritable handle could pass to a child process and keep the file open there after
        // this process closed it.
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
}

TEST_F(FileOperations, CopyContentsCopiesEveryByteInOrder) {
    for (size_t size : {size_t(0), size_t(1), size_t(32768), size_t(100000)}) {
        std::string data(size, '\0');
        // The first term alone repeats every 256 bytes, which would hide swapped or repeated
        // blocks. The second term shifts the pattern by one every 251 bytes: byte 0 is 0 and byte
        // 256 is 1.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
        writeFileBytes(at(L"source"), data);
        // createForCopy refuses an existing file, so the copy of the round before must go first.
        // In the first round there is nothing to delete, and the result is ignored.
        DeleteFileW(at(L"destination").c_str());
        File source;
        File destination;
        ASSERT_EQ(errorText(openForReading(path(L"source"), source)), "(no error)");
        ASSERT_EQ(errorText(createForCopy(path(L"destination"), destination)), "(no error)");
        EXPECT_EQ(errorText(copyContents(source, path(L"source"), destination, path(L"destination"))), "(no error)");
        source.close();
        destination.close();
        // Compared inside EXPECT_TRUE, so a failure prints the size and not up to 100000 bytes.
        EXPECT_TRUE(readFileBytes(at(L"destination")) == data) << size;
    }
}

TEST_F(FileOperations, CopyContentsNamesTheFileThatFailed) {
    writeFileBytes(at(L"source"), "contents");
    writeFileBytes(at(L"destination"), "");
    // ERROR_ACCESS_DENIED: each handle lacks the right the copy needs.
    File writeOnly(CreateFileW(at(L"source").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    File readOnly(CreateFileW(at(L"destination").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr));
    File source;
    // writeOnly already has this file open for writing, so this open works because openForReading
    // shares writing and writeOnly shares reading.
    ASSERT_EQ(errorText(openForReading(path(L"source"), source)), "(no error)");
    File destination;
    ASSERT_EQ(errorText(createForCopy(path(L"copy"), destination)), "(no error)");

    EXPECT_EQ(errorText(copyContents(writeOnly, path(L"source"), destination, path(L"copy"))),
              "read " + path(L"source") + ": " + systemMessage(ERROR_ACCESS_DENIED));
    // The source has contents and has not been read yet, so the copy gets past reading and fails
    // at its first write. The message then names the destination.
    EXPECT_EQ(errorText(copyContents(source, path(L"source"), readOnly, path(L"destination"))),
              "write " + path(L"destination") + ": " + systemMessage(ERROR_ACCESS_DENIED));
}

// ----- long paths

bool systemIgnoresLongPathAwareness() {
    using RtlGetVersionFunction = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    // RtlGetVersion reports the real version, whereas GetVersionExW answers according to the
    // program's manifest. The step through void* avoids compiler warnings about casting between
    // unrelated function types.
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    RTL_OSVERSIONINFOW version = {};
    // The structure's size must be filled in before the call.
    version.dwOSVersionInfoSize = sizeof version;
    rtlGetVersion(&version);
    // Version 10 with build 14393 gives true and with build 15063 gives false; a major version
    // below 10 gives true whatever its build.
    return version.dwMajorVersion < 10 || (version.dwMajorVersion == 10 && version.dwBuildNumber < 15063);
}

TEST_F(FileOperations, SystemPathExtendsLongPathsWhereTheSystemNeedsIt) {
    const std::wstring deep = testsupport::deepDirectory(directory_);
    // A shorter path would not need extending, and the checks below would prove nothing.
    ASSERT_GT(deep.size(), 260u);
    const std::string longPath = utf8(deep + L"\\app.asar");
    const std::string shortPath = path(L"app.asar");
    EXPECT_EQ(systemPath(shortPath), wide(shortPath));
    // Where long paths work as they are, the path is merely converted to UTF-16, and the checks of
    // the prefix below do not apply.
    if (!systemIgnoresLongPathAwareness()) {
        EXPECT_EQ(systemPath(longPath), wide(longPath));
        return;
    }
    EXPECT_EQ(systemPath(longPath), L"\\\\?\\" + deep + L"\\app.asar");
    // The system does not resolve dot elements behind \\?\, so they must be gone before the prefix
    // is added.
    EXPECT_EQ(systemPath(utf8(deep + L"\\x\\..\\app.asar")), L"\\\\?\\" + deep + L"\\app.asar");
    // A short relative path counts together with a deep current directory.
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(deep.c_str()));
    std::vector<wchar_t> current(32768);
    // The expected path is built from the system's own spelling of the current directory, which
    // may differ from deep.
    GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data());
    const std::wstring relative = systemPath("app.asar");
    // The current directory belongs to the whole process, and Windows keeps it open, which would
    // block removal of the scratch tree. It is restored before the check, once the relative path
    // has been resolved.
    SetCurrentDirectoryW(saved);
    EXPECT_EQ(relative, L"\\\\?\\" + std::wstring(current.data()) + L"\\app.asar");
}

TEST_F(FileOperations, EveryOperationWorksOnLongPaths) {
    const std::wstring deep = testsupport::deepDirectory(directory_);
    const std::string newPath = utf8(deep + L"\\new.asar");
    const std::string oldPath = utf8(deep + L"\\old.asar");
    const std::string copyPath = utf8(deep + L"\\copy.asar");
    // The setup adds the prefix by hand and does not rely on systemPath, while the operations
    // below get the plain long paths.
    writeFileBytes(L"\\\\?\\" + deep + L"\\new.asar", "new");
    writeFileBytes(L"\\\\?\\" + deep + L"\\old.asar", "old");

    std::optional<FileStatus> status = fileStatus(newPath);
    ASSERT_TRUE(status);
    EXPECT_EQ(errorText(removeAll(oldPath)), "(no error)");
    EXPECT_FALSE(fileStatus(oldPath));
    // old.asar was removed above, so this move goes to a free name; it also leaves the bytes "new"
    // for the copy to carry on.
    EXPECT_EQ(errorText(moveReplacing(newPath, oldPath)), "(no error)");
    File source;
    File destination;
    ASSERT_EQ(errorText(openForReading(oldPath, source)), "(no error)");
    ASSERT_EQ(errorText(createForCopy(copyPath, destination)), "(no error)");
    EXPECT_EQ(errorText(copyContents(source, oldPath, destination, copyPath)), "(no error)");
    source.close();
    destination.close();
    EXPECT_EQ(readFileBytes(L"\\\\?\\" + deep + L"\\copy.asar"), "new");
    File log;
    // log.txt does not exist yet, so opening for append has to create it.
    ASSERT_EQ(errorText(openForAppend(utf8(deep + L"\\log.txt"), log)), "(no error)");
    EXPECT_EQ(errorText(writeOnce(log, "line\n", utf8(deep + L"\\log.txt"))), "(no error)");
    log.close();
    EXPECT_EQ(readFileBytes(L"\\\\?\\" + deep + L"\\log.txt"), "line\n");
    // The whole tree, from the top.
    EXPECT_EQ(errorText(removeAll(utf8(directory_ + L"\\level-0-abcdefghijklmnopqrstuvwxyz"))), "(no error)");
    EXPECT_FALSE(pathExists(directory_ + L"\\level-0-abcdefghijklmnopqrstuvwxyz"));
}

}  // namespace
}  // namespace handover
