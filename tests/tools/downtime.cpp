// downtime.exe: how long an update keeps the app closed, for scripts/budget:
// from the moment the app exits to the moment the relaunched app starts,
// for a new archive of the given size (MiB) beside the old one, with and
// without --sha512, alternately, `rounds` times each:
//   downtime.exe <handover.exe> <work-directory> <MiB> <rounds>
// Prints the best of each (on a busy machine other work only ever adds to a
// time) and, last, "difference <ms>" (with less without). With "folder" and
// a count of files instead of the size, the old archive is a folder of that
// many files (100 to a subfolder) and the new one a small file, and the best
// is printed as "folder <ms>":
//   downtime.exe <handover.exe> <work-directory> folder <files> <rounds>
// With "unit", an archive of the given size replaced alone and, alternately,
// together with its app.asar.unpacked folder of that many files (100 to a
// subfolder) totalling the given size, the new folder beside the old one
// (moved, as when the download lies on the app's volume); the best of each is
// printed, and last "unit difference <ms>" (the unit less the archive alone):
//   downtime.exe <handover.exe> <work-directory> unit <MiB> <files> <folder MiB> <rounds>
//
// The same program plays the three parts:
//   - the measure (the command above): prepares the archives, starts the app
//     and waits for the relaunched app's record;
//   - the app ("app <record>", with the program and the options to start in
//     HANDOVER_DOWNTIME_PROGRAM and HANDOVER_DOWNTIME_OPTIONS): starts
//     handover.exe with its own process id, notes the time and exits at
//     once, as an app that hands over and quits;
//   - the relaunched app (started by handover.exe with no arguments, as the
//     app's executable is): notes the time it starts at, first thing.
// Times are the system's performance counter, which all processes share.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "sha512.h"

namespace {

// An archive's bytes: a pattern that no shorter one repeats.
std::string archiveBytes(size_t size) {
    std::string archive(size, '\0');
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= archive.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&archive[i], &state, 8);
    }
    return archive;
}

long long counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double millisecondsBetween(long long from, long long to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

bool writeWhole(const std::wstring& path, const void* data, DWORD size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, data, size, &written, nullptr) && written == size;
    CloseHandle(file);
    return ok;
}

// The time noted in a record file; 0 while there is none.
long long readTime(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    long long time = 0;
    DWORD read = 0;
    if (!ReadFile(file, &time, sizeof time, &read, nullptr) || read != sizeof time) time = 0;
    CloseHandle(file);
    return time;
}

// Notes the time at `path`: written under another name and renamed, so that
// a reader never sees half of it.
void noteTime(const std::wstring& path, long long time) {
    const std::wstring work = path + L".part";
    if (writeWhole(work, &time, sizeof time)) MoveFileExW(work.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

// Started with no standard handles: the updater's echo of its log goes nowhere.
bool start(const std::wstring& program, std::wstring commandLine, PROCESS_INFORMATION& process) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    return CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process) != 0;
}

// The app: hands over to handover.exe and quits.
int playApp(const std::wstring& record) {
    const std::wstring program = variable(L"HANDOVER_DOWNTIME_PROGRAM");
    const std::wstring line = quoted(program) + L" " + variable(L"HANDOVER_DOWNTIME_OPTIONS") + L" --pid " +
                              std::to_wstring(GetCurrentProcessId());
    PROCESS_INFORMATION process = {};
    if (!start(program, line, process)) return 1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    noteTime(record, counterNow());
    return 0;
}

// An old archive that is a folder of `files` small files, 100 to a subfolder.
bool makeFolderArchive(const std::wstring& path, unsigned files) {
    if (!CreateDirectoryW(path.c_str(), nullptr)) return false;
    for (unsigned i = 0; i < files; ++i) {
        const std::wstring folder = path + L"\\d" + std::to_wstring(i / 100);
        if (i % 100 == 0 && !CreateDirectoryW(folder.c_str(), nullptr)) return false;
        if (!writeWhole(folder + L"\\f" + std::to_wstring(i) + L".js", "module.exports = 1;\n", 20)) return false;
    }
    return true;
}

