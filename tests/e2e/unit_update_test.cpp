// The archive and its app.asar.unpacked folder replaced as one unit, through
// the real handover.exe: both new or both old at the two paths, and no work
// path left, whichever way the run ends.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/unit_journal.h"
#include "harness.h"
#include "sample_record.h"
#include "sha512.h"

namespace e2e {
namespace {

using testsupport::isDirectory;
using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::writeFileBytes;

// The process id names no process (ids are multiples of 4), so the wait for
// the app ends at once; the app path names no file, so nothing is relaunched.
const wchar_t* const tailArguments = L" --app-path \"Z:\\nonexistent\\app.exe\" --pid 4000000001";

const char* const unitReplaced = "Asar file and unpacked folder replaced successfully.";
const char* const unfinished = "Error: An earlier update was cut off and is not finished: the next run finishes it.";

class UnitUpdate : public HandoverRun {
protected:
    void SetUp() override {
        HandoverRun::SetUp();
        CreateDirectoryW(at(L"res").c_str(), nullptr);
        CreateDirectoryW(at(L"dl").c_str(), nullptr);
    }

    std::wstring at(const std::wstring& name) const { return workDirectory() + L"\\" + name; }
    std::wstring oldArchive() const { return at(L"res\\app.asar"); }
    std::wstring oldFolder() const { return at(L"res\\app.asar.unpacked"); }

    // A release's unpacked folder: a native module and a file of its own.
    static void makeFolder(const std::wstring& folder, const std::string& version) {
        CreateDirectoryW(folder.c_str(), nullptr);
        CreateDirectoryW((folder + L"\\native").c_str(), nullptr);
        writeFileBytes(folder + L"\\native\\addon.node", "addon " + version);
        writeFileBytes(folder + L"\\" + testsupport::wide(version) + L".only", version);
    }

    void makeOldPair() {
        writeFileBytes(oldArchive(), "old archive");
        makeFolder(oldFolder(), "old");
    }

    // Where the new pair waits: the downloads folder beside the app, or a
    // folder on another volume.
    std::wstring makeNewPair(bool otherVolume) {
        const std::wstring downloads = otherVolume ? otherVolumeDirectory() : at(L"dl");
        writeFileBytes(downloads + L"\\app.asar", "new archive");
        makeFolder(downloads + L"\\app.asar.unpacked", "new");
        return downloads;
    }

    Outcome update(const std::wstring& newArchive, const std::wstring& newFolder, const std::wstring& more = L"") {
        Launch options;
        options.arguments = L"--new-asar " + quoted(newArchive) + L" --old-asar " + quoted(oldArchive()) +
                            L" --new-unpacked " + quoted(newFolder) + more + tailArguments;
        Outcome outcome = launch(options);
        EXPECT_EQ(outcome.exitCode, 0u);
        return outcome;
    }

    void expectOldPair() const {
        EXPECT_EQ(readFileBytes(oldArchive()), "old archive");
        EXPECT_EQ(readFileBytes(oldFolder() + L"\\native\\addon.node"), "addon old");
        EXPECT_TRUE(pathExists(oldFolder() + L"\\old.only"));
        EXPECT_FALSE(pathExists(oldFolder() + L"\\new.only"));
    }

    void expectNewPair() const {
        EXPECT_EQ(readFileBytes(oldArchive()), "new archive");
        EXPECT_EQ(readFileBytes(oldFolder() + L"\\native\\addon.node"), "addon new");
        EXPECT_TRUE(pathExists(oldFolder() + L"\\new.only"));
        EXPECT_FALSE(pathExists(oldFolder() + L"\\old.only"));
    }

    void expectNoWorkPaths() const {
        for (const wchar_t* suffix : {L".handover-old", L".handover-new", L".unpacked.handover-old",
                                      L".unpacked.handover-new", L".handover-journal", L".handover-journal-new"}) {
            EXPECT_FALSE(pathExists(oldArchive() + suffix)) << utf8(oldArchive() + suffix);
        }
    }

