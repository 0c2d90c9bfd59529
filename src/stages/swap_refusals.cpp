/*
 * Gathers what must survive the swap as absolute spellings and asks whether the old path, or a
 * work path, is or holds any of it. Containment is mostly decided by file identity while walking
 * up from each spelling, so another way of writing the same folder does not slip past. The first
 * reason met is returned as a message ending in a colon, for a path to follow, and null means no
 * objection. Nothing on disk is changed here.
 */
#include "stages/swap_refusals.h"

#include <map>

#include "core/containment.h"
#include "core/exe_lookup.h"
#include "core/path_entry.h"
#include "core/paths.h"
#include "core/unit_refusal.h"
#include "log.h"
#include "platform/identity.h"
#include "stages/relaunch.h"

namespace handover {
namespace {

// What of the app exists and must stay: the app path itself, the file the
// relaunch would start for it (an app path given without its extension
// names MyApp.exe), and the folder it lies in.
std::vector<std::string> applicationSpellings(const std::string& appPath) {
    std::vector<std::string> kept;
    auto keep = [&kept](const std::string& path) {
        for (std::string& spelling : absoluteSpellings(path)) kept.push_back(std::move(spelling));
    };
    if (fileStatus(appPath)) keep(appPath);
    // The search may settle on another file than the path itself, or on one when the path names
    // nothing, so both are asked for; a duplicate spelling only repeats a question.
    const ExecutableLookup lookup = findApplicationFile(appPath);
    if (lookup.cause == LookupCause::found && fileStatus(lookup.file)) keep(lookup.file);
    // The folder counts even when no application file was found in it. A bare name such as
    // MyApp.exe has no folder part, and then only the file's own spellings are kept.
    const std::string folder = splitLastElement(appPath).folder;
    const std::optional<FileStatus> folderStatus = folder.empty() ? std::nullopt : fileStatus(folder);
    if (folderStatus && folderStatus->isDirectory) keep(folder);
    return kept;
}

// Every work path of the update: each is cleared when an earlier run's
// leftovers are sorted out.
std::vector<std::string> workPaths(const UnitPaths& paths) {
    return {paths.archive.setAside, paths.archive.ready, paths.folder.setAside,
            paths.folder.ready,     paths.journal,       paths.journalWork};
}

bool liesWithinAWorkPath(const std::string& path, const UnitPaths& paths) {
    for (const std::string& workPath : workPaths(paths)) {
        if (liesWithin(path, workPath)) return true;
    }
    return false;
}

// The refusals ask for the identities of the same folders many times over
// (each path's ancestors, for each row): each is looked up once. A look-up
// opens the folder, and the app is closed while they are asked.
class RememberedIdentities {
public:
    std::optional<FileIdentity> operator()(const std::string& path) {
        // A failed look-up is remembered too, as an empty value, so a folder that cannot be
        // identified is not opened again. The answers hold for one round of questions, as nothing
        // moves meanwhile.
        const auto found = seen_.find(path);
        if (found != seen_.end()) return found->second;
        return seen_[path] = fileIdentity(path);
    }

private:
    std::map<std::string, std::optional<FileIdentity>> seen_;
};

FolderLookup lookUpFolder(const std::string& path) {
    FolderLookup lookup;
    const std::optional<FileStatus> status = fileStatus(path);
    // With nothing there the lookup goes back as constructed, without an identity.
    if (!status) return lookup;
    lookup.found = true;
    lookup.isDirectory = status->isDirectory;
    // Whether it is a link is read from the folder's own entry, not from its status; when no entry
    // can be read it counts as no link.
    const std::optional<DirectoryEntry> entry = directoryEntry(withoutTrailingSeparators(path));
    lookup.isLink = entry && entry->isLink;
    lookup.identity = FileIdentity{status->volumeSerial, status->fileIndex};
    return lookup;
}

}  // namespace

std::vector<std::string> absoluteSpellings(const std::string& path) {
    std::vector<std::string> spellings;
    // For a link C:\app\data leading to D:\store this gives D:\store and C:\app\data, so folders
    // above either are met. A spelling that cannot be had is dropped, and the list may be empty.
    for (const std::string& spelling : {finalPath(path), fullPath(path)}) {
        if (!spelling.empty()) spellings.push_back(spelling);
    }
    return spellings;
}

const char* refusalOfNewPath(const std::string& newAsarPath, const FileStatus& newStatus,
                             const std::optional<FileStatus>& oldStatus, const UnitPaths& paths) {
    // Compared by identity, so two spellings or hard links of one file are caught. With no old
    // archive standing there is nothing to compare, and only the work paths are asked about.
    if (oldStatus && sameFile(*oldStatus, newStatus)) return "Error: New and old asar paths name the same file: ";
    if (liesWithinAWorkPath(newAsarPath, paths)) return "Error: New asar path is a work file of the update: ";
    return nullptr;
}

const char* refusalOfNewUnpackedPath(const std::string& newUnpackedPath, const UnitPaths& paths) {
    if (liesWithinAWorkPath(newUnpackedPath, paths)) return "Error: New unpacked path is a work file of the update: ";
    return nullptr;
}

const char* refusalOfVolumeRoot(const std::string& oldAsarPath, const FileStatus& oldStatus) {
    const FileIdentity oldIdentity{oldStatus.volumeSerial, oldStatus.fileIndex};
    // Only a folder can be a root, so for an archive that is a file the path look-ups after this
    // test are skipped.
    if (oldStatus.isDirectory &&
        isVolumeRoot(oldIdentity, finalPath(oldAsarPath), volumePath(oldAsarPath), fileIdentity)) {
        return "Error: Old asar path is the root of a volume: ";
    }
    return nullptr;
}

const char* refusalOfOldPath(const FileStatus& oldStatus, const UpdateRequest& request) {
    const FileIdentity oldIdentity{oldStatus.volumeSerial, oldStatus.fileIndex};
    RememberedIdentities identities;
    // Passed by reference so that each question below fills and reads the same map; a copy would
    // start its own and open the shared ancestors again.
    const IdentityProbe probe = std::ref(identities);
    // With an old path C:\app and a new archive C:\app\new\app.asar, the walk up from the archive
    // meets C:\app and the update is refused: replacing the old one would take the new one along.
    if (containsAny(oldIdentity, absoluteSpellings(request.newAsarPath), probe)) {
        return "Error: Old asar path contains the new asar file: ";
    }
    if (!request.newUnpackedPath.empty() &&
        containsAny(oldIdentity, absoluteSpellings(request.newUnpackedPath), probe)) {
        return "Error: Old asar path contains the new unpacked folder: ";
    }
    if (containsAny(oldIdentity, applicationSpellings(request.appPath), probe)) {
        return "Error: Old asar path contains the application: ";
    }
    const std::string self = ownExecutablePath();
    if (!self.empty() && containsAny(oldIdentity, absoluteSpellings(self), probe)) {
        return "Error: Old asar path contains the updater: ";
    }
    // The dot stands for the folder this process runs in, which Windows does not let be renamed or
    // removed while it is in use.
    if (containsAny(oldIdentity, absoluteSpellings("."), probe)) {
        return "Error: Old asar path contains the current directory: ";
    }
    return nullptr;
}

const char* refusalOfUnpacked(const UpdateRequest& request, const UnitPaths& paths, std::string& named) {
    const FolderLookup newFolder = lookUpFolder(request.newUnpackedPath);
    const FolderLookup oldFolder = lookUpFolder(paths.folder.placed);
    UnitSpellings spellings;
    spellings.newFolder = absoluteSpellings(request.newUnpackedPath);
    const std::string archiveFolder = splitLastElement(paths.archive.placed).folder;
    // An archive given as plain app.asar has no folder part and lies in the current directory, so
    // the dot stands in for its folder.
    spellings.oldArchiveFolder = absoluteSpellings(archiveFolder.empty() ? std::string(".") : archiveFolder);
    spellings.newArchive = absoluteSpellings(request.newAsarPath);
    spellings.application = applicationSpellings(request.appPath);
    const std::string self = ownExecutablePath();
    if (!self.empty()) spellings.updater = absoluteSpellings(self);
    spellings.currentDirectory = absoluteSpellings(".");
    spellings.logFile = absoluteSpellings(logFilePath());
    for (const std::string& workPath : workPaths(paths)) {
        // Work paths that do not exist hold nothing and are left out; each one that does keeps its
        // spellings as a group of its own.
        if (fileStatus(workPath)) spellings.workPaths.push_back(absoluteSpellings(workPath));
    }
    RememberedIdentities identities;
    const char* refusal = refusalOfUnit(newFolder, oldFolder, spellings, std::ref(identities));
    // Filled in on every call, but it means something only beside a refusal.
    named = refusalNamesOldFolder(refusal) ? paths.folder.placed : request.newUnpackedPath;
    return refusal;
}

}  // namespace handover
