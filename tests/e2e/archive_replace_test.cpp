// The archive replacement through the real handover.exe: what it logs, line
// by line, and what stands on disk after each way out.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "harness.h"

namespace e2e {
namespace {

using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::writeFileBytes;

// The last line of a run refused while a cut-off run's leftovers stand.
const std::string unfinished = "Error: An earlier update was cut off and is not finished: the next run finishes it.";

// The system's text for an error code, as the updater logs it.
std::string systemText(DWORD code) {
    for (DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(LANG_SYSTEM_DEFAULT)}) {
        wchar_t buffer[512];
        DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                      language, buffer, 512, nullptr);
        while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
        if (length > 0) return utf8(std::wstring(buffer, length));
    }
    return "winapi error #" + std::to_string(code);
}

std::uint64_t fnv1a(const std::string& data) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Bytes that no shorter pattern repeats, so that a chunk copied twice, left
// out or put in the wrong place changes the hash.
std::string archiveBytes(size_t size) {
    std::string data(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        data[i] = static_cast<char>(state & 0xFF);
    }
    return data;
}

// The process id names no process (ids are multiples of 4), so the wait for
// the app ends at once; the app path names no file, so nothing is relaunched.
const wchar_t* const tailArguments = L" --app-path \"Z:\\nonexistent\\app.exe\" --pid 4000000001";

class ArchiveReplacement : public HandoverRun {
protected:
    std::wstring at(const std::wstring& name) const { return workDirectory() + L"\\" + name; }

    Outcome replace(const std::wstring& newPath, const std::wstring& oldPath, Launch options = Launch()) {
        options.arguments = replaceArguments(newPath, oldPath);
        Outcome outcome = launch(options);
        EXPECT_EQ(outcome.exitCode, 0u);
        return outcome;
    }

    static std::wstring replaceArguments(const std::wstring& newPath, const std::wstring& oldPath) {
        return L"--new-asar " + quoted(newPath) + L" --old-asar " + quoted(oldPath) + tailArguments;
    }

    // Neither work file is left beside the old archive.
    void expectNoWorkFiles(const std::wstring& oldPath) const {
        EXPECT_FALSE(pathExists(oldPath + L".handover-old")) << utf8(oldPath);
        EXPECT_FALSE(pathExists(oldPath + L".handover-new")) << utf8(oldPath);
    }

    // The messages from the stage's first line on (the wait's lines come
    // before it, the relaunch's after the stage's success).
    static std::vector<std::string> fromStage(const std::vector<std::string>& messages) {
        for (size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].rfind("Replacing old asar file: ", 0) == 0) {
                return std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end());
            }
        }
        ADD_FAILURE() << "the stage logged nothing";
        return {};
    }
    std::vector<std::string> stageMessages() const { return fromStage(logMessages()); }

    // The stage's last line: the run's last, or the one before the relaunch.
    std::string lastStageLine() const {
        std::vector<std::string> stage = stageMessages();
        while (!stage.empty() && stage.back().rfind("Replacing old asar file: ", 0) != 0 &&
               (stage.back().rfind("Relaunching application: ", 0) == 0 ||
                stage.back().rfind("Error relaunching application: ", 0) == 0)) {
            stage.pop_back();
        }
        return stage.empty() ? std::string() : stage.back();
    }

    // The run ends in the stage: its lines are the last ones.
    void expectRunEndsWith(const std::vector<std::string>& expected) const { EXPECT_EQ(stageMessages(), expected); }

    // The stage succeeds: its lines come first, whatever follows.
    static void expectStageSucceeded(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
        std::vector<std::string> stage = fromStage(messages);
        if (stage.size() > expected.size()) stage.resize(expected.size());
        EXPECT_EQ(stage, expected);
    }
    void expectStageSucceeded(const std::vector<std::string>& expected) const {
        expectStageSucceeded(logMessages(), expected);
    }

    // What stands at the path, found without opening it: its size, or
    // nothing when the folder lists no such name.
    static std::optional<std::uint64_t> listedSize(const std::wstring& path) {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(path.c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) return std::nullopt;
        FindClose(find);
        return (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }

    // The names a folder lists, "." and ".." left out, in the case it keeps.
    static std::vector<std::wstring> listedNames(const std::wstring& folder) {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(find, &found));
        FindClose(find);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared last, so that its links go before anything else is cleaned.
    testsupport::UnixLinks links_;
};

std::vector<std::string> movedLines(const std::string& newPath, const std::string& oldPath, bool oldExisted) {
    return {"Replacing old asar file: " + oldPath,
            oldExisted ? "Old asar file removed successfully." : "Old asar file not found, skipping removal.",
            "Moving new asar file from " + newPath + " to " + oldPath, "Asar file replaced successfully."};
}

// The lines up to the start of the copy, after a move that failed with the
// given error code.
std::vector<std::string> fallbackLines(const std::string& newPath, const std::string& oldPath, bool oldExisted,
                                       DWORD renameError) {
    return {"Replacing old asar file: " + oldPath,
            oldExisted ? "Old asar file removed successfully." : "Old asar file not found, skipping removal.",
            "Moving new asar file from " + newPath + " to " + oldPath,
            "Error moving new asar file: rename " + newPath + " " + oldPath + ": " + systemText(renameError),
            "Trying to copy and delete as a fallback."};
}

// Extends the lines with more.
std::vector<std::string> followedBy(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// The lines of a failure after the old archive was set aside.
std::vector<std::string> restoredAfter(std::vector<std::string> lines) {
    lines.push_back("Old asar file restored.");
    return lines;
}

std::vector<std::string> copiedLines(const std::string& newPath, const std::string& oldPath, bool oldExisted) {
    // ERROR_NOT_SAME_DEVICE: the move cannot cross volumes.
    return followedBy(fallbackLines(newPath, oldPath, oldExisted, ERROR_NOT_SAME_DEVICE),
                      {"Copy successful. Removing original new asar file.", "Asar file replaced successfully."});
}

TEST_F(ArchiveReplacement, MovesTheNewArchiveOntoTheOldOnOneVolume) {
    writeFileBytes(at(L"old.asar"), "old archive");
    writeFileBytes(at(L"new.asar"), "new archive");
    Outcome outcome = replace(at(L"new.asar"), at(L"old.asar"));
    expectStageSucceeded(movedLines(utf8(at(L"new.asar")), utf8(at(L"old.asar")), true));
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "new archive");
    EXPECT_FALSE(pathExists(at(L"new.asar")));
    EXPECT_EQ(outcome.out, logText());
    expectNoWorkFiles(at(L"old.asar"));
}

TEST_F(ArchiveReplacement, NoOldArchiveSkipsTheRemoval) {
    writeFileBytes(at(L"new.asar"), "new archive");
    replace(at(L"new.asar"), at(L"old.asar"));
    expectStageSucceeded(movedLines(utf8(at(L"new.asar")), utf8(at(L"old.asar")), false));
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "new archive");
    EXPECT_FALSE(pathExists(at(L"new.asar")));
}

