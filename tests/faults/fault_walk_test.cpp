// Every fault point and every crash point of the swap, tried one by one.
//
// handover_faults.exe is the program built with its fault points counted
// (src/platform/fault_point.h). For each case below and each way of failing,
// a run is made with the k-th file operation failing (or the process ending
// there), for k = 1, 2, ... until a run no longer reaches call k. Each run
// starts from a fresh tree, and after it:
// - the old path names one whole archive, the old or the new;
// - the replacement's last log line tells the truth: "Asar file replaced
//   successfully." exactly when the new bytes stand at the old path, "Old
//   asar file restored." only when the old archive is back and the new one
//   where it was; the app is relaunched only after a success;
// - with --sha512 and --result (the "checked" cases), the result document,
//   where one was written, names what stands at the old path;
// - nothing outside the two archives and their work files has changed, and
//   the new archive, where it still is, has its bytes;
// - after a crash, a second run of the shipped handover.exe with the same
//   options ends with one whole archive and no work file left.
// The unit cases give a new app.asar.unpacked folder too (--new-unpacked):
// there the two old paths (the archive and `<old>.unpacked`) must hold a
// matching pair, both old or both new (every file's bytes compared), the
// last line must be the unit's own ("Asar file and unpacked folder replaced
// successfully." only when both new ones stand), and after a crash the
// second run must also leave no journal nor any of the folder's work paths.
// The one mismatch allowed is the switch's short step (the old folder set
// aside, the new one maybe at its path, the archive not yet replaced): after
// a crash there, or a system that refuses every call from there on, and
// counted apart; the second run must still end with a matching pair. Some
// unit cases start from what a cut-off unit swap leaves (a journal saying
// back with the switch half done, one saying forward, a damaged one, a
// folder set aside with no journal). The unit cases are walked more
// sparingly, so that the walk stays short: a run without a fault first
// lists the case's calls; a call that changes something gets the crash and
// one other way of failing, in turn by the call and the case; a query
// (status, final path, volume, listing, a folder's entry) gets no crash run,
// as it leaves what the crash at the next change leaves, and one other way
// of failing at every fourth query, in turn too, so that each query meets
// faults in about a quarter of the unit cases.
// A crash that left every path as it was made (at a query before the first
// change) is followed by its second run once per case: from that same tree
// the second run is the same.
// An archive that is a directory cannot be replaced by one rename: between
// setting it aside and renaming the new one in, its path is empty. A crash
// there (or a system that refuses every rename from there on) is allowed to
// leave the old path empty with the old archive whole in `<old>.handover-old`,
// and is counted apart; the second run must still end with one whole archive.
//
// Independent runs go side by side (HANDOVER_FAULTS_JOBS, default 8): each
// one mostly waits out the updater's settle pause. The figures (the
// archive's cases and the unit's) are printed at the end.
// HANDOVER_FAULTS_CASES, a comma-separated list of case names, walks only
// those (to look again at one case; the full walk is the test).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/unit_journal.h"
#include "platform/fault_point.h"
#include "sha512.h"
#include "test_files.h"

