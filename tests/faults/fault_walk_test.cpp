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
// An archive that is a directory cannot be replaced by one rename: between
// setting it aside and renaming the new one in, its path is empty. A crash
// there (or a system that refuses every rename from there on) is allowed to
// leave the old path empty with the old archive whole in `<old>.handover-old`,
// and is counted apart; the second run must still end with one whole archive.
//
// Independent runs go side by side (HANDOVER_FAULTS_JOBS, default 8): each
// one mostly waits out the updater's settle pause. The figure is printed at
// the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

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
};

const std::wstring oldRelative = L"app\\resources\\app.asar";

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
};

// Where one run happens: its own directory (the run's current directory,
// with its temporary directory and the fault trace inside) and, for a new
// archive on another volume, its own directory there.
struct RunPlace {
    std::wstring root;
    std::wstring otherRoot;  // empty when the new archive is beside the old

    std::wstring oldPath() const { return root + L"\\" + oldRelative; }
    std::wstring newPath() const {
        return otherRoot.empty() ? root + L"\\app\\resources\\app-update.asar" : otherRoot + L"\\app-2.asar";
    }
    std::wstring temp() const { return root + L"\\temp"; }
    std::wstring tracePath() const { return root + L"\\trace.txt"; }
    std::wstring resultPath() const { return temp() + L"\\result.json"; }
    std::wstring logPath() const { return temp() + L"\\updater-log.txt"; }
};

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
    // What must stay as it is: the app's other files, beside and above the
    // archive, and a neighbour of the new archive.
    writeFile(place.root + L"\\app\\resources\\app.asar.unpacked\\addon.node", "native addon");
    writeFile(place.root + L"\\app\\resources\\other.pak", "other resources");
    writeFile(place.root + L"\\app\\App.dll", "the app's own library");
    if (!place.otherRoot.empty()) writeFile(place.otherRoot + L"\\keep.txt", "a neighbour of the download");
    for (const auto& extra : scenario.extras) {
        if (extra.second == "/") {
            makeDirectories(place.root + L"\\" + extra.first);
        } else {
            writeFile(place.root + L"\\" + extra.first, extra.second);
        }
    }
}