TEST_F(ArchiveReplacement, AnOldDirectoryTreeIsRemovedAndTheNewArchiveTakesItsName) {
    CreateDirectoryW(at(L"old.asar").c_str(), nullptr);
    CreateDirectoryW(at(L"old.asar\\sub").c_str(), nullptr);
    writeFileBytes(at(L"old.asar\\sub\\a"), "a");
    writeFileBytes(at(L"old.asar\\b"), "b");
    SetFileAttributesW(at(L"old.asar\\b").c_str(), FILE_ATTRIBUTE_READONLY);
    writeFileBytes(at(L"new.asar"), "new archive");
    replace(at(L"new.asar"), at(L"old.asar"));
    expectStageSucceeded(movedLines(utf8(at(L"new.asar")), utf8(at(L"old.asar")), true));
    EXPECT_FALSE(testsupport::isDirectory(at(L"old.asar")));
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "new archive");
    expectNoWorkFiles(at(L"old.asar"));
}

TEST_F(ArchiveReplacement, AReadOnlyOldArchiveIsRemoved) {
    writeFileBytes(at(L"old.asar"), "old archive");
    ASSERT_TRUE(SetFileAttributesW(at(L"old.asar").c_str(), FILE_ATTRIBUTE_READONLY));
    writeFileBytes(at(L"new.asar"), "new archive");
    replace(at(L"new.asar"), at(L"old.asar"));
    expectStageSucceeded(movedLines(utf8(at(L"new.asar")), utf8(at(L"old.asar")), true));
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "new archive");
}

TEST_F(ArchiveReplacement, AReadOnlyOldArchiveThatStaysKeepsItsAttribute) {
    // The copy cannot be written (a directory stands where it would go), so
    // the old archive stays, as it was.
    const std::wstring newPath = otherVolumeDirectory() + L"\\new.asar";
    writeFileBytes(newPath, "new archive");
    writeFileBytes(at(L"old.asar"), "old archive");
    ASSERT_TRUE(SetFileAttributesW(at(L"old.asar").c_str(), FILE_ATTRIBUTE_READONLY));
    CreateDirectoryW(at(L"old.asar.handover-new").c_str(), nullptr);
    replace(newPath, at(L"old.asar"));
    EXPECT_EQ(lastStageLine(), "Old asar file restored.");
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "old archive");
    EXPECT_NE(GetFileAttributesW(at(L"old.asar").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    SetFileAttributesW(at(L"old.asar").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ArchiveReplacement, AnOldArchiveHeldOpenEndsTheRunAndTheNewOneStays) {
    writeFileBytes(at(L"old.asar"), "old archive");
    writeFileBytes(at(L"new.asar"), "new archive");
    {
        testsupport::HeldOpen held(at(L"old.asar"));
        replace(at(L"new.asar"), at(L"old.asar"));
    }
    const std::string oldPath = utf8(at(L"old.asar"));
    // ERROR_SHARING_VIOLATION: open elsewhere without FILE_SHARE_DELETE.
    expectRunEndsWith({"Replacing old asar file: " + oldPath,
                       "Error removing old asar file: remove " + oldPath + ": " + systemText(ERROR_SHARING_VIOLATION)});
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "old archive");
    EXPECT_EQ(readFileBytes(at(L"new.asar")), "new archive");
    expectNoWorkFiles(at(L"old.asar"));
}

TEST_F(ArchiveReplacement, AnOldArchiveHeldOpenForAMomentIsWaitedFor) {
    writeFileBytes(at(L"old.asar"), "old archive");
    writeFileBytes(at(L"new.asar"), "new archive");
    // Let go of, from another thread, 3 s after the start: the updater is
    // then past its 1 s pause and retrying the set-aside.
    testsupport::HeldOpen held(at(L"old.asar"));
    HANDLE releaser = CreateThread(
        nullptr, 0,
        [](void* file) -> DWORD {
            Sleep(3000);
            static_cast<testsupport::HeldOpen*>(file)->release();
            return 0;
        },
        &held, 0, nullptr);
    ASSERT_NE(releaser, nullptr);
    replace(at(L"new.asar"), at(L"old.asar"));
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    expectStageSucceeded(movedLines(utf8(at(L"new.asar")), utf8(at(L"old.asar")), true));
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "new archive");
    expectNoWorkFiles(at(L"old.asar"));
}

TEST_F(ArchiveReplacement, AcrossVolumesALargeArchiveIsCopiedAndTheNewFileRemoved) {
    const std::wstring newPath = otherVolumeDirectory() + L"\\new.asar";
    // Not a whole number of 32 KiB chunks.
    const std::string contents = archiveBytes(40 * 1024 * 1024 + 12345);
    writeFileBytes(newPath, contents);
    writeFileBytes(at(L"old.asar"), "old archive");
    replace(newPath, at(L"old.asar"));
    expectStageSucceeded(copiedLines(utf8(newPath), utf8(at(L"old.asar")), true));
    const std::string copied = readFileBytes(at(L"old.asar"));
    EXPECT_EQ(copied.size(), contents.size());
    EXPECT_EQ(fnv1a(copied), fnv1a(contents));
    EXPECT_FALSE(pathExists(newPath));
    expectNoWorkFiles(at(L"old.asar"));
}

TEST_F(ArchiveReplacement, AnEmptyNewArchiveLeavesAnEmptyFileMovedOrCopied) {
    struct Case {
        std::wstring newPath;
        bool copied;
    } cases[] = {{at(L"new.asar"), false}, {otherVolumeDirectory() + L"\\new.asar", true}};
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        writeFileBytes(c.newPath, "");
        writeFileBytes(at(L"old.asar"), "old archive");
        replace(c.newPath, at(L"old.asar"));
        const std::string newPath = utf8(c.newPath);
        const std::string oldPath = utf8(at(L"old.asar"));
        expectStageSucceeded(c.copied ? copiedLines(newPath, oldPath, true) : movedLines(newPath, oldPath, true));
        bool exists = false;
        EXPECT_EQ(readFileBytes(at(L"old.asar"), &exists), "") << newPath;
        EXPECT_TRUE(exists) << newPath;
        EXPECT_FALSE(pathExists(c.newPath)) << newPath;
    }
}

TEST_F(ArchiveReplacement, AMissingNewArchiveEndsTheRunBeforeAnythingIsRemoved) {
    const std::wstring fixtures = fixturesDirectory();
    ASSERT_FALSE(fixtures.empty()) << "HANDOVER_E2E_FIXTURES is not set: run the tests through ctest";
    // links\dangling.asar is a link to a file that does not exist.
    for (const std::wstring& newPath : {at(L"new.asar"), at(L"missing\\new.asar"), fixtures + L"\\links\\dangling.asar"}) {
        DeleteFileW(logPath().c_str());
        writeFileBytes(at(L"old.asar"), "old archive");
        replace(newPath, at(L"old.asar"));
        expectRunEndsWith({"Replacing old asar file: " + utf8(at(L"old.asar")),
                           "Error: New asar file not found: " + utf8(newPath)});
        EXPECT_EQ(readFileBytes(at(L"old.asar")), "old archive") << utf8(newPath);
    }
}