// A folder and everything in it, gone; true when nothing is left.
bool removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                removeTree(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// An unpacked folder: `files` files of `fileSize` bytes, 100 to a subfolder,
// each starting with its own number so that no two are alike.
bool makeUnpackedFolder(const std::wstring& path, unsigned files, std::size_t fileSize) {
    if (!removeTree(path) || !CreateDirectoryW(path.c_str(), nullptr)) return false;
    std::string bytes(fileSize, 'x');
    for (unsigned i = 0; i < files; ++i) {
        const std::wstring folder = path + L"\\m" + std::to_wstring(i / 100);
        if (i % 100 == 0 && !CreateDirectoryW(folder.c_str(), nullptr)) return false;
        const std::string number = std::to_string(i) + "\n";
        bytes.replace(0, std::min(number.size(), bytes.size()), number.substr(0, bytes.size()));
        if (!writeWhole(folder + L"\\f" + std::to_wstring(i) + L".node", bytes.data(), static_cast<DWORD>(bytes.size()))) {
            return false;
        }
    }
    return true;
}

// The unpacked folder of a unit update: how many files, of what size.
struct Unpacked {
    unsigned files = 0;  // 0: the archive alone
    std::size_t fileSize = 0;
};

// One update; the downtime in milliseconds, or a negative value when it
// could not be measured. `folderFiles` > 0: the old archive is a folder.
double oneUpdate(const std::wstring& handover, const std::wstring& self, const std::wstring& work,
                 const std::string& archive, const std::wstring& sha512, unsigned folderFiles = 0,
                 const Unpacked& unpacked = Unpacked()) {
    const std::wstring oldAsar = work + L"\\app.asar";
    const std::wstring newAsar = work + L"\\app.asar.download";
    const std::wstring exitRecord = work + L"\\exit.time";
    const std::wstring startRecord = work + L"\\start.time";
    DeleteFileW(exitRecord.c_str());
    DeleteFileW(startRecord.c_str());
    DeleteFileW(oldAsar.c_str());
    const bool oldMade = folderFiles > 0 ? makeFolderArchive(oldAsar, folderFiles) : writeWhole(oldAsar, "old", 3);
    if (!oldMade || !writeWhole(newAsar, archive.data(), static_cast<DWORD>(archive.size()))) {
        return -1;
    }
    std::wstring options = L"--new-asar " + quoted(newAsar) + L" --old-asar " + quoted(oldAsar) + L" --app-path " +
                           quoted(self);
    if (!sha512.empty()) options += L" --sha512 " + sha512;
    if (unpacked.files > 0) {
        const std::wstring newFolder = work + L"\\new.unpacked";
        if (!makeUnpackedFolder(oldAsar + L".unpacked", unpacked.files, unpacked.fileSize) ||
            !makeUnpackedFolder(newFolder, unpacked.files, unpacked.fileSize)) {
            return -1;
        }
        options += L" --new-unpacked " + quoted(newFolder);
    }
    SetEnvironmentVariableW(L"HANDOVER_DOWNTIME_START", startRecord.c_str());
    SetEnvironmentVariableW(L"HANDOVER_DOWNTIME_PROGRAM", handover.c_str());
    SetEnvironmentVariableW(L"HANDOVER_DOWNTIME_OPTIONS", options.c_str());
    PROCESS_INFORMATION app = {};
    const bool started = start(self, quoted(self) + L" app " + quoted(exitRecord), app);
    SetEnvironmentVariableW(L"HANDOVER_DOWNTIME_START", nullptr);
    SetEnvironmentVariableW(L"HANDOVER_DOWNTIME_PROGRAM", nullptr);
    SetEnvironmentVariableW(L"HANDOVER_DOWNTIME_OPTIONS", nullptr);
    if (!started) return -1;
    CloseHandle(app.hThread);
    CloseHandle(app.hProcess);
    // A folder archive is checked file by file before the swap: minutes
    // under Wine on a busy machine.
    const int waitLimit = folderFiles > 0 || unpacked.files > 0 ? 900000 : 60000;
    for (int waited = 0; waited < waitLimit; waited += 20) {
        const long long relaunched = readTime(startRecord);
        if (relaunched != 0) {
            const long long exited = readTime(exitRecord);
            return exited == 0 ? -1 : millisecondsBetween(exited, relaunched);
        }
        Sleep(20);
    }
    return -1;
}

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

std::wstring ownPath() {
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    return self;
}

// The updater's log goes to the work directory, as every process started
// from here inherits it.
void useWorkDirectory(const std::wstring& work) {
    CreateDirectoryW(work.c_str(), nullptr);
    SetEnvironmentVariableW(L"TMP", work.c_str());
    SetEnvironmentVariableW(L"TEMP", work.c_str());
}

// Folder archives: the set-aside folder is removed after the relaunch, so
// each round waits for it to go (the run holds the lock until then).
int measureFolder(const std::wstring& handover, const std::wstring& work, const wchar_t* files,
                  const wchar_t* roundsText) {
    const unsigned count = static_cast<unsigned>(std::wcstoul(files, nullptr, 10));
    const int rounds = static_cast<int>(std::wcstol(roundsText, nullptr, 10));
    useWorkDirectory(work);
    const std::wstring setAside = work + L"\\app.asar.handover-old";
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const double time = oneUpdate(handover, ownPath(), work, "new archive", L"", count);
        if (time < 0) {
            std::fprintf(stderr, "downtime: an update could not be measured\n");
            return 1;
        }
        for (int waited = 0; waited < 600000 && GetFileAttributesW(setAside.c_str()) != INVALID_FILE_ATTRIBUTES;
             waited += 100) {
            Sleep(100);
        }
        Sleep(1000);
        std::printf("round %d: %.0f ms\n", round + 1, time);
        times.push_back(time);
    }
    DeleteFileW((work + L"\\app.asar").c_str());
    std::printf("folder %.0f\n", best(times));
    return 0;
}