// What a run leaves, read after it.
struct Seen {
    Snapshot outside;       // the run's directories, less the archives, work files, log and trace
    Snapshot otherOutside;  // the other volume's directory, less the new archive
    Snapshot oldPath;       // what stands at the old path
    bool newPresent = false;
    std::string newBytes;
    bool setAsidePresent = false;
    Snapshot setAside;
    bool workFilePresent = false;
    std::string result;  // the result document, if any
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

Seen look(const RunPlace& place) {
    Seen seen;
    const std::wstring newRelative = place.otherRoot.empty() ? L"app\\resources\\app-update.asar" : L"app-2.asar";
    seen.outside = withoutPaths(snapshotOf(place.root), {oldRelative, oldRelative + L".handover-old",
                                                         oldRelative + L".handover-new", newRelative, L"temp",
                                                         L"trace.txt"});
    if (!place.otherRoot.empty()) seen.otherOutside = withoutPaths(snapshotOf(place.otherRoot), {newRelative});
    seen.oldPath = snapshotOf(place.oldPath());
    seen.newBytes = readFileBytes(place.newPath(), &seen.newPresent);
    seen.setAside = snapshotOf(place.oldPath() + L".handover-old");
    seen.setAsidePresent = !seen.setAside.empty();
    seen.workFilePresent = testsupport::pathExists(place.oldPath() + L".handover-new");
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

const std::string success = "Asar file replaced successfully.";
const std::string restored = "Old asar file restored.";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The outcome a result document gives: the text of its "outcome" member.
std::string outcomeOf(const std::string& document) {
    const std::string key = "\"outcome\":\"";
    const std::size_t start = document.find(key);
    if (start == std::string::npos) return "(none)";
    const std::size_t end = document.find('"', start + key.size());
    return document.substr(start + key.size(), end == std::string::npos ? std::string::npos : end - start - key.size());
}

// How a run is judged.
struct Judged {
    std::vector<std::string> problems;
    bool inWindow = false;  // the directory archive's empty instant
};

// The checks after a run. `crashed`: the run ended at its fault point;
// `pristine`: it started from the case's tree as made (the run with the
// fault), not from what a crash left.
Judged judge(const Case& scenario, const Snapshot& outsideBefore, const Snapshot& otherBefore,
             const Snapshot& oldBefore, const Seen& seen, const std::vector<std::string>& log, bool crashed,
             bool pristine) {
    Judged judged;
    auto problem = [&](const std::string& text) { judged.problems.push_back(text); };

    const bool oldStands = seen.oldPath == oldBefore;
    const bool newStands = seen.oldPath.size() == 1 && seen.oldPath.count(L"") == 1 && seen.oldPath.at(L"") == newArchive;
    const bool oldSetAside = seen.setAside == oldBefore;
    if (!oldStands && !newStands) {
        if (scenario.directoryArchive && seen.oldPath.empty() && oldSetAside) {
            judged.inWindow = true;
        } else if (seen.oldPath.empty()) {
            problem("the old path names nothing");
        } else {
            problem("the old path names neither archive whole (" + std::to_string(seen.oldPath.size()) +
                    " entries)");
        }
    }
    if (seen.outside != outsideBefore || seen.otherOutside != otherBefore) {
        problem("something outside the archives and their work files changed");
    }
    if (seen.newPresent && seen.newBytes != newArchive) problem("the new archive's bytes changed at its path");

    // The replacement stage's last line: the one before the relaunch, or the
    // log's last.
    std::string last;
    bool relaunched = false;
    for (const std::string& message : log) {
        if (startsWith(message, "Relaunching application: ")) {
            relaunched = true;
            break;
        }
        last = message;
    }
    if (last == success && !newStands) problem("\"" + success + "\" but the new archive is not at the old path");
    if (relaunched && last != success) problem("relaunched after \"" + last + "\"");
    if (last == restored) {
        if (!oldStands) problem("\"" + restored + "\" but the old archive is not at the old path");
        if (pristine && !(seen.newPresent && seen.newBytes == newArchive)) {
            problem("\"" + restored + "\" but the new archive is not where it was");
        }
    }
    if (startsWith(last, "Error restoring old asar file: ") && oldStands) {
        problem("\"" + last + "\" but the old archive is at the old path");
    }
    if (!crashed && pristine) {
        if (newStands && last != success) problem("the new archive is in place but the log ends \"" + last + "\"");
        if (!newStands && !startsWith(last, "Error") && !startsWith(last, "Failed") && last != restored) {
            problem("the update did not happen but the log ends \"" + last + "\"");
        }
        // The result, where one was written, tells the truth too (the app
        // path names no program: a replaced archive is "relaunch-failed").
        if (!seen.result.empty()) {
            const std::string outcome = outcomeOf(seen.result);
            const bool truthful = newStands    ? outcome == "relaunch-failed"
                                  : oldStands  ? outcome == "refused" || outcome == "failed"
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
};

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
};

struct Job {
    Walked* walked;
    unsigned k;
    std::string kind;
    RunPlace place;
    HANDLE process = nullptr;
    bool recovering = false;
    DWORD deadline = 0;
    Snapshot outsideBefore, otherBefore, oldBefore;
    std::size_t logBeforeRecovery = 0;
    std::string callK;  // the trace's line for call k
};

struct Tally {
    unsigned faultPoints = 0;
    unsigned crashPoints = 0;
    unsigned windowPoints = 0;
    std::string windows;  // which points those were
    unsigned failures = 0;
    std::string report;
};

// The operation word of a trace line "<n> <operation> <path>...".
std::string operationOf(const std::string& traceLine) {
    const std::size_t first = traceLine.find(' ');
    if (first == std::string::npos) return std::string();
    const std::size_t second = traceLine.find(' ', first + 1);
    return traceLine.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// The faults tried at a call, besides the crash. A call that changes
// something (or reads what is copied) gets every one; a query (status,
// final path, volume, listing, a folder's entry) gets one, in turn by k, so
// that each query meets each fault somewhere along the walk and the whole
// walk stays short.
std::vector<std::string> faultsAt(unsigned k, const std::string& operation) {
    static const char* const queries[] = {"status", "final", "volume", "list", "entry"};
    std::vector<std::string> all(std::begin(faultKinds), std::end(faultKinds));
    for (const char* query : queries) {
        if (operation == query) return {all[k % all.size()]};
    }
    return all;
}

class Walk {
public:
    Walk(const Settings& settings, unsigned width) : settings_(settings), width_(width) {
        for (const Case& scenario : cases) walks_.push_back(Walked{&scenario});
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
        Walked* pick = nullptr;
        for (Walked& walked : walks_) {
            if (walked.endK != 0) continue;
            if (pick == nullptr || walked.nextK < pick->nextK) pick = &walked;
        }
        if (pick == nullptr) return false;
        Job job;
        job.walked = pick;
        job.k = pick->nextK++;
        job.kind = "crash";
        start(job);
        return true;
    }

    void start(Job& job) {
        std::wstring tag = wide(std::string(job.walked->scenario->name) + "-" + std::to_string(job.k) + "-" + job.kind);
        for (wchar_t& c : tag) {
            if (c == L'+') c = L'p';
        }
        job.place.root = settings_.base + L"\\" + tag;
        if (job.walked->scenario->newOnOtherVolume) job.place.otherRoot = settings_.otherBase + L"\\" + tag;
        makeTree(*job.walked->scenario, job.place);
        const Seen before = look(job.place);
        job.outsideBefore = before.outside;
        job.otherBefore = before.otherOutside;
        job.oldBefore = before.oldPath;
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
        const Seen seen = look(job.place);

        if (job.recovering) {
            const std::vector<std::string> log = messagesFrom(job.place.logPath(), job.logBeforeRecovery);
            Judged judged = judge(*walked.scenario, job.outsideBefore, job.otherBefore, job.oldBefore, seen, log,
                                  false, false);
            if (judged.inWindow) judged.problems.push_back("the old path names nothing after the second run");
            if (exitCode != 0) judged.problems.push_back("exit status " + std::to_string(exitCode));
            if (seen.setAsidePresent || seen.workFilePresent) judged.problems.push_back("a work file is left");
            if (!judged.problems.empty()) fail(job, "second run after the crash", judged.problems, log);
            cleanUp(job);
            return true;
        }

        const bool crash = isCrash(job.kind);
        const std::vector<std::string> trace = traceLines(job.place.tracePath());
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
        Judged judged = judge(*walked.scenario, job.outsideBefore, job.otherBefore, job.oldBefore, seen, log, crash,
                              true);
        const DWORD expectedExit = crash ? static_cast<DWORD>(handover::faultCrashExitCode) : 0;
        if (exitCode != expectedExit) judged.problems.push_back("exit status " + std::to_string(exitCode));
        if (crash) {
            ++tally_.crashPoints;
        } else {
            ++tally_.faultPoints;
        }
        if (judged.inWindow) {
            ++tally_.windowPoints;
            tally_.windows += "  " + std::string(walked.scenario->name) + " " + faultSpec(job.k, job.kind) + " [" +
                              job.callK + "]\n";
            // One refusal is no reason to leave the app without its archive:
            // only a system that refuses every call from then on may.
            const bool persistent = job.kind.back() == '+';
            if (!crash && !persistent) {
                judged.problems.push_back("the old path names nothing after a single refused call");
            } else if (!crash && !endsInRestoreError(log)) {
                judged.problems.push_back("the old path names nothing, and the log does not say so");
            }
        }
        if (!judged.problems.empty()) fail(job, "run with the fault", judged.problems, log);
        if (!crash) {
            cleanUp(job);
            return true;
        }
        for (const std::string& kind : faultsAt(job.k, operationOf(job.callK))) {
            Job next;
            next.walked = job.walked;
            next.k = job.k;
            next.kind = kind;
            pending_.push_back(next);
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

    static bool endsInRestoreError(const std::vector<std::string>& log) {
        for (auto message = log.rbegin(); message != log.rend(); ++message) {
            if (startsWith(*message, "Relaunching application: ")) return false;
            return startsWith(*message, "Error restoring old asar file: ");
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

    unsigned width = 8;
    if (const char* jobs = std::getenv("HANDOVER_FAULTS_JOBS")) width = static_cast<unsigned>(std::atoi(jobs));
    if (width == 0 || width > 60) width = 8;

    Walk walk(settings, width);
    const Tally tally = walk.run();
    testsupport::removeTree(settings.base);
    testsupport::removeTree(settings.otherBase);

    std::printf("faults: %u fault points tried, %u crash points tried, %s (%u left a directory archive in its "
                "set-aside window)\n",
                tally.faultPoints, tally.crashPoints,
                tally.failures == 0 ? "all held" : (std::to_string(tally.failures) + " failed").c_str(),
                tally.windowPoints);
    std::printf("%s", tally.windows.c_str());
    std::fflush(stdout);
    EXPECT_EQ(tally.failures, 0u) << tally.report;
    EXPECT_GT(tally.faultPoints, 0u);
    EXPECT_GT(tally.crashPoints, 0u);
}

}  // namespace