TEST_F(ArchiveReplacement, NewAndOldNamingOneFileEndsTheRunWithTheArchiveKept) {
    const std::wstring fixtures = fixturesDirectory();
    ASSERT_FALSE(fixtures.empty()) << "HANDOVER_E2E_FIXTURES is not set: run the tests through ctest";
    CreateDirectoryW(at(L"app").c_str(), nullptr);
    const std::wstring oldPath = at(L"app\\app.asar");
    writeFileBytes(oldPath, "the only archive");
    ASSERT_TRUE(CreateHardLinkW(at(L"hard-link.asar").c_str(), oldPath.c_str(), nullptr));
    const std::wstring linked = fixtures + L"\\links\\old.asar";
    writeFileBytes(linked, "the only archive");
    struct Case {
        std::wstring newPath;
        std::wstring oldPath;
    } cases[] = {
        {oldPath, oldPath},
        {at(L"APP\\App.Asar"), oldPath},
        {at(L"app\\..\\app\\.\\app.asar"), oldPath},
        {workDirectory() + L"/app/app.asar", oldPath},
        {at(L"hard-link.asar"), oldPath},
        // links\same.asar is a symbolic link to links\old.asar.
        {fixtures + L"\\links\\same.asar", linked},
    };
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        replace(c.newPath, c.oldPath);
        expectRunEndsWith({"Replacing old asar file: " + utf8(c.oldPath),
                           "Error: New and old asar paths name the same file: " + utf8(c.newPath)});
        EXPECT_EQ(readFileBytes(c.oldPath), "the only archive") << utf8(c.newPath);
        EXPECT_EQ(readFileBytes(c.newPath), "the only archive") << utf8(c.newPath);
    }
}

TEST_F(ArchiveReplacement, ANewArchiveThatCannotBeOpenedPutsTheOldOneBack) {
    const std::wstring newPath = otherVolumeDirectory() + L"\\new.asar";
    writeFileBytes(newPath, "new archive");
    writeFileBytes(at(L"old.asar"), "old archive");
    {
        // Held with no sharing at all: it can be neither moved nor read.
        testsupport::HeldOpen held(newPath, 0);
        replace(newPath, at(L"old.asar"));
    }
    const std::string newText = utf8(newPath);
    const std::string oldText = utf8(at(L"old.asar"));
    std::vector<std::string> messages = stageMessages();
    // The move's own error depends on which check the system makes first:
    // the volume or the sharing. The lines around it are fixed.
    ASSERT_EQ(messages.size(), 7u) << testing::PrintToString(messages);
    EXPECT_EQ(messages[3].rfind("Error moving new asar file: rename " + newText + " " + oldText + ": ", 0), 0u);
    messages[3] = "";
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Replacing old asar file: " + oldText, "Old asar file removed successfully.",
                            "Moving new asar file from " + newText + " to " + oldText, "",
                            "Trying to copy and delete as a fallback.",
                            // ERROR_SHARING_VIOLATION: open elsewhere with no sharing.
                            "Failed to open new asar for copying: open " + newText + ": " +
                                systemText(ERROR_SHARING_VIOLATION),
                            "Old asar file restored."}));
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "old archive");
    EXPECT_EQ(readFileBytes(newPath), "new archive");
    expectNoWorkFiles(at(L"old.asar"));
}

TEST_F(ArchiveReplacement, ADestinationThatCannotBeCreatedPutsTheOldOneBack) {
    const std::wstring newPath = otherVolumeDirectory() + L"\\new.asar";
    writeFileBytes(newPath, "new archive");
    const std::string newText = utf8(newPath);
    {
        // No folder to write in, and no old archive: nothing to put back.
        const std::wstring oldPath = at(L"missing-directory\\old.asar");
        replace(newPath, oldPath);
        const std::string oldText = utf8(oldPath);
        // ERROR_PATH_NOT_FOUND: the old archive's directory does not exist.
        expectRunEndsWith(followedBy(fallbackLines(newText, oldText, false, ERROR_PATH_NOT_FOUND),
                                     {"Failed to create destination asar for copying: open " + oldText +
                                      ".handover-new: " + systemText(ERROR_PATH_NOT_FOUND)}));
    }
    {
        // A directory stands where the copy would be written; it is not the
        // updater's, so it stays.
        DeleteFileW(logPath().c_str());
        const std::wstring oldPath = at(L"old.asar");
        writeFileBytes(oldPath, "old archive");
        CreateDirectoryW((oldPath + L".handover-new").c_str(), nullptr);
        writeFileBytes(oldPath + L".handover-new\\inside", "x");
        replace(newPath, oldPath);
        const std::string oldText = utf8(oldPath);
        expectRunEndsWith(restoredAfter(followedBy(
            fallbackLines(newText, oldText, true, ERROR_NOT_SAME_DEVICE),
            {"Failed to create destination asar for copying: open " + oldText + ".handover-new: is a directory"})));
        EXPECT_EQ(readFileBytes(oldPath), "old archive");
        EXPECT_EQ(readFileBytes(oldPath + L".handover-new\\inside"), "x");
        EXPECT_FALSE(pathExists(oldPath + L".handover-old"));
    }
    EXPECT_EQ(readFileBytes(newPath), "new archive");
}

TEST_F(ArchiveReplacement, ACopyThatRunsOutOfSpacePutsTheOldOneBack) {
    const std::wstring fixtures = fixturesDirectory();
    ASSERT_FALSE(fixtures.empty()) << "HANDOVER_E2E_FIXTURES is not set: run the tests through ctest";
    if (!pathExists(fixtures + L"\\small-volume.mounted")) {
        GTEST_SKIP() << "no volume of 1 MiB: mounting a tmpfs is not allowed on this machine";
    }
    const std::wstring volume = fixtures + L"\\small-volume";
    const std::wstring oldPath = volume + L"\\old.asar";
    const std::wstring fillerPath = volume + L"\\filler";
    const std::wstring newPath = at(L"new.asar");
    const std::string contents = archiveBytes(2 * 1024 * 1024);
    writeFileBytes(newPath, contents);
    // One chunk's size, so that the room left is whole chunks.
    const std::string oldContents = archiveBytes(32768);
    struct Case {
        size_t filler;
        std::string error;
    } cases[] = {
        // The volume fills up at a chunk's end: the next write fails as a whole.
        // ERROR_DISK_FULL: no room left.
        {0, "write " + utf8(oldPath) + ".handover-new: " + systemText(ERROR_DISK_FULL)},
        // Half a chunk of room: the first write takes only that much.
        {1024 * 1024 - 32768 - 16384, "short write"},
    };
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        DeleteFileW(fillerPath.c_str());
        writeFileBytes(oldPath, oldContents);
        if (c.filler > 0) writeFileBytes(fillerPath, std::string(c.filler, 'f'));
        replace(newPath, oldPath);
        const std::string newText = utf8(newPath);
        const std::string oldText = utf8(oldPath);
        expectRunEndsWith(restoredAfter(followedBy(fallbackLines(newText, oldText, true, ERROR_NOT_SAME_DEVICE),
                                                   {"Failed to copy asar content: " + c.error})));
        EXPECT_TRUE(readFileBytes(oldPath) == oldContents) << c.error;
        EXPECT_EQ(fnv1a(readFileBytes(newPath)), fnv1a(contents)) << c.error;
        expectNoWorkFiles(oldPath);
    }
    DeleteFileW(oldPath.c_str());
    DeleteFileW(fillerPath.c_str());
}

TEST_F(ArchiveReplacement, AnOldPathEndingInADotElementIsRefused) {
    CreateDirectoryW(at(L"dir").c_str(), nullptr);
    writeFileBytes(at(L"dir\\app.asar"), "old archive");
    writeFileBytes(at(L"new.asar"), "new archive");
    const std::wstring oldPath = at(L"dir\\.");
    replace(at(L"new.asar"), oldPath);
    expectRunEndsWith({"Replacing old asar file: " + utf8(oldPath),
                       "Error removing old asar file: RemoveAll " + utf8(oldPath) + ": invalid argument"});
    EXPECT_EQ(readFileBytes(at(L"dir\\app.asar")), "old archive");
    EXPECT_EQ(readFileBytes(at(L"new.asar")), "new archive");
}