namespace {

using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::wide;
using testsupport::writeFileBytes;

// The ways a call is made to fail besides the crash (which every call
// meets): once, at call k, with each error the swap meets in the field; or
// at call k and every call after it, as a system that has stopped accepting
// anything, so that every undo is refused too.
const char* const faultKinds[] = {"sharing", "access", "full", "device", "missing", "full+"};

bool isCrash(const std::string& kind) { return kind == "crash"; }

// "<k>:<kind>", or "<k>+:<kind>" for a fault that stays.
std::string faultSpec(unsigned k, const std::string& kind) {
    if (kind == "trace") return std::string();
    if (!kind.empty() && kind.back() == '+') return std::to_string(k) + "+:" + kind.substr(0, kind.size() - 1);
    return std::to_string(k) + ":" + kind;
}

// Distinct bytes of a given size: archives that differ from the first byte on.
std::string archiveBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

// Two chunks and a tail of the copy's 32768-byte chunks: a crash can fall
// between two writes of one copy.
const std::string oldArchive = archiveBytes(40000, 1);
const std::string newArchive = archiveBytes(70000, 2);

void makeDirectories(const std::wstring& path) {
    for (std::size_t i = 3; i < path.size(); ++i) {
        if (path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    CreateDirectoryW(path.c_str(), nullptr);
}

void writeFile(const std::wstring& path, const std::string& bytes) {
    makeDirectories(path.substr(0, path.find_last_of(L'\\')));
    writeFileBytes(path, bytes);
}

// Every entry under a directory, by path relative to it: "/" for a
// directory, else the file's bytes. Nothing for a path that is missing.
using Snapshot = std::map<std::wstring, std::string>;

void snapshotInto(const std::wstring& path, const std::wstring& relative, Snapshot& into) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        into[relative] = readFileBytes(path);
        return;
    }
    into[relative] = "/";
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        snapshotInto(path + L"\\" + name, relative.empty() ? name : relative + L"\\" + name, into);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

Snapshot snapshotOf(const std::wstring& path) {
    Snapshot snapshot;
    snapshotInto(path, L"", snapshot);
    return snapshot;
}

bool isUnder(const std::wstring& path, const std::wstring& top) {
    if (path.size() < top.size() || _wcsnicmp(path.c_str(), top.c_str(), top.size()) != 0) return false;
    return path.size() == top.size() || path[top.size()] == L'\\';
}

// The unit's folders: each a native module of two copy chunks and a tail, a
// nested file and an empty folder, so that a crash can fall anywhere in a
// folder's copy; the old one with a file the new one lacks.
using Entries = std::vector<std::pair<std::wstring, std::string>>;

Entries oldFolderEntries() {
    return {{L"addon.node", archiveBytes(40000, 5)}, {L"lib\\old.js", "exports.old = 1;\n"}, {L"old.only", "old"}};
}

Entries newFolderEntries() {
    return {{L"addon.node", archiveBytes(70000, 6)}, {L"lib\\new.js", "exports.next = 2;\n"}, {L"lib\\empty", "/"}};
}

// An earlier release's folder, and an older one's: what a cut-off run that
// went forward left.
Entries earlierFolderEntries() { return {{L"addon.node", archiveBytes(20000, 7)}, {L"earlier.only", "earlier"}}; }
Entries olderFolderEntries() { return {{L"addon.node", archiveBytes(10000, 8)}}; }

// The entries of a folder at a relative path.
Entries under(const std::wstring& folder, const Entries& entries) {
    Entries placed;
    for (const auto& entry : entries) placed.emplace_back(folder + L"\\" + entry.first, entry.second);
    return placed;
}

Entries joined(std::initializer_list<Entries> parts) {
    Entries all;
    for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string journalBytes(handover::UnitFinish finish, bool hadOldArchive, bool hadOldFolder) {
    return handover::journalDocument({finish, hadOldArchive, hadOldFolder});
}

// One case of the walk: the tree a run starts from. Paths are relative to
// the run's directory; the new archive may lie on another volume instead.
struct Case {
    const char* name;
    bool newOnOtherVolume;
    bool directoryArchive;
    // Extra entries to make beside the usual ones: relative path and bytes
    // ("/" makes a directory).
    std::vector<std::pair<std::wstring, std::string>> extras;
    // The new archive's SHA-512 is given: it is held, hashed, and moved or
    // copied through its handle; and a result document is asked for.
    bool checked = false;
    // The SHA-512 given is another archive's: the run must sort out the
    // leftovers of a cut-off run before it refuses.
    bool mismatch = false;
    // A unit: a new app.asar.unpacked folder is given beside the new archive
    // (on its volume), to be put in place with it.
    bool unit = false;
    // What stands at `<old>.unpacked` (for a unit case; nothing when null;
    // an archive case always has a folder there, which must stay as it is).
    Entries (*folderAtPath)() = oldFolderEntries;
    // The old folder the run should find once the leftovers are sorted is the
    // one set aside at `<old>.unpacked.handover-old`, not what stands at its
    // path.
    bool oldFolderSetAside = false;
    // Second names to make after the extras: the link's relative path and
    // the relative path of the file it names.
    std::vector<std::pair<std::wstring, std::wstring>> hardLinks = {};
};

const std::wstring oldRelative = L"app\\resources\\app.asar";
const std::wstring folderRelative = oldRelative + L".unpacked";

Case cases[] = {
    {"move", false, false, {}},
    {"copy", true, false, {}},
    {"directory", false, true, {}},
    {"directory-copy", true, true, {}},
    {"leftovers-copy",
     true,
     false,
     {{oldRelative + L".handover-old", archiveBytes(30000, 3)}, {oldRelative + L".handover-new", "half a cop"}}},
    {"leftovers-move",
     false,
     false,
     {{oldRelative + L".handover-old\\package.json", "{\"version\":\"0.9\"}"},
      {oldRelative + L".handover-new", archiveBytes(12345, 4)}}},
    {"checked-move", false, false, {}, true},
    {"checked-copy", true, false, {}, true},
    {"leftovers-then-mismatch",
     false,
     false,
     {{oldRelative + L".handover-old\\package.json", "{\"version\":\"0.9\"}"},
      {oldRelative + L".handover-new", archiveBytes(12345, 4)}},
     true,
     true},
    {"unit-move", false, false, {}, false, false, true},
    {"unit-move-no-folder", false, false, {}, false, false, true, nullptr},
    {"unit-copy", true, false, {}, true, false, true},
    {"unit-copy-no-folder", true, false, {}, false, false, true, nullptr},
    {"unit-directory", false, true, {}, false, false, true},
    // Cut off between the old folder's set-aside and the archive's rename:
    // the old archive kept by its second name, the new folder (this update's)
    // at the folder's path, the journal saying back.
    {"unit-leftovers-back",
     false,
     false,
     joined({under(folderRelative + L".handover-old", oldFolderEntries()),
             {{oldRelative + L".handover-journal", journalBytes(handover::UnitFinish::back, true, true)}}}),
     false,
     false,
     true,
     newFolderEntries,
     true,
     {{oldRelative + L".handover-old", oldRelative}}},
    // Cut off after an earlier update's switch, the journal saying forward:
    // that update's pair stands and is the one to replace; the older pair is
    // kept beside it, with a half copy of each from another volume.
    {"unit-leftovers-forward",
     true,
     false,
     joined({under(folderRelative + L".handover-old", olderFolderEntries()),
             under(folderRelative + L".handover-new", {{L"addon.node", "half"}}),
             {{oldRelative + L".handover-old", archiveBytes(30000, 9)},
              {oldRelative + L".handover-new", "half a cop"},
              {oldRelative + L".handover-journal", journalBytes(handover::UnitFinish::forward, true, true)}}}),
     true,
     false,
     true,
     earlierFolderEntries},
    // A journal that does not read as one (cut short), and its work file:
    // no switch was under way, and what stands at the paths stays.
    {"unit-leftovers-damaged",
     false,
     false,
     joined({under(folderRelative + L".handover-old", olderFolderEntries()),
             {{oldRelative + L".handover-old", archiveBytes(30000, 9)},
              {oldRelative + L".handover-journal",
               journalBytes(handover::UnitFinish::forward, true, true).substr(0, 40)},
              {oldRelative + L".handover-journal-new", "handover unit jo"}}}),
     false,
     false,
     true},
    // The old folder set aside and nothing at its path, with no journal: it
    // is the only whole one there is, and goes back.
    {"unit-leftovers-set-aside",
     true,
     false,
     under(folderRelative + L".handover-old", oldFolderEntries()),
     false,
     false,
     true,
     nullptr,
     true},
};

// Where one run happens: its own directory (the run's current directory,
// with its temporary directory and the fault trace inside) and, for a new
// archive on another volume, its own directory there.
struct RunPlace {
    std::wstring root;
    std::wstring otherRoot;  // empty when the new archive is beside the old

    std::wstring oldPath() const { return root + L"\\" + oldRelative; }
    std::wstring folderPath() const { return root + L"\\" + folderRelative; }
    std::wstring newPath() const {
        return otherRoot.empty() ? root + L"\\app\\resources\\app-update.asar" : otherRoot + L"\\app-2.asar";
    }
    std::wstring newFolderPath() const { return newPath() + L".unpacked"; }
    std::wstring temp() const { return root + L"\\temp"; }
    std::wstring tracePath() const { return root + L"\\trace.txt"; }
    std::wstring resultPath() const { return temp() + L"\\result.json"; }
    std::wstring logPath() const { return temp() + L"\\updater-log.txt"; }
};

void writeEntries(const std::wstring& top, const Entries& entries) {
    for (const auto& entry : entries) {
        if (entry.second == "/") {
            makeDirectories(top + L"\\" + entry.first);
        } else {
            writeFile(top + L"\\" + entry.first, entry.second);
        }
    }
}

void makeTree(const Case& scenario, const RunPlace& place) {
    testsupport::makeFreshDirectory(place.root);
    if (!place.otherRoot.empty()) testsupport::makeFreshDirectory(place.otherRoot);
    makeDirectories(place.temp());
    if (scenario.directoryArchive) {
        writeFile(place.oldPath() + L"\\package.json", "{\"name\":\"app\",\"version\":\"1.0\"}");
        writeFile(place.oldPath() + L"\\main.js", oldArchive);
        writeFile(place.oldPath() + L"\\lib\\util.js", "exports.util = 1;\n");
        makeDirectories(place.oldPath() + L"\\lib\\empty");
    } else {
        writeFile(place.oldPath(), oldArchive);
    }
    writeFile(place.newPath(), newArchive);
    if (!scenario.unit) {
        // Beside an archive alone, the unpacked folder is the app's and stays.
        writeFile(place.folderPath() + L"\\addon.node", "native addon");
    } else {
        writeEntries(place.newFolderPath(), newFolderEntries());
        if (scenario.folderAtPath) writeEntries(place.folderPath(), scenario.folderAtPath());
    }
    // What must stay as it is: the app's other files, beside and above the
    // archive, and a neighbour of the new archive.
    writeFile(place.root + L"\\app\\resources\\other.pak", "other resources");
    writeFile(place.root + L"\\app\\App.dll", "the app's own library");
    if (!place.otherRoot.empty()) writeFile(place.otherRoot + L"\\keep.txt", "a neighbour of the download");
    writeEntries(place.root, scenario.extras);
    for (const auto& link : scenario.hardLinks) {
        CreateHardLinkW((place.root + L"\\" + link.first).c_str(), (place.root + L"\\" + link.second).c_str(),
                        nullptr);
    }
}

// What a run leaves, read after it.
struct Seen {
    Snapshot outside;       // the run's directories, less the pair, the new ones, work paths, log and trace
    Snapshot otherOutside;  // the other volume's directory, less the new ones
    Snapshot oldPath;       // what stands at the old path
    bool newPresent = false;
    std::string newBytes;
    Snapshot setAside;
    Snapshot folder;          // what stands at the old folder's path
    Snapshot folderSetAside;  // and at its set-aside path
    Snapshot newFolder;       // the new folder at its own path (empty: gone)
    std::vector<std::wstring> workPaths;  // the work paths that stand
    std::string result;                   // the result document, if any
};

Snapshot withoutPaths(const Snapshot& all, const std::vector<std::wstring>& tops) {
    Snapshot kept;
    for (const auto& entry : all) {
        bool excluded = false;
        for (const std::wstring& top : tops) excluded = excluded || isUnder(entry.first, top);
        if (!excluded) kept.insert(entry);
    }
    return kept;
}

// The paths a swap works with beside the old ones: each must be gone once
// the next run has finished.
std::vector<std::wstring> workSuffixes() {
    return {L".handover-old",          L".handover-new",      L".unpacked.handover-old",
            L".unpacked.handover-new", L".handover-journal", L".handover-journal-new"};
}

Seen look(const Case& scenario, const RunPlace& place) {
    Seen seen;
    const std::wstring newRelative = place.otherRoot.empty() ? L"app\\resources\\app-update.asar" : L"app-2.asar";
    std::vector<std::wstring> notOutside{oldRelative, newRelative, L"temp", L"trace.txt"};
    for (const std::wstring& suffix : workSuffixes()) {
        // Beside an archive alone the folder and the journal are none of the
        // swap's business: they stay as they are.
        if (scenario.unit || suffix == L".handover-old" || suffix == L".handover-new") {
            notOutside.push_back(oldRelative + suffix);
        }
    }
    if (scenario.unit) {
        notOutside.push_back(folderRelative);
        notOutside.push_back(newRelative + L".unpacked");
    }
    seen.outside = withoutPaths(snapshotOf(place.root), notOutside);
    if (!place.otherRoot.empty()) {
        seen.otherOutside = withoutPaths(snapshotOf(place.otherRoot), {newRelative, newRelative + L".unpacked"});
    }
    seen.oldPath = snapshotOf(place.oldPath());
    seen.newBytes = readFileBytes(place.newPath(), &seen.newPresent);
    seen.setAside = snapshotOf(place.oldPath() + L".handover-old");
    seen.folder = snapshotOf(place.folderPath());
    seen.folderSetAside = snapshotOf(place.folderPath() + L".handover-old");
    seen.newFolder = snapshotOf(place.newFolderPath());
    for (const std::wstring& suffix : workSuffixes()) {
        if (testsupport::pathExists(place.oldPath() + suffix)) seen.workPaths.push_back(suffix);
    }
    seen.result = readFileBytes(place.resultPath());
    return seen;
}

// The log's messages from `from` (a byte offset) on, time stamps taken off.
std::vector<std::string> messagesFrom(const std::wstring& logPath, std::size_t from) {
    const std::string text = readFileBytes(logPath);
    std::vector<std::string> messages;
    for (const std::string& line : testsupport::splitLines(text.size() > from ? text.substr(from) : std::string())) {
        messages.push_back(line.size() >= 21 ? line.substr(21) : line);
    }
    return messages;
}

// The lines that end a replacement: the archive's alone, or the unit's.
struct Lines {
    std::string success;
    std::string restored;
};

const Lines archiveLines{"Asar file replaced successfully.", "Old asar file restored."};
const Lines unitLines{"Asar file and unpacked folder replaced successfully.",
                      "Old asar file and unpacked folder restored."};

const Lines& linesOf(const Case& scenario) { return scenario.unit ? unitLines : archiveLines; }

// A restore that failed, whichever part it was for.
const char* const restoreError = "Error restoring old ";
const char* const resultWriteError = "Failed to write result file: ";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The outcome a result document gives: the text of its "outcome" member.
std::string outcomeOf(const std::string& document) {
    const std::string key = "\"outcome\":\"";
    const std::size_t start = document.find(key);
    if (start == std::string::npos) return "(none)";
    const std::size_t end = document.find('"', start + key.size());
    return document.substr(start + key.size(), end == std::string::npos ? std::string::npos : end - start - key.size());
}

// What a run started from: what must stay as it is, and the pair it should
// find at the old paths once an earlier run's leftovers are sorted.
struct Before {
    Snapshot tree, otherTree;  // everything but the log and the trace
    Snapshot outside, otherOutside;
    Snapshot oldArchive;
    Snapshot oldFolder;  // empty: no old folder (or an archive case)
    Snapshot newFolder;
};

Before before(const Case& scenario, const RunPlace& place) {
    const Seen seen = look(scenario, place);
    Before made;
    made.tree = withoutPaths(snapshotOf(place.root), {L"temp", L"trace.txt"});
    if (!place.otherRoot.empty()) made.otherTree = snapshotOf(place.otherRoot);
    made.outside = seen.outside;
    made.otherOutside = seen.otherOutside;
    made.oldArchive = seen.oldPath;
    made.oldFolder = scenario.oldFolderSetAside ? seen.folderSetAside : seen.folder;
    made.newFolder = seen.newFolder;
    return made;
}

// How a run is judged.
struct Judged {
    std::vector<std::string> problems;
    // The one mismatch allowed: a directory archive's empty instant, or the
    // unit switch's short step.
    bool inWindow = false;
};

bool isNewArchive(const Snapshot& snapshot) {
    return snapshot.size() == 1 && snapshot.count(L"") == 1 && snapshot.at(L"") == newArchive;
}

std::string describe(const Snapshot& snapshot, const Snapshot& old, const Snapshot& fresh) {
    if (snapshot.empty()) return "nothing";
    if (snapshot == old) return "the old one";
    if (snapshot == fresh) return "the new one";
    return "neither whole (" + std::to_string(snapshot.size()) + " entries)";
}

// The checks after a run. `crashed`: the run ended at its fault point;
// `pristine`: it started from the case's tree as made (the run with the
// fault), not from what a crash left.
Judged judge(const Case& scenario, const Before& was, const Seen& seen, const std::vector<std::string>& log,
             bool crashed, bool pristine) {
    Judged judged;
    auto problem = [&](const std::string& text) { judged.problems.push_back(text); };
    const Lines& lines = linesOf(scenario);

    const bool archiveOld = seen.oldPath == was.oldArchive;
    const bool archiveNew = isNewArchive(seen.oldPath);
    // A directory archive set aside by its rename, its path empty.
    const bool archiveAside = scenario.directoryArchive && seen.oldPath.empty() && seen.setAside == was.oldArchive;
    bool oldStands = archiveOld;
    bool newStands = archiveNew;
    if (!scenario.unit) {
        judged.inWindow = !oldStands && !newStands && archiveAside;
        if (!oldStands && !newStands && !archiveAside) {
            if (seen.oldPath.empty()) {
                problem("the old path names nothing");
            } else {
                problem("the old path names neither archive whole (" + std::to_string(seen.oldPath.size()) +
                        " entries)");
            }
        }
    } else {
        oldStands = archiveOld && seen.folder == was.oldFolder;
        newStands = archiveNew && seen.folder == was.newFolder;
        // The short step: the old folder set aside (where there was one),
        // the new one at its path or not yet, the archive not yet replaced.
        const bool folderAside = seen.folderSetAside == was.oldFolder;
        const bool folderSwitching = seen.folder.empty() || seen.folder == was.newFolder;
        judged.inWindow = !oldStands && !newStands && (archiveOld || archiveAside) && folderAside && folderSwitching;
        if (!oldStands && !newStands && !judged.inWindow) {
            problem("the old paths hold no matching pair: the archive is " +
                    describe(seen.oldPath, was.oldArchive, {{L"", newArchive}}) + ", the folder " +
                    describe(seen.folder, was.oldFolder, was.newFolder) + ", the folder set aside " +
                    describe(seen.folderSetAside, was.oldFolder, was.newFolder));
        }
    }
    if (seen.outside != was.outside || seen.otherOutside != was.otherOutside) {
        problem("something outside the pair, the new ones and their work paths changed");
    }
    if (seen.newPresent && seen.newBytes != newArchive) problem("the new archive's bytes changed at its path");
    // A new folder cut short where the new archive still waits would be put
    // in place by a run started again for the same update.
    if (scenario.unit && seen.newPresent && !seen.newFolder.empty() && seen.newFolder != was.newFolder) {
        problem("the new folder is not whole at its path, and the new archive still waits beside it");
    }

    // The replacement stage's last line: the one before the relaunch, or the
    // log's last but a failure to write the result document, which comes
    // after the stage.
    std::string last;
    bool relaunched = false;
    for (const std::string& message : log) {
        if (startsWith(message, "Relaunching application: ")) {
            relaunched = true;
            break;
        }
        if (!startsWith(message, resultWriteError)) last = message;
    }
    if (last == lines.success && !newStands) problem("\"" + lines.success + "\" but the new ones are not in place");
    if (relaunched && last != lines.success) problem("relaunched after \"" + last + "\"");
    if (last == lines.restored) {
        if (!oldStands) problem("\"" + lines.restored + "\" but the old ones are not in place");
        const bool newWaits = seen.newPresent && seen.newBytes == newArchive &&
                              (!scenario.unit || seen.newFolder == was.newFolder);
        if (pristine && !newWaits) problem("\"" + lines.restored + "\" but the new ones are not where they were");
    }
    if (startsWith(last, restoreError) && oldStands) problem("\"" + last + "\" but the old ones are in place");
    // A unit whose journal could not be turned forward goes back; when even
    // that is refused, both new ones may stand with the log saying the
    // restore failed (and the next run puts the old ones back).
    const bool newStandsUnrestored = scenario.unit && newStands && startsWith(last, restoreError);
    if (!crashed && pristine) {
        if (newStands && last != lines.success && !newStandsUnrestored) {
            problem("the new ones are in place but the log ends \"" + last + "\"");
        }
        if (!newStands && !startsWith(last, "Error") && !startsWith(last, "Failed") && last != lines.restored) {
            problem("the update did not happen but the log ends \"" + last + "\"");
        }
        // The result, where one was written, tells the truth too (the app
        // path names no program: a replaced archive is "relaunch-failed").
        if (!seen.result.empty()) {
            const std::string outcome = outcomeOf(seen.result);
            const bool truthful = newStandsUnrestored ? outcome == "restore-failed"
                                  : newStands         ? outcome == "relaunch-failed"
                                  : oldStands         ? outcome == "refused" || outcome == "failed"
                                                      : outcome == "restore-failed";
            if (!truthful) problem("the result says \"" + outcome + "\"");
        }
    }
    return judged;
}

struct Settings {
    std::wstring faultsExe;
    std::wstring shippedExe;
    std::wstring base;       // the runs' directories
    std::wstring otherBase;  // the other volume's
    std::wstring pid;        // a process id that names no running process
    std::string only;        // the cases to walk, comma-separated; empty: all
};

bool isNamed(const std::string& list, const char* name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(',', start);
        if (list.compare(start, end == std::string::npos ? std::string::npos : end - start, name) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Starts a run; nothing, with the system's error code, when it cannot.
HANDLE startRun(const Settings& settings, const Case& scenario, const RunPlace& place, const std::wstring& program,
                const std::string& faultText, DWORD& error) {
    std::wstring commandLine = L"\"" + program + L"\" --new-asar \"" + place.newPath() + L"\" --old-asar \"" +
                               place.oldPath() + L"\" --app-path \"" + place.root + L"\\app\\App.exe\" --pid " +
                               settings.pid;
    if (scenario.checked) {
        commandLine += L" --sha512 " + wide(testsupport::sha512Hex(scenario.mismatch ? oldArchive : newArchive)) +
                       L" --result \"" +
                       place.resultPath() + L"\"";
    }
    if (scenario.unit) commandLine += L" --new-unpacked \"" + place.newFolderPath() + L"\"";
    std::wstring environment;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring text = entry;
        bool replaced = false;
        for (const wchar_t* name : {L"TMP=", L"TEMP=", L"HANDOVER_FAULT="}) {
            replaced = replaced || _wcsnicmp(text.c_str(), name, wcslen(name)) == 0;
        }
        if (!replaced) environment += text + L'\0';
    }
    FreeEnvironmentStringsW(block);
    environment += L"TMP=" + place.temp() + L'\0';
    environment += L"TEMP=" + place.temp() + L'\0';
    if (!faultText.empty()) environment += L"HANDOVER_FAULT=" + wide(faultText) + L'\0';
    environment += L"HANDOVER_FAULT_TRACE=" + place.tracePath() + L'\0';
    environment += L'\0';

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // no standard handles: the echo goes nowhere
    PROCESS_INFORMATION process = {};
    // A machine short of memory for a moment may refuse a start that the
    // next attempt gets.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                           &environment[0], place.root.c_str(), &startup, &process)) {
            CloseHandle(process.hThread);
            return process.hProcess;
        }
        error = GetLastError();
        Sleep(200 * attempt);
    }
    return nullptr;
}

// The trace's lines: one per call the run made.
std::vector<std::string> traceLines(const std::wstring& tracePath) {
    return testsupport::splitLines(readFileBytes(tracePath));
}

// The walk of one case: k from 1 on, until the crash run at k no longer
// reaches call k.
struct Walked {
    const Case* scenario;
    unsigned nextK = 1;
    unsigned endK = 0;  // the first k not reached; 0 while unknown
    // A crash that left every path as it was made (one at a query before
    // the first change): the second run from there is one and the same run
    // for every such point, made once.
    bool untouchedSecondRunMade = false;
    // A unit case's calls, from a run without a fault made first: its
    // crash runs are made at the calls that change something only.
    bool tracing = false;
    bool traced = false;
    std::vector<std::string> operations;
};

struct Job {
    Walked* walked;
    unsigned k;
    std::string kind;
    RunPlace place;
    HANDLE process = nullptr;
    bool recovering = false;
    DWORD deadline = 0;
    Before was;
    std::size_t logBeforeRecovery = 0;
    std::string callK;  // the trace's line for call k
};

// The figures of one part of the walk: the archive's cases, or the unit's.
struct Figures {
    unsigned faultPoints = 0;
    unsigned crashPoints = 0;
    unsigned queryPoints = 0;  // calls whose crash is the next change's
    unsigned windowPoints = 0;
    unsigned failures = 0;
};

struct Tally {
    Figures archive;
    Figures unit;
    std::string windows;  // which points were in the window
    unsigned failures = 0;
    std::string report;

    Figures& of(const Case& scenario) { return scenario.unit ? unit : archive; }
};

// The operation word of a trace line "<n> <operation> <path>...".
std::string operationOf(const std::string& traceLine) {
    const std::size_t first = traceLine.find(' ');
    if (first == std::string::npos) return std::string();
    const std::size_t second = traceLine.find(' ', first + 1);
    return traceLine.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// A call that only looks: a crash there leaves what the crash at the next
// call that changes something leaves.
bool isQuery(const std::string& operation) {
    for (const char* query : {"status", "final", "volume", "list", "entry"}) {
        if (operation == query) return true;
    }
    return false;
}

// The fault at a query of a unit case, when it gets one: one in turn by k
// and the case, at every fourth query of a case (the unit cases share most
// of their queries, so that each still meets faults in a quarter of them).
std::vector<std::string> unitQueryFaults(const Case& scenario, unsigned k) {
    const unsigned index = static_cast<unsigned>(&scenario - cases);
    if ((k + index) % 4 != 0) return {};
    return {faultKinds[(k / 4 + index) % (sizeof faultKinds / sizeof faultKinds[0])]};
}

// The faults tried at a call, besides the crash. A call that changes
// something (or reads what is copied) gets every one; a query (status,
// final path, volume, listing, a folder's entry) gets one, in turn by k, so
// that each query meets each fault somewhere along the walk and the whole
// walk stays short. A unit case's call gets one, in turn by k and the case,
// so that the cases, which share most of their steps, meet different faults
// at each.
std::vector<std::string> faultsAt(const Case& scenario, unsigned k, const std::string& operation) {
    static const char* const queries[] = {"status", "final", "volume", "list", "entry"};
    std::vector<std::string> all(std::begin(faultKinds), std::end(faultKinds));
    if (scenario.unit) return {all[(k + static_cast<unsigned>(&scenario - cases)) % all.size()]};
    for (const char* query : queries) {
        if (operation == query) return {all[k % all.size()]};
    }
    return all;
}

class Walk {
public:
    Walk(const Settings& settings, unsigned width) : settings_(settings), width_(width) {
        for (const Case& scenario : cases) {
            if (settings.only.empty() || isNamed(settings.only, scenario.name)) walks_.push_back(Walked{&scenario});
        }
    }

    Tally run() {
        for (;;) {
            while (active_.size() < width_ && startNext()) {
            }
            if (active_.empty()) break;
            std::vector<HANDLE> handles;
            for (const Job& job : active_) handles.push_back(job.process);
            const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 1000);
            if (woke >= WAIT_OBJECT_0 && woke < WAIT_OBJECT_0 + handles.size()) {
                auto job = active_.begin() + (woke - WAIT_OBJECT_0);
                if (finished(*job)) active_.erase(job);
            } else {
                // A run that hangs is ended, and judged as failed.
                for (Job& job : active_) {
                    if (static_cast<LONG>(GetTickCount() - job.deadline) > 0) {
                        TerminateProcess(job.process, 99);
                        WaitForSingleObject(job.process, INFINITE);
                    }
                }
            }
        }
        return tally_;
    }

private:
    // Starts a fault run that a crash run has asked for, or else the crash
    // run at the next k of the case furthest behind; false when nothing is
    // left to start.
    bool startNext() {
        if (!pending_.empty()) {
            Job job = pending_.front();
            pending_.pop_front();
            start(job);
            return true;
        }
        for (;;) {
            Walked* pick = nullptr;
            for (Walked& walked : walks_) {
                if (walked.endK != 0 || (walked.tracing && !walked.traced)) continue;
                if (pick == nullptr || walked.nextK < pick->nextK) pick = &walked;
            }
            if (pick == nullptr) return false;
            Job job;
            job.walked = pick;
            if (pick->scenario->unit && !pick->traced) {
                pick->tracing = true;
                job.k = 0;
                job.kind = "trace";
                start(job);
                return true;
            }
            job.k = pick->nextK++;
            if (pick->traced && job.k > pick->operations.size()) {
                pick->endK = job.k;
                continue;
            }
            job.kind = "crash";
            if (pick->traced && isQuery(pick->operations[job.k - 1])) {
                ++tally_.of(*pick->scenario).queryPoints;
                const std::vector<std::string> faults = unitQueryFaults(*pick->scenario, job.k);
                if (faults.empty()) continue;
                job.kind = faults.front();
            }
            start(job);
            return true;
        }
    }

    void start(Job& job) {
        std::wstring tag = wide(std::string(job.walked->scenario->name) + "-" + std::to_string(job.k) + "-" + job.kind);
        for (wchar_t& c : tag) {
            if (c == L'+') c = L'p';
        }
        job.place.root = settings_.base + L"\\" + tag;
        if (job.walked->scenario->newOnOtherVolume) job.place.otherRoot = settings_.otherBase + L"\\" + tag;
        makeTree(*job.walked->scenario, job.place);
        job.was = before(*job.walked->scenario, job.place);
        DWORD error = 0;
        job.process = startRun(settings_, *job.walked->scenario, job.place, settings_.faultsExe,
                               faultSpec(job.k, job.kind), error);
        job.deadline = GetTickCount() + 120000;
        if (job.process == nullptr) {
            fail(job, "start", {"could not start " + utf8(settings_.faultsExe) + ": error " + std::to_string(error)},
                 {});
            // Without its crash run the walk of the case cannot go on.
            if (isCrash(job.kind)) job.walked->endK = job.k;
            cleanUp(job);
            return;
        }
        active_.push_back(job);
    }

    void cleanUp(const Job& job) {
        testsupport::removeTree(job.place.root);
        if (!job.place.otherRoot.empty()) testsupport::removeTree(job.place.otherRoot);
    }

    void fail(const Job& job, const std::string& what, const std::vector<std::string>& problems,
              const std::vector<std::string>& log) {
        ++tally_.failures;
        ++tally_.of(*job.walked->scenario).failures;
        if (tally_.failures > 40) return;
        std::string text = std::string(job.walked->scenario->name) + " " + faultSpec(job.k, job.kind) + " [" +
                           job.callK + "] " + what + ":";
        for (const std::string& problem : problems) text += "\n    " + problem;
        text += "\n    log:";
        const std::size_t first = log.size() > 8 ? log.size() - 8 : 0;
        for (std::size_t i = first; i < log.size(); ++i) text += "\n      " + log[i];
        tally_.report += text + "\n";
    }

    // Judges a run that ended; false when the job goes on with a second run.
    bool finished(Job& job) {
        DWORD exitCode = 0;
        GetExitCodeProcess(job.process, &exitCode);
        CloseHandle(job.process);
        job.process = nullptr;
        Walked& walked = *job.walked;
        const Seen seen = look(*walked.scenario, job.place);

        if (job.recovering) {
            const std::vector<std::string> log = messagesFrom(job.place.logPath(), job.logBeforeRecovery);
            Judged judged = judge(*walked.scenario, job.was, seen, log, false, false);
            if (judged.inWindow) judged.problems.push_back("no matching pair stands after the second run");
            if (exitCode != 0) judged.problems.push_back("exit status " + std::to_string(exitCode));
            for (const std::wstring& suffix : seen.workPaths) {
                judged.problems.push_back("a work path is left: " + utf8(oldRelative + suffix));
            }
            if (!judged.problems.empty()) fail(job, "second run after the crash", judged.problems, log);
            cleanUp(job);
            return true;
        }

        const bool crash = isCrash(job.kind);
        const std::vector<std::string> trace = traceLines(job.place.tracePath());
        if (job.kind == "trace") {
            // Judged as any run without a fault, and its calls kept.
            const std::vector<std::string> log = messagesFrom(job.place.logPath(), 0);
            Judged judged = judge(*walked.scenario, job.was, seen, log, false, true);
            if (exitCode != 0) judged.problems.push_back("exit status " + std::to_string(exitCode));
            if (judged.inWindow) judged.problems.push_back("no matching pair stands after a run without a fault");
            if (!judged.problems.empty()) fail(job, "run without a fault", judged.problems, log);
            for (const std::string& line : trace) walked.operations.push_back(operationOf(line));
            walked.traced = true;
            cleanUp(job);
            return true;
        }
        if (trace.size() < job.k) {
            if (crash) {
                // The walk of this case is over: call k never came.
                if (walked.endK == 0 || job.k < walked.endK) walked.endK = job.k;
            } else {
                fail(job, "run with the fault", {"call k was not reached, though the crash run reached it"}, {});
            }
            cleanUp(job);
            return true;
        }
        job.callK = trace[job.k - 1];
        const std::vector<std::string> log = messagesFrom(job.place.logPath(), 0);
        Judged judged = judge(*walked.scenario, job.was, seen, log, crash, true);
        const DWORD expectedExit = crash ? static_cast<DWORD>(handover::faultCrashExitCode) : 0;
        if (exitCode != expectedExit) judged.problems.push_back("exit status " + std::to_string(exitCode));
        Figures& figures = tally_.of(*walked.scenario);
        if (crash) {
            ++figures.crashPoints;
        } else {
            ++figures.faultPoints;
        }
        if (judged.inWindow) {
            ++figures.windowPoints;
            tally_.windows += "  " + std::string(walked.scenario->name) + " " + faultSpec(job.k, job.kind) + " [" +
                              job.callK + "]\n";
            // One refusal is no reason to leave the app without its archive:
            // only a system that refuses every call from then on may.
            const bool persistent = job.kind.back() == '+';
            if (!crash && !persistent) {
                judged.problems.push_back("no matching pair stands after a single refused call");
            } else if (!crash && !stageEndsWith(log, restoreError) &&
                       !(untouched(job) && stageEndsWith(log, "Error"))) {
                // A run that starts from a cut-off unit and is refused every
                // call before it can change anything leaves it as it found
                // it, and says it failed: the next run finishes it.
                judged.problems.push_back("no matching pair stands, and the log does not say so");
            }
        }
        if (!judged.problems.empty()) fail(job, "run with the fault", judged.problems, log);
        if (!crash) {
            cleanUp(job);
            return true;
        }
        for (const std::string& kind : faultsAt(*walked.scenario, job.k, operationOf(job.callK))) {
            Job next;
            next.walked = job.walked;
            next.k = job.k;
            next.kind = kind;
            pending_.push_back(next);
        }
        if (untouched(job)) {
            if (walked.untouchedSecondRunMade) {
                cleanUp(job);
                return true;
            }
            walked.untouchedSecondRunMade = true;
        }
        // The second run: the shipped program, the same options, no fault.
        job.recovering = true;
        job.logBeforeRecovery = readFileBytes(job.place.logPath()).size();
        DWORD error = 0;
        job.process = startRun(settings_, *walked.scenario, job.place, settings_.shippedExe, "", error);
        job.deadline = GetTickCount() + 120000;
        if (job.process == nullptr) {
            fail(job, "second run after the crash", {"could not start handover.exe: error " + std::to_string(error)},
                 {});
            cleanUp(job);
            return true;
        }
        // The job stays in the list with its new process.
        return false;
    }

    static bool untouched(const Job& job) {
        if (withoutPaths(snapshotOf(job.place.root), {L"temp", L"trace.txt"}) != job.was.tree) return false;
        return job.place.otherRoot.empty() || snapshotOf(job.place.otherRoot) == job.was.otherTree;
    }

    // The replacement stage's last line (see judge) starts with `prefix`.
    static bool stageEndsWith(const std::vector<std::string>& log, const char* prefix) {
        for (auto message = log.rbegin(); message != log.rend(); ++message) {
            if (startsWith(*message, "Relaunching application: ")) return false;
            if (startsWith(*message, resultWriteError)) continue;
            return startsWith(*message, prefix);
        }
        return false;
    }

    const Settings& settings_;
    unsigned width_;
    std::deque<Walked> walks_;
    std::deque<Job> pending_;
    std::vector<Job> active_;
    Tally tally_;
};

// A process id that names no running process, so that the exit wait ends
// at its first probe.
std::wstring idleProcessId() {
    for (DWORD pid = 999996;; pid += 4) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr) return std::to_wstring(pid);
        CloseHandle(process);
    }
}