    bool logged(const std::string& message) const {
        for (const std::string& line : logMessages()) {
            if (line == message) return true;
        }
        return false;
    }
};

struct PlacedCase {
    const char* name;
    bool oldFolder;
    bool otherVolume;
    // With --sha512: the archive put in place is the one checked, held open.
    bool checked = false;
};

class UnitPlaced : public UnitUpdate, public ::testing::WithParamInterface<PlacedCase> {};

TEST_P(UnitPlaced, BothNewOnesStandAtTheOldPathsAndNothingElseIsLeft) {
    writeFileBytes(oldArchive(), "old archive");
    if (GetParam().oldFolder) makeFolder(oldFolder(), "old");
    const std::wstring downloads = makeNewPair(GetParam().otherVolume);
    if (GetParam().otherVolume && !isDirectory(downloads)) GTEST_SKIP() << "no other volume here";
    const std::wstring newArchive = downloads + L"\\app.asar";
    const std::wstring newFolder = downloads + L"\\app.asar.unpacked";
    const std::wstring checksum =
        GetParam().checked ? L" --sha512 " + testsupport::wide(testsupport::sha512Hex("new archive")) : L"";
    update(newArchive, newFolder, checksum);
    expectNewPair();
    expectNoWorkPaths();
    // Moved or copied, the new ones are gone from where they waited.
    EXPECT_FALSE(pathExists(newArchive));
    EXPECT_FALSE(pathExists(newFolder));
    EXPECT_TRUE(logged(unitReplaced)) << logText();
    const std::vector<std::string> messages = logMessages();
    ASSERT_GE(messages.size(), 2u);
    const std::string args = " --new-unpacked=" + utf8(newFolder);
    EXPECT_EQ(messages[1].substr(messages[1].size() - args.size()), args);
}

INSTANTIATE_TEST_SUITE_P(Ways, UnitPlaced,
                         ::testing::Values(PlacedCase{"MovedOverAnOldFolder", true, false},
                                           PlacedCase{"MovedWhereNoFolderWas", false, false},
                                           PlacedCase{"CopiedFromAnotherVolume", true, true},
                                           PlacedCase{"CopiedWhereNoFolderWas", false, true},
                                           PlacedCase{"CheckedAndMoved", true, false, true},
                                           PlacedCase{"CheckedAndCopied", true, true, true}),
                         [](const ::testing::TestParamInfo<PlacedCase>& info) { return info.param.name; });

TEST_F(UnitUpdate, AFileHeldInTheOldFolderEndsTheRunWithBothOldOnesNamingTheFile) {
    makeOldPair();
    makeNewPair(false);
    // Held without delete sharing for the whole run, as a second instance
    // of the app holds its native module.
    const std::wstring held = oldFolder() + L"\\native\\addon.node";
    HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const std::wstring result = at(L"result.json");
    update(at(L"dl\\app.asar"), at(L"dl\\app.asar.unpacked"), L" --result " + quoted(result));
    CloseHandle(handle);
    expectOldPair();
    expectNoWorkPaths();
    // The new ones wait where they were, for a later try.
    EXPECT_EQ(readFileBytes(at(L"dl\\app.asar")), "new archive");
    EXPECT_TRUE(pathExists(at(L"dl\\app.asar.unpacked\\new.only")));
    bool named = false;
    for (const std::string& line : logMessages()) {
        if (line.rfind("Error removing old unpacked folder: ", 0) == 0 && line.find(utf8(held)) != std::string::npos) {
            named = true;
        }
    }
    EXPECT_TRUE(named) << logText();
    EXPECT_NE(readFileBytes(result).find("\"outcome\":\"failed\""), std::string::npos) << readFileBytes(result);
}

// Every path the switch renames is checked before the first rename: a new
// archive that another process holds without letting it be renamed is waited
// out (5 s) with the old pair whole at the two paths the whole time, and then
// the run ends with nothing changed. A read-only old archive keeps its
// attribute; the second run, with the archive let go, replaces the pair.
TEST_F(UnitUpdate, ANewArchiveHeldThroughTheRunNeverLeavesThePairUnmatched) {
    makeOldPair();
    ASSERT_TRUE(SetFileAttributesW(oldArchive().c_str(), FILE_ATTRIBUTE_READONLY));
    makeNewPair(false);
    HANDLE handle = CreateFileW(at(L"dl\\app.asar").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    Launch options;
    options.arguments = L"--new-asar " + quoted(at(L"dl\\app.asar")) + L" --old-asar " + quoted(oldArchive()) +
                        L" --new-unpacked " + quoted(at(L"dl\\app.asar.unpacked")) + tailArguments;
    Started running = start(options);
    // Looked at by attributes alone: no handle that could stand in the
    // way of a rename.
    int looks = 0;
    int unmatched = 0;
    while (WaitForSingleObject(running.process, 10) == WAIT_TIMEOUT) {
        ++looks;
        if (!pathExists(oldFolder() + L"\\old.only") || !pathExists(oldArchive())) ++unmatched;
    }
    EXPECT_EQ(finish(running).exitCode, 0u);
    CloseHandle(handle);
    EXPECT_GT(looks, 10);
    EXPECT_EQ(unmatched, 0) << "of " << looks << " looks";
    expectOldPair();
    expectNoWorkPaths();
    const std::vector<std::string> messages = logMessages();
    ASSERT_FALSE(messages.empty());
    const std::string moveRefused = "Error moving new asar file: move " + utf8(at(L"dl\\app.asar")) + ": ";
    EXPECT_EQ(messages.back().rfind(moveRefused, 0), 0u) << logText();
    EXPECT_NE(GetFileAttributesW(oldArchive().c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << logText();

    update(at(L"dl\\app.asar"), at(L"dl\\app.asar.unpacked"));
    expectNewPair();
    expectNoWorkPaths();
    EXPECT_TRUE(logged(unitReplaced)) << logText();
}

struct RefusalCase {
    const char* name;
    // Sets the stage up; gives the new folder's path (relative to the work
    // directory).
    std::wstring (*prepare)(UnitUpdate& test);
    // The message, up to the path; the path it names, relative to the work
    // directory.
    const char* message;
    const wchar_t* named;
    // A work path stands, as a cut-off run would leave it: the run says
    // last that the update is left unfinished.
    bool workPathStands = false;
};

class UnitRefused : public UnitUpdate, public ::testing::WithParamInterface<RefusalCase> {
public:
    static void makeNewFolder(const std::wstring& folder) { UnitUpdate::makeFolder(folder, "new"); }
    std::wstring path(const std::wstring& name) const { return at(name); }
};

TEST_P(UnitRefused, NothingChanges) {
    writeFileBytes(oldArchive(), "old archive");
    writeFileBytes(at(L"dl\\app.asar"), "new archive");
    const std::wstring newFolder = at(GetParam().prepare(*this));
    update(at(L"dl\\app.asar"), newFolder);
    std::vector<std::string> messages = logMessages();
    if (GetParam().workPathStands) {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), unfinished);
        messages.pop_back();
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), GetParam().message + utf8(at(GetParam().named))) << logText();
    EXPECT_EQ(readFileBytes(oldArchive()), "old archive");
    EXPECT_EQ(readFileBytes(at(L"dl\\app.asar")), "new archive");
    EXPECT_FALSE(logged(unitReplaced));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UnitRefused,
    ::testing::Values(
        RefusalCase{"Missing", [](UnitUpdate&) { return std::wstring(L"dl\\app.asar.unpacked"); },
                    "Error: New unpacked folder not found: ", L"dl\\app.asar.unpacked"},
        RefusalCase{"AFile",
                    [](UnitUpdate& t) {
                        writeFileBytes(static_cast<UnitRefused&>(t).path(L"dl\\app.asar.unpacked"), "a file");
                        return std::wstring(L"dl\\app.asar.unpacked");
                    },
                    "Error: New unpacked path is not a folder: ", L"dl\\app.asar.unpacked"},
        RefusalCase{"InsideTheOldFolder",
                    [](UnitUpdate& t) {
                        UnitRefused& test = static_cast<UnitRefused&>(t);
                        UnitRefused::makeNewFolder(test.path(L"res\\app.asar.unpacked"));
                        UnitRefused::makeNewFolder(test.path(L"res\\app.asar.unpacked\\next"));
                        return std::wstring(L"res\\app.asar.unpacked\\next");
                    },
                    "Error: New unpacked path is inside the old unpacked folder: ", L"res\\app.asar.unpacked\\next"},
        RefusalCase{"InAWorkPath",
                    [](UnitUpdate& t) {
                        UnitRefused& test = static_cast<UnitRefused&>(t);
                        UnitRefused::makeNewFolder(test.path(L"res\\app.asar.unpacked"));
                        UnitRefused::makeNewFolder(test.path(L"res\\app.asar.unpacked.handover-new"));
                        return std::wstring(L"res\\app.asar.unpacked.handover-new");
                    },
                    "Error: New unpacked path is a work file of the update: ",
                    L"res\\app.asar.unpacked.handover-new", true},
        RefusalCase{"OldFolderIsAFile",
                    [](UnitUpdate& t) {
                        UnitRefused& test = static_cast<UnitRefused&>(t);
                        writeFileBytes(test.path(L"res\\app.asar.unpacked"), "a file");
                        UnitRefused::makeNewFolder(test.path(L"dl\\app.asar.unpacked"));
                        return std::wstring(L"dl\\app.asar.unpacked");
                    },
                    "Error: Old unpacked path is not a folder: ", L"res\\app.asar.unpacked"},
        // The run's temporary folder, where its log is: moved, the log would
        // go into the app; copied, it would be removed with the source.
        RefusalCase{"HoldsTheLogFile",
                    [](UnitUpdate& t) {
                        writeFileBytes(static_cast<UnitRefused&>(t).path(L"temp\\addon.node"), "addon new");
                        return std::wstring(L"temp");
                    },
                    "Error: New unpacked path contains the log file: ", L"temp"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The old folder is set aside and removed: a log inside it would go too.
TEST_F(UnitUpdate, AnOldFolderHoldingTheLogFileIsRefused) {
    makeOldPair();
    makeNewPair(false);
    const std::wstring temp = oldFolder() + L"\\temp";
    CreateDirectoryW(temp.c_str(), nullptr);
    Launch options;
    options.arguments = L"--new-asar " + quoted(at(L"dl\\app.asar")) + L" --old-asar " + quoted(oldArchive()) +
                        L" --new-unpacked " + quoted(at(L"dl\\app.asar.unpacked")) + tailArguments;
    options.environment = {{L"TMP", temp}, {L"TEMP", temp}};
    EXPECT_EQ(launch(options).exitCode, 0u);
    const std::vector<std::string> messages = messagesOf(readFileBytes(temp + L"\\updater-log.txt"));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Error: Old unpacked folder contains the log file: " + utf8(oldFolder()));
    expectOldPair();
    EXPECT_EQ(readFileBytes(at(L"dl\\app.asar")), "new archive");
    EXPECT_TRUE(pathExists(at(L"dl\\app.asar.unpacked\\new.only")));
    expectNoWorkPaths();
}

struct ResultInOldFolderCase {
    const char* name;
    // The old archive given by its short name (app.asar is also APP~~3B5.ASA).
    bool shortName;
    // An old folder stands; without one, the new folder is put at its path.
    bool oldFolder;
};

class ResultInOldFolder : public UnitUpdate, public ::testing::WithParamInterface<ResultInOldFolderCase> {};

// The result document inside <old>.unpacked would be written into the folder
// the update puts there (or removed with the old one): refused before
// anything changes, whatever the paths' spelling, and whether the folder is
// there yet or not.
TEST_P(ResultInOldFolder, IsRefusedAndNothingChanges) {
    writeFileBytes(oldArchive(), "old archive");
    if (GetParam().oldFolder) makeFolder(oldFolder(), "old");
    makeNewPair(false);
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_NE(GetShortPathNameW(oldArchive().c_str(), shortName, MAX_PATH), 0u);
    ASSERT_NE(std::wstring(shortName).find(L'~'), std::wstring::npos) << utf8(shortName);
    const std::wstring oldPath = GetParam().shortName ? std::wstring(shortName) : oldArchive();
    const std::wstring result = oldFolder() + L"\\result.json";
    Launch options;
    options.arguments = L"--new-asar " + quoted(at(L"dl\\app.asar")) + L" --old-asar " + quoted(oldPath) +
                        L" --new-unpacked " + quoted(at(L"dl\\app.asar.unpacked")) + L" --result " +
                        quoted(result) + tailArguments;
    EXPECT_EQ(launch(options).exitCode, 0u);
    const std::vector<std::string> messages = logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Error: Result path names a file of the update: " + utf8(result)) << logText();
    EXPECT_FALSE(pathExists(result));
    EXPECT_FALSE(pathExists(at(L"dl\\app.asar.unpacked\\result.json")));
    EXPECT_EQ(readFileBytes(oldArchive()), "old archive");
    if (GetParam().oldFolder) {
        EXPECT_EQ(readFileBytes(oldFolder() + L"\\native\\addon.node"), "addon old");
    } else {
        EXPECT_FALSE(pathExists(oldFolder()));
    }
    EXPECT_EQ(readFileBytes(at(L"dl\\app.asar")), "new archive");
    EXPECT_TRUE(pathExists(at(L"dl\\app.asar.unpacked\\new.only")));
    expectNoWorkPaths();
}

INSTANTIATE_TEST_SUITE_P(Spellings, ResultInOldFolder,
                         ::testing::Values(ResultInOldFolderCase{"LongNameFolderThere", false, true},
                                           ResultInOldFolderCase{"ShortNameFolderThere", true, true},
                                           ResultInOldFolderCase{"LongNameNoFolderYet", false, false},
                                           ResultInOldFolderCase{"ShortNameNoFolderYet", true, false}),
                         [](const ::testing::TestParamInfo<ResultInOldFolderCase>& info) { return info.param.name; });

// A moved folder is put in place as it is: a link in it would lead out of
// the app, and every later update would refuse it. It is refused before
// anything changes, as the copy from another volume refuses it.
TEST_F(UnitUpdate, AMovedNewFolderHoldingALinkIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        const wchar_t* link;  // inside the new folder
        const wchar_t* target;
    } cases[] = {
        {"a link to a file", L"native\\linked.node", L"outside\\file.node"},
        {"a link to a folder", L"linked", L"outside"},
    };
    for (const Case& c : cases) {
        testsupport::removeTreeWithLinks(at(L"dl"));
        testsupport::removeTreeWithLinks(at(L"res"));
        testsupport::removeTreeWithLinks(at(L"outside"));
        CreateDirectoryW(at(L"res").c_str(), nullptr);
        CreateDirectoryW(at(L"dl").c_str(), nullptr);
        CreateDirectoryW(at(L"outside").c_str(), nullptr);
        writeFileBytes(at(L"outside\\file.node"), "outside");
        makeOldPair();
        makeNewPair(false);
        const std::wstring link = at(L"dl\\app.asar.unpacked\\") + c.link;
        testsupport::UnixLinks links;
        ASSERT_TRUE(links.make(link, at(c.target))) << c.name;
        DeleteFileW(logPath().c_str());
        update(at(L"dl\\app.asar"), at(L"dl\\app.asar.unpacked"));
        const std::vector<std::string> messages = logMessages();
        ASSERT_FALSE(messages.empty()) << c.name;
        EXPECT_EQ(messages.back(), "Error moving new unpacked folder: move " + utf8(link) + ": is a link") << c.name;
        expectOldPair();
        expectNoWorkPaths();
        EXPECT_EQ(readFileBytes(at(L"dl\\app.asar")), "new archive") << c.name;
        EXPECT_TRUE(pathExists(at(L"dl\\app.asar.unpacked\\new.only"))) << c.name;
        EXPECT_EQ(readFileBytes(at(L"outside\\file.node")), "outside") << c.name;
    }
}

// A run cut off in the middle of the switch: the old folder set aside, the
// new one at its path, the old archive still in place, and the journal saying
// to go back. The next run, whatever it was started for, puts the old pair
// back before anything else.
TEST_F(UnitUpdate, ACutOffSwitchIsPutBackByTheNextRunBeforeItsRefusals) {
    writeFileBytes(oldArchive(), "old archive");
    makeFolder(oldFolder() + L".handover-old", "old");
    makeFolder(oldFolder(), "new");
    writeFileBytes(oldArchive() + L".handover-journal",
                   handover::journalDocument({handover::UnitFinish::back, true, true}));
    update(at(L"dl\\missing.asar"), at(L"dl\\app.asar.unpacked"));
    expectOldPair();
    expectNoWorkPaths();
    EXPECT_TRUE(logged("Old unpacked folder restored.")) << logText();
    EXPECT_EQ(logMessages().back(), "Error: New asar file not found: " + utf8(at(L"dl\\missing.asar")));
}

// Killed right after the switch's last rename, before its journal could say
// "forward": both new ones stand, with a journal that still says "back". The
// next run must keep them: the switch was complete, and going back would put
// the older release in place of a whole new one.
TEST_F(UnitUpdate, ASwitchKilledAfterItsLastRenameIsNeverUndone) {
    const std::wstring faultsExe = testsupport::moduleDirectory() + L"\\handover_faults.exe";
    const std::wstring trace = at(L"trace.txt");
    const std::wstring newArchive = at(L"dl\\app.asar");
    const std::wstring newFolder = at(L"dl\\app.asar.unpacked");
    Launch faulty;
    faulty.program = faultsExe;
    faulty.arguments = L"--new-asar " + quoted(newArchive) + L" --old-asar " + quoted(oldArchive()) +
                       L" --new-unpacked " + quoted(newFolder) + tailArguments;
    // A run without a fault lists the calls; the one after the archive's
    // rename onto the old path is where the kill comes.
    makeOldPair();
    makeNewPair(false);
    // Both runs find a log already there: the calls before the swap are the
    // same in number.
    writeFileBytes(logPath(), "");
    faulty.environment = {{L"HANDOVER_FAULT_TRACE", trace}};
    ASSERT_EQ(launch(faulty).exitCode, 0u);
    expectNewPair();
    const std::string lastRename = " rename " + utf8(newArchive) + " " + utf8(oldArchive());
    const std::vector<std::string> calls = testsupport::splitLines(readFileBytes(trace));
    std::size_t killAt = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].size() >= lastRename.size() &&
            calls[i].compare(calls[i].size() - lastRename.size(), lastRename.size(), lastRename) == 0) {
            killAt = i + 2;
        }
    }
    ASSERT_NE(killAt, 0u) << readFileBytes(trace);
    ASSERT_LE(killAt, calls.size());