TEST_F(ArchiveReplacement, LongPathsMovedOrCopied) {
    const std::wstring deepOld = testsupport::deepDirectory(workDirectory());
    const std::wstring deepOther = testsupport::deepDirectory(otherVolumeDirectory());
    ASSERT_GT(deepOld.size(), 300u);
    struct Case {
        std::wstring newPath;
        bool copied;
    } cases[] = {{deepOld + L"\\new.asar", false}, {deepOther + L"\\new.asar", true}};
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        writeFileBytes(L"\\\\?\\" + c.newPath, "new archive");
        writeFileBytes(L"\\\\?\\" + deepOld + L"\\old.asar", "old archive");
        replace(c.newPath, deepOld + L"\\old.asar");
        const std::string newText = utf8(c.newPath);
        const std::string oldText = utf8(deepOld + L"\\old.asar");
        expectStageSucceeded(c.copied ? copiedLines(newText, oldText, true) : movedLines(newText, oldText, true));
        EXPECT_EQ(readFileBytes(L"\\\\?\\" + deepOld + L"\\old.asar"), "new archive") << newText;
        EXPECT_FALSE(pathExists(L"\\\\?\\" + c.newPath)) << newText;
    }
}

TEST_F(ArchiveReplacement, LeftoversOfACutOffRunAreClearedByASuccess) {
    const std::wstring oldPath = at(L"old.asar");
    struct Case {
        const char* name;
        bool oldExists;
        bool setAsideIsDirectory;
        bool copyLeftover;
    } cases[] = {
        // Cut off after the swap: the old archive set aside stayed behind.
        {"old archive set aside, new one in place", true, false, false},
        {"a directory archive set aside", true, true, false},
        // Cut off between setting aside and putting in place: the archive
        // set aside goes back first, then the update runs as usual.
        {"old archive set aside, nothing in place", false, false, false},
        // Cut off while copying.
        {"half a copy", true, false, true},
    };
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        testsupport::removeTree(oldPath);
        writeFileBytes(at(L"new.asar"), "new archive");
        if (c.oldExists) writeFileBytes(oldPath, "archive now in place");
        if (c.setAsideIsDirectory) {
            CreateDirectoryW((oldPath + L".handover-old").c_str(), nullptr);
            writeFileBytes(oldPath + L".handover-old\\inside", "x");
        } else {
            writeFileBytes(oldPath + L".handover-old", "archive set aside");
        }
        if (c.copyLeftover) writeFileBytes(oldPath + L".handover-new", "half a co");
        replace(at(L"new.asar"), oldPath);
        std::vector<std::string> expected = movedLines(utf8(at(L"new.asar")), utf8(oldPath), true);
        if (!c.oldExists) expected.insert(expected.begin() + 1, "Old asar file restored.");
        expectStageSucceeded(expected);
        EXPECT_EQ(readFileBytes(oldPath), "new archive") << c.name;
        expectNoWorkFiles(oldPath);
    }
}

TEST_F(ArchiveReplacement, AnArchiveSetAsideByACutOffRunIsPutBackWhenTheUpdateFails) {
    // The earlier run set the old archive aside and was cut off; it goes
    // back at once, and this run's copy cannot be written.
    const std::wstring newPath = otherVolumeDirectory() + L"\\new.asar";
    writeFileBytes(newPath, "new archive");
    const std::wstring oldPath = at(L"old.asar");
    writeFileBytes(oldPath + L".handover-old", "old archive");
    CreateDirectoryW((oldPath + L".handover-new").c_str(), nullptr);
    replace(newPath, oldPath);
    const std::string newText = utf8(newPath);
    const std::string oldText = utf8(oldPath);
    std::vector<std::string> expected = restoredAfter(
        followedBy(fallbackLines(newText, oldText, true, ERROR_NOT_SAME_DEVICE),
                   {"Failed to create destination asar for copying: open " + oldText + ".handover-new: is a directory"}));
    expected.insert(expected.begin() + 1, "Old asar file restored.");
    expectRunEndsWith(expected);
    EXPECT_EQ(readFileBytes(oldPath), "old archive");
    EXPECT_FALSE(pathExists(oldPath + L".handover-old"));
}

TEST_F(ArchiveReplacement, ANewArchiveThatIsADirectoryIsRefused) {
    const std::wstring newPath = otherVolumeDirectory() + L"\\new.asar";
    CreateDirectoryW(newPath.c_str(), nullptr);
    writeFileBytes(newPath + L"\\inside", "x");
    writeFileBytes(at(L"old.asar"), "old archive");
    replace(newPath, at(L"old.asar"));
    expectRunEndsWith({"Replacing old asar file: " + utf8(at(L"old.asar")),
                       "Error: New asar path is a directory: " + utf8(newPath)});
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "old archive");
    EXPECT_EQ(readFileBytes(newPath + L"\\inside"), "x");
    expectNoWorkFiles(at(L"old.asar"));
}

TEST_F(ArchiveReplacement, TheRootOfAVolumeIsRefusedAsTheOldArchive) {
    // Q: is a drive letter of the tests' own, mapped onto a throwaway tree.
    ASSERT_TRUE(testsupport::isDirectory(L"Q:\\")) << "drive Q: is not set up";
    ASSERT_EQ(readFileBytes(L"Q:\\keep.txt"), "keep");
    writeFileBytes(at(L"new.asar"), "new archive");
    // "Q:" alone is the drive's current directory, its root here: the
    // updater has never been anywhere else on Q:.
    for (const std::wstring& oldPath : {L"Q:\\", L"Q:", L"q:/", L"\\\\?\\Q:\\", L"Q:\\sub\\.."}) {
        DeleteFileW(logPath().c_str());
        replace(at(L"new.asar"), oldPath);
        expectRunEndsWith({"Replacing old asar file: " + utf8(oldPath),
                           "Error: Old asar path is the root of a volume: " + utf8(oldPath)});
        EXPECT_EQ(readFileBytes(L"Q:\\keep.txt"), "keep") << utf8(oldPath);
        EXPECT_EQ(readFileBytes(L"Q:\\sub\\app.asar"), "old archive") << utf8(oldPath);
        EXPECT_FALSE(pathExists(L"Q:\\.handover-old")) << utf8(oldPath);
        EXPECT_EQ(readFileBytes(at(L"new.asar")), "new archive") << utf8(oldPath);
    }
}