TEST(FaultPoints, EveryFaultAndCrashPointKeepsOneWholeArchive) {
    Settings settings;
    const std::wstring here = testsupport::moduleDirectory();
    settings.faultsExe = here + L"\\handover_faults.exe";
    settings.shippedExe = here + L"\\handover.exe";
    ASSERT_TRUE(testsupport::pathExists(settings.faultsExe));
    ASSERT_TRUE(testsupport::pathExists(settings.shippedExe));
    // The runs' trees in /tmp and, for the new archive on another volume, in
    // /dev/shm: a move between the two fails with ERROR_NOT_SAME_DEVICE, as
    // between two drives. Short paths: every folder above the archives is a
    // call of the refusals' walk up the tree, and so a point of the walk.
    // Each walk makes both of its own anew: process ids repeat across Wine
    // prefixes, and another walk may be at work on this machine.
    ASSERT_TRUE(testsupport::isDirectory(L"Z:\\tmp")) << "no /tmp here";
    ASSERT_TRUE(testsupport::isDirectory(L"Z:\\dev\\shm")) << "no /dev/shm here";
    bool made = false;
    for (unsigned suffix = GetCurrentProcessId(); !made && suffix < GetCurrentProcessId() + 1000; ++suffix) {
        const std::wstring tag = L"handover-faults-" + std::to_wstring(suffix);
        settings.base = L"Z:\\tmp\\" + tag;
        settings.otherBase = L"Z:\\dev\\shm\\" + tag;
        if (!CreateDirectoryW(settings.base.c_str(), nullptr)) continue;
        made = CreateDirectoryW(settings.otherBase.c_str(), nullptr) != 0;
        if (!made) RemoveDirectoryW(settings.base.c_str());
    }
    ASSERT_TRUE(made) << "no directory of its own in /tmp and /dev/shm";
    writeFileBytes(settings.otherBase + L"\\probe", "probe");
    ASSERT_FALSE(MoveFileExW((settings.otherBase + L"\\probe").c_str(), (settings.base + L"\\probe").c_str(), 0));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE)) << "/tmp and /dev/shm are one volume here";
    DeleteFileW((settings.otherBase + L"\\probe").c_str());
    settings.pid = idleProcessId();
    if (const char* only = std::getenv("HANDOVER_FAULTS_CASES")) settings.only = only;

    unsigned width = 8;
    if (const char* jobs = std::getenv("HANDOVER_FAULTS_JOBS")) width = static_cast<unsigned>(std::atoi(jobs));
    if (width == 0 || width > 60) width = 8;

    Walk walk(settings, width);
    const Tally tally = walk.run();
    testsupport::removeTree(settings.base);
    testsupport::removeTree(settings.otherBase);

    const auto held = [](unsigned failures) {
        return failures == 0 ? std::string("all held") : std::to_string(failures) + " failed";
    };
    std::printf("faults: %u fault points tried, %u crash points tried, %s (%u left a directory archive in its "
                "set-aside window)\n",
                tally.archive.faultPoints, tally.archive.crashPoints, held(tally.archive.failures).c_str(),
                tally.archive.windowPoints);
    std::printf("faults (unit): %u fault points tried, %u crash points tried (and %u queries, whose crash is the "
                "next change's), %s (%u left the pair in the switch's short step)\n",
                tally.unit.faultPoints, tally.unit.crashPoints, tally.unit.queryPoints,
                held(tally.unit.failures).c_str(), tally.unit.windowPoints);
    std::printf("%s", tally.windows.c_str());
    std::fflush(stdout);
    EXPECT_EQ(tally.failures, 0u) << tally.report;
    EXPECT_GT(tally.archive.faultPoints + tally.unit.faultPoints, 0u);
    EXPECT_GT(tally.archive.crashPoints + tally.unit.crashPoints, 0u);
}

}  // namespace
