#include "core/unit_refusal.h"

#include <cstring>

namespace handover {
namespace {

constexpr const char* oldPrefix = "Error: Old unpacked";

// One folder must not contain what the paths name: each row is a refusal.
struct Containment {
    const std::vector<std::string>* contained;
    const char* refusal;
};

const char* firstContained(const FileIdentity& folder, const Containment* rows, std::size_t count,
                           const IdentityProbe& probe) {
    for (std::size_t i = 0; i < count; ++i) {
        if (containsAny(folder, *rows[i].contained, probe)) return rows[i].refusal;
    }
    return nullptr;
}

// The new folder is renamed onto the old folder's path: it must be a folder
// of its own, and the rename must take nothing else with it nor move a
// folder into itself.
const char* refusalOfNewFolder(const FolderLookup& folder, const FolderLookup& oldFolder,
                               const UnitSpellings& spellings, const IdentityProbe& probe) {
    if (!folder.found) return "Error: New unpacked folder not found: ";
    if (folder.isLink) return "Error: New unpacked path is a link: ";
    if (!folder.isDirectory) return "Error: New unpacked path is not a folder: ";
    if (oldFolder.found && oldFolder.identity == folder.identity) {
        return "Error: New and old unpacked paths name the same folder: ";
    }
    // The work paths are cleared before they are used, the set-aside old
    // folder included: a new folder at or inside one would go with it.
    for (const std::vector<std::string>& work : spellings.workPaths) {
        for (const std::string& spelling : work) {
            const std::optional<FileIdentity> workIdentity = probe(spelling);
            if (workIdentity && containsAny(*workIdentity, spellings.newFolder, probe)) {
                return "Error: New unpacked path is a work file of the update: ";
            }
        }
    }
    if (oldFolder.found && !oldFolder.isLink && containsAny(oldFolder.identity, spellings.newFolder, probe)) {
        return "Error: New unpacked path is inside the old unpacked folder: ";
    }
    const Containment rows[] = {
        {&spellings.oldArchiveFolder, "Error: New unpacked path contains the old unpacked folder: "},
        {&spellings.newArchive, "Error: New unpacked path contains the new asar file: "},
        {&spellings.application, "Error: New unpacked path contains the application: "},
        {&spellings.updater, "Error: New unpacked path contains the updater: "},
        {&spellings.currentDirectory, "Error: New unpacked path contains the current directory: "},
        // Moved into the app, the log would go with it; copied, it would be
        // removed with what the copy was made from.
        {&spellings.logFile, "Error: New unpacked path contains the log file: "},
    };
    return firstContained(folder.identity, rows, sizeof rows / sizeof rows[0], probe);
}

// The old folder is set aside and removed: it must be the folder itself and
// hold nothing that must stay.
const char* refusalOfOldFolder(const FolderLookup& folder, const UnitSpellings& spellings,
                               const IdentityProbe& probe) {
    if (folder.isLink) return "Error: Old unpacked path is a link: ";
    if (!folder.isDirectory) return "Error: Old unpacked path is not a folder: ";
    const Containment rows[] = {
        {&spellings.newArchive, "Error: Old unpacked folder contains the new asar file: "},
        {&spellings.application, "Error: Old unpacked folder contains the application: "},
        {&spellings.updater, "Error: Old unpacked folder contains the updater: "},
        {&spellings.currentDirectory, "Error: Old unpacked folder contains the current directory: "},
        {&spellings.logFile, "Error: Old unpacked folder contains the log file: "},
    };
    return firstContained(folder.identity, rows, sizeof rows / sizeof rows[0], probe);
}

}  // namespace

const char* refusalOfUnit(const FolderLookup& newFolder, const FolderLookup& oldFolder,
                          const UnitSpellings& spellings, const IdentityProbe& probe) {
    if (const char* refusal = refusalOfNewFolder(newFolder, oldFolder, spellings, probe)) return refusal;
    if (oldFolder.found) return refusalOfOldFolder(oldFolder, spellings, probe);
    return nullptr;
}

bool refusalNamesOldFolder(const char* refusal) {
    return refusal != nullptr && std::strncmp(refusal, oldPrefix, std::strlen(oldPrefix)) == 0;
}

}  // namespace handover