TEST_F(ArchiveReplacement, ABareDriveLetterNamesTheDrivesCurrentDirectoryOnly) {
    ASSERT_TRUE(testsupport::isDirectory(L"Q:\\sub")) << "drive Q: is not set up";
    writeFileBytes(at(L"new.asar"), "new archive");
    // The current directory of drive Q: is Q:\sub, as the hidden variable
    // "=Q:" tells a process. "Q:" names that folder, not the drive's root.
    Launch options;
    options.environment.push_back({L"=Q:", std::wstring(L"Q:\\sub")});
    replace(at(L"new.asar"), L"Q:", options);
    // Not a root, and it holds nothing that must stay; but a folder cannot be
    // set aside into itself ("Q:.handover-old" lies inside it), so the run
    // ends with nothing changed, on the drive's root least of all.
    const std::vector<std::string> messages = stageMessages();
    ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
    EXPECT_EQ(messages[1].rfind("Error removing old asar file: remove Q:: ", 0), 0u) << messages[1];
    EXPECT_EQ(readFileBytes(L"Q:\\keep.txt"), "keep");
    EXPECT_EQ(readFileBytes(L"Q:\\sub\\app.asar"), "old archive");
    EXPECT_FALSE(pathExists(L"Q:\\sub\\.handover-old"));
    EXPECT_FALSE(pathExists(L"Q:\\.handover-old"));
    EXPECT_EQ(readFileBytes(at(L"new.asar")), "new archive");
}

TEST_F(ArchiveReplacement, AnOldPathThatHoldsWhatMustStayIsRefused) {
    const std::wstring fixtures = fixturesDirectory();
    ASSERT_FALSE(fixtures.empty()) << "HANDOVER_E2E_FIXTURES is not set: run the tests through ctest";
    // A folder passed by mistake for the archive, with the new archive, the
    // app and a copy of the updater inside.
    const std::wstring res = at(L"res");
    CreateDirectoryW(res.c_str(), nullptr);
    CreateDirectoryW((res + L"\\sub").c_str(), nullptr);
    writeFileBytes(res + L"\\keep", "keep");
    writeFileBytes(res + L"\\new.asar", "new archive");
    writeFileBytes(res + L"\\app.exe", "app");
    ASSERT_TRUE(CopyFileW(handoverPath().c_str(), (res + L"\\handover.exe").c_str(), FALSE));
    writeFileBytes(at(L"new.asar"), "new archive");
    // links\resources-link is a link to links\resources, which holds new.asar.
    const std::wstring linked = fixtures + L"\\links\\resources";
    writeFileBytes(linked + L"\\new.asar", "new archive");
    wchar_t shortName[MAX_PATH] = {};
    GetShortPathNameW((at(L"res") + L"\\new.asar").c_str(), shortName, MAX_PATH);

    const std::string contains = "Error: Old asar path contains ";
    struct Case {
        std::wstring newPath;
        std::wstring oldPath;
        std::wstring appPath;
        std::wstring program;
        std::wstring currentDirectory;
        std::string refusal;
    } cases[] = {
        {res + L"\\new.asar", res, L"", L"", L"", contains + "the new asar file: "},
        {at(L"RES\\sub\\..\\New.asar"), res, L"", L"", L"", contains + "the new asar file: "},
        {at(L"new.asar"), workDirectory(), L"", L"", L"", contains + "the new asar file: "},
        {shortName, res, L"", L"", L"", contains + "the new asar file: "},
        // A link is refused as such, before what it leads to is looked at.
        {linked + L"\\new.asar", fixtures + L"\\links\\resources-link", L"", L"", L"",
         "Error: Old asar path is a link: "},
        {fixtures + L"\\links\\resources-link\\new.asar", linked, L"", L"", L"", contains + "the new asar file: "},
        {at(L"new.asar"), res, res + L"\\app.exe", L"", L"", contains + "the application: "},
        {at(L"new.asar"), res, at(L"Res\\.\\APP.exe"), L"", L"", contains + "the application: "},
        {at(L"new.asar"), res + L"\\app.exe", res + L"\\app.exe", L"", L"", contains + "the application: "},
        // The app path as the relaunch reads it: without its extension it
        // names app.exe; and the folder of an app path is the app's.
        {at(L"new.asar"), res, res + L"\\app", L"", L"", contains + "the application: "},
        {at(L"new.asar"), res, res + L"\\gone.exe", L"", L"", contains + "the application: "},
        {at(L"new.asar"), res, L"", res + L"\\handover.exe", L"", contains + "the updater: "},
        {at(L"new.asar"), res, L"", L"", res + L"\\sub", contains + "the current directory: "},
        {at(L"new.asar"), L"..", L"", L"", res + L"\\sub", contains + "the current directory: "},
        {at(L"new.asar"), L".\\", L"", L"", res, contains + "the current directory: "},
        {at(L"new.asar"), L".", L"", L"", res, contains + "the current directory: "},
    };
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        Launch options;
        options.program = c.program;
        options.currentDirectory = c.currentDirectory;
        options.arguments = L"--new-asar " + quoted(c.newPath) + L" --old-asar " + quoted(c.oldPath) +
                            L" --app-path " + quoted(c.appPath.empty() ? L"Z:\\nonexistent\\app.exe" : c.appPath) +
                            L" --pid 4000000001";
        launch(options);
        expectRunEndsWith({"Replacing old asar file: " + utf8(c.oldPath), c.refusal + utf8(c.oldPath)});
        EXPECT_EQ(readFileBytes(res + L"\\keep"), "keep") << utf8(c.oldPath);
        EXPECT_EQ(readFileBytes(res + L"\\new.asar"), "new archive") << utf8(c.oldPath);
        EXPECT_EQ(readFileBytes(res + L"\\app.exe"), "app") << utf8(c.oldPath);
        EXPECT_EQ(readFileBytes(at(L"new.asar")), "new archive") << utf8(c.oldPath);
        EXPECT_EQ(readFileBytes(linked + L"\\new.asar"), "new archive") << utf8(c.oldPath);
        EXPECT_FALSE(pathExists(res + L".handover-old")) << utf8(c.oldPath);
    }
}