// Waits for what a run removes after the relaunch (the old folder set
// aside and the journal) to be gone, and for the run to end with it.
void waitForTheCommit(const std::wstring& work) {
    const std::wstring oldAsar = work + L"\\app.asar";
    for (const wchar_t* suffix : {L".unpacked.handover-old", L".handover-journal", L".handover-old"}) {
        const std::wstring path = oldAsar + suffix;
        for (int waited = 0; waited < 600000 && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
             waited += 100) {
            Sleep(100);
        }
    }
    Sleep(1000);
}

// The archive alone against the unit, alternately, `rounds` times each.
int measureUnit(const std::wstring& handover, const std::wstring& work, const wchar_t* sizeText,
                const wchar_t* filesText, const wchar_t* folderSizeText, const wchar_t* roundsText) {
    const std::size_t size = static_cast<std::size_t>(std::wcstoull(sizeText, nullptr, 10)) << 20;
    Unpacked unpacked;
    unpacked.files = static_cast<unsigned>(std::wcstoul(filesText, nullptr, 10));
    const std::size_t folderSize = static_cast<std::size_t>(std::wcstoull(folderSizeText, nullptr, 10)) << 20;
    const int rounds = static_cast<int>(std::wcstol(roundsText, nullptr, 10));
    if (unpacked.files == 0 || rounds <= 0) {
        std::fprintf(stderr, "downtime: no files or no rounds\n");
        return 2;
    }
    unpacked.fileSize = folderSize / unpacked.files;
    useWorkDirectory(work);
    const std::string archive = archiveBytes(size);
    std::vector<double> alone;
    std::vector<double> unit;
    for (int round = 0; round < rounds; ++round) {
        const double archiveOnly = oneUpdate(handover, ownPath(), work, archive, L"");
        waitForTheCommit(work);
        const double withFolder = oneUpdate(handover, ownPath(), work, archive, L"", 0, unpacked);
        waitForTheCommit(work);
        if (archiveOnly < 0 || withFolder < 0) {
            std::fprintf(stderr, "downtime: an update could not be measured\n");
            return 1;
        }
        std::printf("round %d: %.0f ms the archive alone, %.0f ms with its folder\n", round + 1, archiveOnly,
                    withFolder);
        alone.push_back(archiveOnly);
        unit.push_back(withFolder);
    }
    removeTree(work + L"\\app.asar.unpacked");
    removeTree(work + L"\\new.unpacked");
    for (const wchar_t* name : {L"app.asar", L"app.asar.download", L"exit.time", L"start.time", L"updater-log.txt"}) {
        DeleteFileW((work + L"\\" + name).c_str());
    }
    std::printf("archive %.0f ms\nunit %.0f ms\nunit difference %.0f\n", best(alone), best(unit),
                best(unit) - best(alone));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The relaunched app: its start is what the measure waits for.
    const std::wstring startRecord = variable(L"HANDOVER_DOWNTIME_START");
    if (argc == 1 && !startRecord.empty()) {
        noteTime(startRecord, counterNow());
        return 0;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"app") return playApp(argv[2]);
    if (argc == 6 && std::wstring(argv[3]) == L"folder") return measureFolder(argv[1], argv[2], argv[4], argv[5]);
    if (argc == 8 && std::wstring(argv[3]) == L"unit") {
        return measureUnit(argv[1], argv[2], argv[4], argv[5], argv[6], argv[7]);
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: downtime.exe <handover.exe> <work-directory> <MiB> <rounds>\n");
        return 2;
    }
    const std::wstring handover = argv[1];
    const std::wstring work = argv[2];
    const unsigned long long size = std::wcstoull(argv[3], nullptr, 10) << 20;
    const int rounds = static_cast<int>(std::wcstol(argv[4], nullptr, 10));
    const std::wstring self = ownPath();
    useWorkDirectory(work);

    const std::string archive = archiveBytes(static_cast<size_t>(size));
    const std::string digest = testsupport::sha512Hex(archive);
    const std::wstring sha512(digest.begin(), digest.end());

    std::vector<double> plain;
    std::vector<double> checked;
    for (int round = 0; round < rounds; ++round) {
        const double without = oneUpdate(handover, self, work, archive, L"");
        const double with = oneUpdate(handover, self, work, archive, sha512);
        if (without < 0 || with < 0) {
            std::fprintf(stderr, "downtime: an update could not be measured\n");
            return 1;
        }
        std::printf("round %d: %.0f ms without --sha512, %.0f ms with\n", round + 1, without, with);
        plain.push_back(without);
        checked.push_back(with);
    }
    DeleteFileW((work + L"\\app.asar").c_str());
    DeleteFileW((work + L"\\app.asar.download").c_str());
    DeleteFileW((work + L"\\exit.time").c_str());
    DeleteFileW((work + L"\\start.time").c_str());
    DeleteFileW((work + L"\\updater-log.txt").c_str());
    const double without = best(plain);
    const double with = best(checked);
    std::printf("without --sha512 %.0f ms\nwith --sha512 %.0f ms\ndifference %.0f\n", without, with, with - without);
    return 0;
}