    testsupport::removeTree(at(L"res"));
    testsupport::removeTree(at(L"dl"));
    CreateDirectoryW(at(L"res").c_str(), nullptr);
    CreateDirectoryW(at(L"dl").c_str(), nullptr);
    makeOldPair();
    makeNewPair(false);
    DeleteFileW(trace.c_str());
    faulty.environment = {{L"HANDOVER_FAULT", std::to_wstring(killAt) + L":crash"}, {L"HANDOVER_FAULT_TRACE", trace}};
    // The test build's exit code for a kill at its fault point.
    ASSERT_EQ(launch(faulty).exitCode, 0xE0FA0001u);
    expectNewPair();
    const std::optional<handover::UnitJournal> journal =
        handover::parseJournal(readFileBytes(oldArchive() + L".handover-journal"));
    ASSERT_TRUE(journal) << readFileBytes(trace);
    ASSERT_EQ(journal->finish, handover::UnitFinish::back);

    update(newArchive, newFolder);
    expectNewPair();
    expectNoWorkPaths();
    EXPECT_TRUE(logged("New asar file and unpacked folder kept.")) << logText();
}

struct WhatStandsCase {
    const char* name;
    // Sets up what a cut-off run (or another time) left beside the pair.
    void (*prepare)(UnitUpdate& test);
    // What stands at the folder's path in the end: "old", "new" or "" (none).
    const char* folder;
    // A line the run logs, and one it must not.
    const char* logged;
    const char* notLogged;
};

class FinishedByWhatStands : public UnitUpdate, public ::testing::WithParamInterface<WhatStandsCase> {
public:
    std::wstring path(const std::wstring& name) const { return at(name); }
    static void folder(const std::wstring& path, const std::string& version) { makeFolder(path, version); }
    void linkOldArchive() {
        ASSERT_TRUE(CreateHardLinkW((oldArchive() + L".handover-old").c_str(), oldArchive().c_str(), nullptr));
    }
    void writeJournal(const std::string& document) { writeFileBytes(oldArchive() + L".handover-journal", document); }
};

// A journal is trusted only where it matches what stands: an archive's own
// update after a cut-off unit swap finishes that swap by what the journal
// names, by identity, and without a usable journal goes back rather than
// remove what may be the only old folder; a removal is logged as one.
TEST_P(FinishedByWhatStands, AndTheArchiveIsThenReplacedAlone) {
    writeFileBytes(oldArchive(), "old archive");
    writeFileBytes(at(L"dl\\app.asar"), "new archive");
    GetParam().prepare(*this);
    const std::wstring result = at(L"result.json");
    Launch options;
    options.arguments = L"--new-asar " + quoted(at(L"dl\\app.asar")) + L" --old-asar " + quoted(oldArchive()) +
                        L" --result " + quoted(result) + tailArguments;
    EXPECT_EQ(launch(options).exitCode, 0u);
    EXPECT_EQ(readFileBytes(oldArchive()), "new archive") << logText();
    const std::string folder = GetParam().folder;
    if (folder.empty()) {
        EXPECT_FALSE(pathExists(oldFolder())) << logText();
    } else {
        EXPECT_EQ(readFileBytes(oldFolder() + L"\\native\\addon.node"), "addon " + folder) << logText();
        EXPECT_TRUE(pathExists(oldFolder() + L"\\" + testsupport::wide(folder) + L".only")) << logText();
    }
    expectNoWorkPaths();
    EXPECT_TRUE(logged(GetParam().logged)) << logText();
    EXPECT_FALSE(logged(GetParam().notLogged)) << logText();
    EXPECT_NE(readFileBytes(result).find("\"outcome\":\"relaunch-failed\""), std::string::npos)
        << readFileBytes(result);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, FinishedByWhatStands,
    ::testing::Values(
        // Cut off midway (the new folder at the folder's path, the old one
        // set aside, the old archive not yet replaced) with a journal that
        // does not read: back, not the old folder removed.
        WhatStandsCase{"DamagedJournalMidway",
                       [](UnitUpdate& t) {
                           FinishedByWhatStands& test = static_cast<FinishedByWhatStands&>(t);
                           test.linkOldArchive();
                           FinishedByWhatStands::folder(test.path(L"res\\app.asar.unpacked.handover-old"), "old");
                           FinishedByWhatStands::folder(test.path(L"res\\app.asar.unpacked"), "new");
                           test.writeJournal(
                               handover::journalDocument(handover::UnitJournal{}).substr(0, 40));
                       },
                       "old", "Old unpacked folder restored.", "New asar file and unpacked folder kept."},
        // Cut off midway where no old folder stood, by a build whose journal
        // names no identities: the new folder goes, and the log says so.
        WhatStandsCase{"NewFolderWhereNoneWas",
                       [](UnitUpdate& t) {
                           FinishedByWhatStands& test = static_cast<FinishedByWhatStands&>(t);
                           test.linkOldArchive();
                           FinishedByWhatStands::folder(test.path(L"res\\app.asar.unpacked"), "new");
                           const std::string body =
                               "handover unit journal 1\nfinish back\narchive old\nfolder none\n";
                           char check[32];
                           std::snprintf(check, sizeof check, "check %zu %08lx\n", body.size(),
                                         handover::crc32Of(body));
                           test.writeJournal(body + check);
                       },
                       "", "New unpacked folder removed.", "Old unpacked folder restored."},
        // A journal of another time beside an intact pair: what it names is
        // not what stands, and the app's folder stays.
        WhatStandsCase{"StaleJournalBesideAnIntactPair",
                       [](UnitUpdate& t) {
                           FinishedByWhatStands& test = static_cast<FinishedByWhatStands&>(t);
                           FinishedByWhatStands::folder(test.path(L"res\\app.asar.unpacked"), "old");
                           handover::UnitJournal stale;
                           stale.hadOldArchive = true;
                           stale.oldArchive = {1, 2};
                           stale.newArchive = {1, 3};
                           stale.newFolder = {1, 4};
                           test.writeJournal(handover::journalDocument(stale));
                       },
                       "old", "Asar file replaced successfully.", "New unpacked folder removed."}),
    [](const ::testing::TestParamInfo<WhatStandsCase>& info) { return info.param.name; });

struct UnfinishedCase {
    const char* name;
    // Another process holds the journal open, sharing nothing, for the run.
    bool journalHeld;
    // The new folder given, relative to the work directory.
    const wchar_t* newFolder;
    // The run's first error, up to the path it names (relative to the work
    // directory).
    const char* error;
    const wchar_t* named;
};

class UnfinishedUnit : public UnitUpdate, public ::testing::WithParamInterface<UnfinishedCase> {};

// Cut off right after the new folder took the old one's place: the new
// folder beside the old archive. A run that cannot finish that (the journal
// cannot be read, or a refusal checked before the leftovers are sorted)
// neither starts the app on the mismatched pair, even with --on-failure
// relaunch, nor calls it refused: it failed, says why, and leaves it for the
// next run, which finishes it.
TEST_P(UnfinishedUnit, FailsWithoutARelaunchAndTheNextRunFinishesIt) {
    writeFileBytes(oldArchive(), "old archive");
    ASSERT_TRUE(CreateHardLinkW((oldArchive() + L".handover-old").c_str(), oldArchive().c_str(), nullptr));
    makeFolder(oldFolder() + L".handover-old", "old");
    makeFolder(oldFolder(), "new");
    const std::wstring journal = oldArchive() + L".handover-journal";
    writeFileBytes(journal, handover::journalDocument({handover::UnitFinish::back, true, true}));
    makeNewPair(false);
    const std::wstring app = at(L"app.exe");
    ASSERT_TRUE(testsupport::copySampleApp(app));
    const std::wstring record = at(L"record.txt");
    const std::wstring result = at(L"result.json");
    Launch options;
    options.arguments = L"--new-asar " + quoted(at(L"dl\\app.asar")) + L" --old-asar " + quoted(oldArchive()) +
                        L" --new-unpacked " + quoted(at(GetParam().newFolder)) + L" --app-path " + quoted(app) +
                        L" --pid 4000000001 --result " + quoted(result) + L" --on-failure relaunch";
    options.environment = {{L"HANDOVER_SAMPLE_RECORD", record}};
    {
        std::optional<testsupport::HeldOpen> held;
        if (GetParam().journalHeld) held.emplace(journal, 0);
        EXPECT_EQ(launch(options).exitCode, 0u);
    }
    const std::vector<std::string> messages = logMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), unfinished) << logText();
    bool errorLogged = false;
    for (const std::string& line : messages) {
        EXPECT_NE(line.rfind("Relaunching application: ", 0), 0u) << line;
        errorLogged = errorLogged || line.rfind(GetParam().error + utf8(at(GetParam().named)), 0) == 0;
    }
    EXPECT_TRUE(errorLogged) << logText();
    const std::string document = readFileBytes(result);
    EXPECT_NE(document.find("\"outcome\":\"failed\""), std::string::npos) << document;
    EXPECT_NE(document.find("\"relaunchedPid\":null"), std::string::npos) << document;
    EXPECT_TRUE(testsupport::waitForRecord(record, 1000).empty()) << "the app was started";
    // Left as it was cut off.
    EXPECT_EQ(readFileBytes(oldArchive()), "old archive");
    EXPECT_TRUE(pathExists(oldFolder() + L"\\new.only"));
    EXPECT_TRUE(pathExists(oldFolder() + L".handover-old\\old.only"));
    EXPECT_TRUE(pathExists(journal));

    // The next run goes back first, then updates.
    update(at(L"dl\\app.asar"), at(L"dl\\app.asar.unpacked"));
    EXPECT_TRUE(logged("Old unpacked folder restored.")) << logText();
    expectNewPair();
    expectNoWorkPaths();
}