TEST_F(ArchiveReplacement, ASecondUpdaterOfTheSameArchiveStandsBackWhateverTheSpelling) {
    const std::wstring fixtures = fixturesDirectory();
    ASSERT_FALSE(fixtures.empty()) << "HANDOVER_E2E_FIXTURES is not set: run the tests through ctest";
    // Drive R: maps the fixtures' drive-root folder: the archive lives there,
    // so that a spelling through R: names it too.
    const std::wstring folderName = L"lock-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring folder = fixtures + L"\\drive-root\\" + folderName;
    testsupport::makeFreshDirectory(folder);
    const std::wstring oldPath = folder + L"\\old.asar";
    writeFileBytes(oldPath, "old archive");
    writeFileBytes(folder + L"\\new.asar", "new archive");
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_NE(GetShortPathNameW(oldPath.c_str(), shortName, MAX_PATH), 0u);
    ASSERT_TRUE(links_.make(at(L"linked-folder"), folder));
    const std::wstring spellings[] = {
        folder + L"\\.\\OLD.ASAR",
        L"\\\\?\\" + oldPath,
        L"\\\\.\\" + oldPath,
        shortName,
        at(L"linked-folder\\old.asar"),
        L"R:\\" + folderName + L"\\old.asar",
    };

    // The first run holds the lock for the 5 s that it waits for the held
    // archive; the others come in meanwhile, all at once.
    testsupport::HeldOpen held(oldPath);
    Launch first;
    first.arguments = replaceArguments(folder + L"\\new.asar", oldPath);
    Started running = start(first, L"-first");
    for (int i = 0; i < 200 && logText().find("Replacing old asar file: ") == std::string::npos; ++i) Sleep(25);
    std::vector<Started> others;
    for (const std::wstring& spelling : spellings) {
        Launch second;
        second.arguments = replaceArguments(folder + L"\\new.asar", spelling);
        others.push_back(start(second, L"-" + std::to_wstring(others.size())));
    }
    for (size_t i = 0; i < others.size(); ++i) {
        const std::vector<std::string> lines = messagesOf(finish(others[i]).out);
        ASSERT_FALSE(lines.empty()) << utf8(spellings[i]);
        EXPECT_EQ(lines.back(), "Error: Another update of this archive is in progress.") << utf8(spellings[i]);
    }
    const Outcome waited = finish(running);
    EXPECT_EQ(messagesOf(waited.out).back(),
              "Error removing old asar file: remove " + utf8(oldPath) + ": " + systemText(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(readFileBytes(oldPath), "old archive");
    EXPECT_EQ(readFileBytes(folder + L"\\new.asar"), "new archive");
    held.release();
    testsupport::removeTree(folder);
}

TEST_F(ArchiveReplacement, TwoUpdatersAtOnceReplaceTheArchiveOnce) {
    writeFileBytes(at(L"old.asar"), "old archive");
    writeFileBytes(at(L"new.asar"), "new archive");
    Launch options;
    options.arguments = replaceArguments(at(L"new.asar"), at(L"old.asar"));
    Started one = start(options, L"-one");
    Started two = start(options, L"-two");
    const std::string outputs[] = {finish(one).out, finish(two).out};
    int replaced = 0;
    for (const std::string& out : outputs) {
        const std::vector<std::string> lines = messagesOf(out);
        ASSERT_FALSE(lines.empty());
        if (std::find(lines.begin(), lines.end(), "Asar file replaced successfully.") != lines.end()) {
            ++replaced;
        } else {
            // Stood back while the other ran, or came after it and found the
            // new archive gone.
            EXPECT_TRUE(lines.back() == "Error: Another update of this archive is in progress." ||
                        lines.back() == "Error: New asar file not found: " + utf8(at(L"new.asar")))
                << lines.back();
        }
    }
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(readFileBytes(at(L"old.asar")), "new archive");
    EXPECT_FALSE(pathExists(at(L"new.asar")));
    expectNoWorkFiles(at(L"old.asar"));
}

// ----- at every instant, one whole archive at the old path

// Watches a path from a thread of its own, without ever opening it, for as
// long as it lives: how often the folder listed it with a size that is not
// one of the given ones, or not at all.
class PathWatcher {
public:
    PathWatcher(std::wstring path, std::vector<std::uint64_t> wholeSizes)
        : path_(std::move(path)), wholeSizes_(std::move(wholeSizes)) {
        thread_ = CreateThread(
            nullptr, 0, [](void* self) -> DWORD { return static_cast<PathWatcher*>(self)->watch(); }, this, 0,
            nullptr);
        EXPECT_NE(thread_, nullptr);
    }
    ~PathWatcher() { stop(); }

    void stop() {
        if (thread_ == nullptr) return;
        stopping_ = true;
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }

    long looks() const { return looks_; }
    long missing() const { return missing_; }
    long partial() const { return partial_; }

private:
    DWORD watch() {
        while (!stopping_) {
            WIN32_FIND_DATAW found;
            HANDLE find = FindFirstFileW(path_.c_str(), &found);
            ++looks_;
            if (find == INVALID_HANDLE_VALUE) {
                ++missing_;
            } else {
                FindClose(find);
                const std::uint64_t size = (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
                if (std::find(wholeSizes_.begin(), wholeSizes_.end(), size) == wholeSizes_.end()) ++partial_;
            }
        }
        return 0;
    }

    std::wstring path_;
    std::vector<std::uint64_t> wholeSizes_;
    HANDLE thread_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<long> looks_{0};
    std::atomic<long> missing_{0};
    std::atomic<long> partial_{0};
};

// Lets go of a file held open, from another thread, after a pause.
class ReleaseLater {
public:
    ReleaseLater(testsupport::HeldOpen& held, DWORD milliseconds) : held_(held), milliseconds_(milliseconds) {
        thread_ = CreateThread(
            nullptr, 0,
            [](void* self) -> DWORD {
                auto* release = static_cast<ReleaseLater*>(self);
                Sleep(release->milliseconds_);
                release->held_.release();
                return 0;
            },
            this, 0, nullptr);
        EXPECT_NE(thread_, nullptr);
    }
    ~ReleaseLater() {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }

private:
    testsupport::HeldOpen& held_;
    DWORD milliseconds_;
    HANDLE thread_ = nullptr;
};

TEST_F(ArchiveReplacement, TheOldPathNamesAWholeArchiveWhileTheMoveIsRetriedAndWhileTheCopyRuns) {
    const std::wstring oldPath = at(L"old.asar");
    const std::string oldContents = archiveBytes(1024 * 1024);
    struct Case {
        const char* name;
        std::wstring newPath;
        size_t newSize;
        bool heldForAMoment;
    } cases[] = {
        // Held by another process for 1.5 s: the move is tried again.
        {"move retried", at(L"new.asar"), 3 * 1024 * 1024 + 1, true},
        {"copy across volumes", otherVolumeDirectory() + L"\\new.asar", 48 * 1024 * 1024 + 7, false},
    };
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        const std::string newContents = archiveBytes(c.newSize);
        writeFileBytes(c.newPath, newContents);
        writeFileBytes(oldPath, oldContents);
        {
            PathWatcher watcher(oldPath, {oldContents.size(), newContents.size()});
            testsupport::HeldOpen held(c.newPath);
            if (!c.heldForAMoment) held.release();
            ReleaseLater release(held, 1500);
            replace(c.newPath, oldPath);
            watcher.stop();
            EXPECT_GT(watcher.looks(), 100) << c.name;
            EXPECT_EQ(watcher.missing(), 0) << c.name << ": the old path named nothing";
            EXPECT_EQ(watcher.partial(), 0) << c.name << ": the old path named part of an archive";
        }
        EXPECT_EQ(lastStageLine(), "Asar file replaced successfully.") << c.name;
        EXPECT_EQ(fnv1a(readFileBytes(oldPath)), fnv1a(newContents)) << c.name;
        expectNoWorkFiles(oldPath);
    }
}

TEST_F(ArchiveReplacement, ARunCutOffMidSwapLeavesAWholeArchiveAndTheNextRunFinishesIt) {
    const std::wstring oldPath = at(L"old.asar");
    struct Case {
        const char* name;
        std::wstring newPath;
        size_t newSize;
    } cases[] = {
        // Killed while the move is tried again (the new archive is held).
        {"move", at(L"new.asar"), 1024 * 1024},
        // Killed while the copy runs.
        {"copy", otherVolumeDirectory() + L"\\new.asar", 64 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        const std::string newContents = archiveBytes(c.newSize);
        writeFileBytes(c.newPath, newContents);
        writeFileBytes(oldPath, "old archive");
        Launch options;
        options.arguments = replaceArguments(c.newPath, oldPath);
        {
            testsupport::HeldOpen held(c.newPath);
            if (std::string(c.name) == "copy") held.release();
            Started running = start(options, L"-cut-off");
            // Cut off once the old archive is announced as removed, as a
            // power cut would: no clean-up of any kind runs.
            for (int i = 0; i < 2000; ++i) {
                if (readFileBytes(running.outPath).find("Old asar file removed successfully.") != std::string::npos) {
                    break;
                }
                Sleep(2);
            }
            TerminateProcess(running.process, 1);
            finish(running);
        }
        EXPECT_EQ(readFileBytes(oldPath), "old archive") << c.name << ": not the whole old archive";

        // The same command again clears what the first run left.
        DeleteFileW(logPath().c_str());
        replace(c.newPath, oldPath);
        EXPECT_EQ(lastStageLine(), "Asar file replaced successfully.") << c.name;
        EXPECT_EQ(fnv1a(readFileBytes(oldPath)), fnv1a(newContents)) << c.name;
        expectNoWorkFiles(oldPath);
    }
}

// ----- links: never followed, their targets never touched

TEST_F(ArchiveReplacement, ALinkIsNeverFollowedAndWhatItLeadsToIsNeverTouched) {
    const std::wstring target = at(L"target");
    const std::wstring oldPath = at(L"app\\app.asar");
    const std::string oldText = utf8(oldPath);
    struct Case {
        const char* name;
        // Where the link goes and what it leads to, in the target folder.
        std::wstring link;
        std::wstring linkTarget;
        bool oldExists;
        bool oldIsDirectory;
        std::wstring newPath;
        // The stage's last line (the last but the one that says a cut-off
        // update is left unfinished, where a leftover stays).
        std::string last;
    } cases[] = {
        {"the old path is a link to a folder", oldPath, target, false, false, at(L"new.asar"),
         "Error: Old asar path is a link: " + oldText},
        {"the old path is a link to a file", oldPath, target + L"\\file.asar", false, false, at(L"new.asar"),
         "Error: Old asar path is a link: " + oldText},
        {"a set-aside leftover is a link to a folder", oldPath + L".handover-old", target, true, false,
         at(L"new.asar"), "Error removing old asar file: remove " + oldText + ".handover-old: is a link"},
        {"a set-aside leftover is a link, no old archive", oldPath + L".handover-old", target, false, false,
         at(L"new.asar"), "Error removing old asar file: remove " + oldText + ".handover-old: is a link"},
        {"a copy leftover is a link to a file", oldPath + L".handover-new", target + L"\\file.asar", true, false,
         at(L"new.asar"), "Error removing old asar file: remove " + oldText + ".handover-new: is a link"},
        {"a directory archive holds a link to a file", oldPath + L"\\file-link", target + L"\\file.asar", true,
         true, at(L"new.asar"), "Error removing old asar file: remove " + oldText + "\\file-link: is a link"},
        {"a directory archive holds a link to a folder", oldPath + L"\\folder-link", target, true, true,
         at(L"new.asar"), "Error removing old asar file: remove " + oldText + "\\folder-link: is a link"},
        {"the new path is a link to a file", at(L"new-link.asar"), target + L"\\file.asar", true, false,
         at(L"new-link.asar"), "Asar file replaced successfully."},
    };
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        for (const std::wstring& scratch : {at(L"app"), target}) {
            testsupport::removeTreeWithLinks(scratch);
            CreateDirectoryW(scratch.c_str(), nullptr);
        }
        writeFileBytes(target + L"\\keep.txt", "keep");
        writeFileBytes(target + L"\\file.asar", "file the link leads to");
        writeFileBytes(at(L"new.asar"), "new archive");
        if (c.oldIsDirectory) {
            CreateDirectoryW(oldPath.c_str(), nullptr);
            writeFileBytes(oldPath + L"\\inside", "old archive");
        } else if (c.oldExists) {
            writeFileBytes(oldPath, "old archive");
        }
        {
            testsupport::UnixLinks links;
            ASSERT_TRUE(links.make(c.link, c.linkTarget)) << c.name;
            replace(c.newPath, oldPath);
            std::vector<std::string> stage = stageMessages();
            // A leftover that stays is an update left unfinished: the run
            // says so last.
            if (c.link.find(L".handover-") != std::wstring::npos) {
                ASSERT_FALSE(stage.empty()) << c.name;
                EXPECT_EQ(stage.back(), unfinished) << c.name;
                stage.pop_back();
                EXPECT_FALSE(stage.empty() || stage.back() != c.last) << c.name << ": " << stage.back();
            } else {
                EXPECT_EQ(lastStageLine(), c.last) << c.name;
            }
            EXPECT_EQ(readFileBytes(target + L"\\keep.txt"), "keep") << c.name;
            EXPECT_EQ(readFileBytes(target + L"\\file.asar"), "file the link leads to") << c.name;
            if (c.newPath == at(L"new.asar")) {
                EXPECT_EQ(readFileBytes(at(L"new.asar")), "new archive") << c.name;
                if (c.oldIsDirectory) {
                    EXPECT_EQ(readFileBytes(oldPath + L"\\inside"), "old archive") << c.name;
                } else if (c.oldExists) {
                    EXPECT_EQ(readFileBytes(oldPath), "old archive") << c.name;
                }
            } else {
                // The bytes the link leads to are copied; the link stays, as
                // it cannot be removed as itself here.
                EXPECT_EQ(readFileBytes(oldPath), "file the link leads to") << c.name;
                const std::vector<std::string> messages = stageMessages();
                const std::string moveRefused =
                    "Error moving new asar file: rename " + utf8(c.newPath) + " " + oldText + ": is a link";
                EXPECT_NE(std::find(messages.begin(), messages.end(), moveRefused), messages.end()) << c.name;
            }
        }
    }
}

// ----- work files: made anew, never written through

TEST_F(ArchiveReplacement, ANewArchiveThatIsAWorkFileIsRefused) {
    const std::wstring oldPath = at(L"old.asar");
    for (const std::wstring& newPath : {oldPath + L".handover-new", oldPath + L".handover-old"}) {
        DeleteFileW(logPath().c_str());
        writeFileBytes(oldPath, "old archive");
        writeFileBytes(newPath, "new archive");
        {
            // Held, so that a move would fail and a copy be tried.
            testsupport::HeldOpen held(newPath);
            replace(newPath, oldPath);
        }
        expectRunEndsWith({"Replacing old asar file: " + utf8(oldPath),
                           "Error: New asar path is a work file of the update: " + utf8(newPath), unfinished});
        EXPECT_EQ(readFileBytes(oldPath), "old archive") << utf8(newPath);
        EXPECT_EQ(readFileBytes(newPath), "new archive") << utf8(newPath);
        DeleteFileW(newPath.c_str());
    }
}

TEST_F(ArchiveReplacement, ACopysWorkFileLinkedToAnotherFileNeverWritesThroughIt) {
    const std::wstring newPath = otherVolumeDirectory() + L"\\new.asar";
    writeFileBytes(newPath, "new archive");
    const std::wstring oldPath = at(L"old.asar");
    writeFileBytes(oldPath, "old archive");
    writeFileBytes(at(L"unrelated"), "unrelated contents");
    ASSERT_TRUE(CreateHardLinkW((oldPath + L".handover-new").c_str(), at(L"unrelated").c_str(), nullptr));
    replace(newPath, oldPath);
    expectStageSucceeded(copiedLines(utf8(newPath), utf8(oldPath), true));
    EXPECT_EQ(readFileBytes(oldPath), "new archive");
    EXPECT_EQ(readFileBytes(at(L"unrelated")), "unrelated contents");
    expectNoWorkFiles(oldPath);
}

// ----- short names

TEST_F(ArchiveReplacement, AShortNameForTheOldArchiveReplacesItUnderItsLongName) {
    struct Case {
        std::wstring newPath;
        bool copied;
    } cases[] = {{at(L"new.asar"), false}, {otherVolumeDirectory() + L"\\new.asar", true}};
    for (const Case& c : cases) {
        DeleteFileW(logPath().c_str());
        testsupport::makeFreshDirectory(at(L"res"));
        writeFileBytes(at(L"res\\app.asar"), "old archive");
        writeFileBytes(c.newPath, "new archive");
        wchar_t shortName[MAX_PATH] = {};
        ASSERT_NE(GetShortPathNameW(at(L"res\\app.asar").c_str(), shortName, MAX_PATH), 0u);
        ASSERT_NE(std::wstring(shortName).find(L'~'), std::wstring::npos) << utf8(shortName);
        replace(c.newPath, shortName);
        EXPECT_EQ(lastStageLine(), "Asar file replaced successfully.") << utf8(c.newPath);
        EXPECT_EQ(listedNames(at(L"res")), std::vector<std::wstring>{L"app.asar"}) << utf8(c.newPath);
        EXPECT_EQ(readFileBytes(at(L"res\\app.asar")), "new archive") << utf8(c.newPath);
    }
}

// ----- leftovers

TEST_F(ArchiveReplacement, ALeftoverSetAsideHeldForAMomentIsWaitedFor) {
    const std::wstring oldPath = at(L"old.asar");
    writeFileBytes(oldPath, "archive now in place");
    writeFileBytes(oldPath + L".handover-old", "archive set aside");
    writeFileBytes(at(L"new.asar"), "new archive");
    {
        testsupport::HeldOpen held(oldPath + L".handover-old");
        ReleaseLater release(held, 1500);
        replace(at(L"new.asar"), oldPath);
    }
    expectStageSucceeded(movedLines(utf8(at(L"new.asar")), utf8(oldPath), true));
    EXPECT_EQ(readFileBytes(oldPath), "new archive");
    expectNoWorkFiles(oldPath);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A new archive inside a leftover set-aside folder: clearing the leftovers
// would take the only copy with it, and putting the folder back would move
// it. The run stands back at once, whether or not an old archive stands.
TEST_F(ArchiveReplacement, ANewArchiveInsideALeftoverSetAsideFolderIsRefused) {
    const std::wstring oldPath = at(L"old.asar");
    const std::wstring newPath = oldPath + L".handover-old\\sub\\new.asar";
    for (const bool oldThere : {true, false}) {
        SCOPED_TRACE(oldThere ? "an old archive at the old path" : "nothing at the old path");
        DeleteFileW(logPath().c_str());
        testsupport::removeTree(oldPath);
        testsupport::removeTree(oldPath + L".handover-old");
        if (oldThere) writeFileBytes(oldPath, "old archive");
        testsupport::makeFreshDirectory(oldPath + L".handover-old\\sub");
        writeFileBytes(newPath, "new archive");
        replace(newPath, oldPath);
        expectRunEndsWith({"Replacing old asar file: " + utf8(oldPath),
                           "Error: New asar path is a work file of the update: " + utf8(newPath), unfinished});
        EXPECT_EQ(readFileBytes(newPath), "new archive");
        EXPECT_EQ(pathExists(oldPath), oldThere);
        if (oldThere) EXPECT_EQ(readFileBytes(oldPath), "old archive");
    }
}

// The log file as either archive (its folder, the temporary directory, is
// the app's): no line goes into it, the run is refused, and its lines go to
// standard output alone.
TEST_F(ArchiveReplacement, AnArchiveThatIsTheLogFileIsRefusedAndNeverWritten) {
    const std::wstring other = at(L"other.asar");
    // The log's own path, spelled in another case.
    std::wstring logSpelling = logPath();
    logSpelling.replace(logSpelling.size() - 15, 15, L"UPDATER-LOG.TXT");
    struct Case {
        const char* what;
        std::wstring newPath;
        std::wstring oldPath;
        std::string message;
    } cases[] = {
        {"old", other, logPath(), "Error: Old asar path is the log file: " + utf8(logPath())},
        {"old, another spelling", other, logSpelling, "Error: Old asar path is the log file: " + utf8(logSpelling)},
        {"new", logPath(), other, "Error: New asar path is the log file: " + utf8(logPath())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(logPath(), "the log's archive");
        writeFileBytes(other, "the other archive");
        const Outcome outcome = replace(c.newPath, c.oldPath);
        const std::vector<std::string> lines = messagesOf(outcome.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.message);
        EXPECT_EQ(readFileBytes(logPath()), "the log's archive");
        EXPECT_EQ(readFileBytes(other), "the other archive");
    }
}

// A refusal of the new archive found after a cut-off folder swap: the folder
// goes back first, so that the old path names a whole archive again.
TEST_F(ArchiveReplacement, ANewArchiveThatIsADirectoryIsRefusedAfterTheSetAsideFolderIsBack) {
    const std::wstring oldPath = at(L"old.asar");
    testsupport::makeFreshDirectory(oldPath + L".handover-old");
    writeFileBytes(oldPath + L".handover-old\\main.js", "old");
    const std::wstring newPath = at(L"new.asar");
    testsupport::makeFreshDirectory(newPath);
    replace(newPath, oldPath);
    expectRunEndsWith({"Replacing old asar file: " + utf8(oldPath), "Old asar file restored.",
                       "Error: New asar path is a directory: " + utf8(newPath)});
    EXPECT_EQ(readFileBytes(oldPath + L"\\main.js"), "old");
    expectNoWorkFiles(oldPath);
}

// A folder archive spelled with a separator at its end is the folder itself.
TEST_F(ArchiveReplacement, AFolderArchiveWithATrailingSeparatorIsReplaced) {
    const std::wstring oldPath = at(L"old.asar");
    for (const wchar_t* ending : {L"\\", L"/", L"\\\\"}) {
        SCOPED_TRACE(utf8(ending));
        testsupport::removeTree(oldPath);
        testsupport::makeFreshDirectory(oldPath + L"\\lib");
        writeFileBytes(oldPath + L"\\lib\\main.js", "old");
        writeFileBytes(at(L"new.asar"), "new archive");
        replace(at(L"new.asar"), oldPath + ending);
        EXPECT_EQ(lastStageLine(), "Asar file replaced successfully.");
        EXPECT_EQ(readFileBytes(oldPath), "new archive");
        expectNoWorkFiles(oldPath);
    }
}

// A run cut off after a read-only old archive gave up its attribute for the
// rename of a finished copy (which it marked read-only first): the next run
// gives the attribute back as it clears the copy.
TEST_F(ArchiveReplacement, AReadOnlyAttributeTakenByACutOffRunComesBack) {
    const std::wstring oldPath = at(L"old.asar");
    writeFileBytes(oldPath, "old archive");
    writeFileBytes(oldPath + L".handover-new", "new archive");
    ASSERT_TRUE(SetFileAttributesW((oldPath + L".handover-new").c_str(), FILE_ATTRIBUTE_READONLY));
    replace(at(L"missing.asar"), oldPath);
    EXPECT_EQ(lastStageLine(), "Error: New asar file not found: " + utf8(at(L"missing.asar")));
    EXPECT_EQ(readFileBytes(oldPath), "old archive");
    EXPECT_NE(GetFileAttributesW(oldPath.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    expectNoWorkFiles(oldPath);
    SetFileAttributesW(oldPath.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace e2e
