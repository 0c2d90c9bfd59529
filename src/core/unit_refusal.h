// Why the unit (the archive and its app.asar.unpacked folder) must not be
// replaced, decided over what the stage looked up at its paths: nothing is
// touched here, and nothing changes when the answer is a refusal.
#pragma once

#include <string>
#include <vector>

#include "core/containment.h"

namespace handover {

// What stands at a folder's path, as the stage found it.
struct FolderLookup {
    // Something stands there and its status could be read.
    bool found = false;
    bool isDirectory = false;
    // The path leads elsewhere than its own entry (a link or a junction).
    bool isLink = false;
    FileIdentity identity;
};

// The paths the decision walks up from, each in every absolute spelling the
// stage has for it (the final path and the full path): a link inside a
// folder is reached through that folder.
struct UnitSpellings {
    std::vector<std::string> newFolder;
    // The folder the old archive lies in, where the old folder stands or
    // will stand.
    std::vector<std::string> oldArchiveFolder;
    std::vector<std::string> newArchive;
    // The app path, the file the relaunch starts for it and its folder.
    std::vector<std::string> application;
    std::vector<std::string> updater;
    std::vector<std::string> currentDirectory;
    // The log file, which every line of the run is appended to.
    std::vector<std::string> logFile;
    // Each work path of the update that stands: one spelling list per path.
    std::vector<std::vector<std::string>> workPaths;
};

// The refusal's message, up to the path it names (the new folder for the
// "New" texts, the old folder for the "Old" ones), or null when the unit may
// be replaced. `oldFolder.found` false: there is no old folder, and the new
// one is put in place.
const char* refusalOfUnit(const FolderLookup& newFolder, const FolderLookup& oldFolder,
                          const UnitSpellings& spellings, const IdentityProbe& probe);

// Whether a refusal of refusalOfUnit names the old folder (else the new one).
bool refusalNamesOldFolder(const char* refusal);

}  // namespace handover