INSTANTIATE_TEST_SUITE_P(
    CutOff, UnfinishedUnit,
    ::testing::Values(UnfinishedCase{"JournalHeld", true, L"dl\\app.asar.unpacked",
                                     "Error removing old asar file: open ", L"res\\app.asar.handover-journal"},
                      UnfinishedCase{"RefusedBeforeTheLeftoversAreSorted", false,
                                     L"res\\app.asar.unpacked.handover-old\\native",
                                     "Error: New unpacked path is a work file of the update: ",
                                     L"res\\app.asar.unpacked.handover-old\\native"}),
    [](const ::testing::TestParamInfo<UnfinishedCase>& info) { return info.param.name; });

// Cut off once both new ones stood and the journal said so: the next run
// keeps them and removes what was kept of the old ones.
TEST_F(UnitUpdate, ACutOffCommitIsFinishedForwardByTheNextRun) {
    writeFileBytes(oldArchive(), "new archive");
    writeFileBytes(oldArchive() + L".handover-old", "old archive");
    makeFolder(oldFolder(), "new");
    makeFolder(oldFolder() + L".handover-old", "old");
    writeFileBytes(oldArchive() + L".handover-journal",
                   handover::journalDocument({handover::UnitFinish::forward, true, true}));
    update(at(L"dl\\missing.asar"), at(L"dl\\app.asar.unpacked"));
    expectNewPair();
    expectNoWorkPaths();
    EXPECT_TRUE(logged("New asar file and unpacked folder kept.")) << logText();
}

}  // namespace
}  // namespace e2e
