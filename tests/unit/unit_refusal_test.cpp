/*
 * Checks which pairs of folders refusalOfUnit turns down before a unit is replaced, and which
 * message wins when several reasons hold at once. FakeTree plays the disk: lookUp tells what
 * stands at a folder's path, and probe gives the identity behind a path, so that a folder is
 * recognised under another name or from a path below it. Each case turns its paths into
 * UnitSpellings, where one place can have more than one spelling. The result is a message, or null
 * when the unit may be replaced.
 */
#include "core/unit_refusal.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace handover {
namespace {

// An installed app, its update downloaded beside it, and a few odd places.
struct FakeTree {
    std::map<std::string, FileIdentity> identities = {
        {"C:\\", {7, 1}},
        {"C:\\app", {7, 2}},
        {"C:\\app\\MyApp.exe", {7, 3}},
        {"C:\\app\\resources", {7, 4}},
        {"C:\\app\\resources\\app.asar", {7, 5}},
        {"C:\\app\\resources\\app.asar.unpacked", {7, 6}},
        {"C:\\app\\resources\\app.asar.unpacked\\sub", {7, 7}},
        {"C:\\app\\resources\\app.asar.unpacked\\handover.exe", {7, 8}},
        {"C:\\app\\resources\\app.asar.unpacked.handover-old", {7, 9}},
        {"C:\\app\\resources\\app.asar.unpacked.handover-old\\sub", {7, 10}},
        {"C:\\data", {7, 20}},
        {"C:\\data\\1.2.0", {7, 21}},
        {"C:\\data\\1.2.0\\app.asar", {7, 22}},
        {"C:\\data\\1.2.0\\app.asar.unpacked", {7, 23}},
        {"C:\\data\\1.2.0\\file.txt", {7, 24}},
        {"C:\\data\\link-to-folder", {7, 23}},
        {"C:\\data\\handover.exe", {7, 25}},
        {"C:\\data\\work", {7, 26}},
        {"D:\\", {9, 1}},
        {"D:\\1.2.0\\app.asar.unpacked", {9, 2}},
    };
    // A path in identities that is not listed here counts as a folder, so an added file needs an
    // entry in both.
    std::set<std::string> files = {"C:\\app\\MyApp.exe", "C:\\app\\resources\\app.asar",
                                   "C:\\app\\resources\\app.asar.unpacked\\handover.exe", "C:\\data\\1.2.0\\app.asar",
                                   "C:\\data\\1.2.0\\file.txt", "C:\\data\\handover.exe"};
    std::set<std::string> links = {"C:\\data\\link-to-folder"};

    // The returned function points back to this tree, so the tree must outlive it. A path without
    // an entry gives no identity, as a file not yet created would.
    IdentityProbe probe() const {
        return [this](const std::string& path) -> std::optional<FileIdentity> {
            auto found = identities.find(path);
            if (found == identities.end()) return std::nullopt;
            return found->second;
        };
    }

    FolderLookup lookUp(const std::string& path) const {
        FolderLookup lookup;
        auto found = identities.find(path);
        if (found == identities.end()) return lookup;
        lookup.found = true;
        lookup.identity = found->second;
        // The link is a folder and a link at once, so its refusal has to come from isLink;
        // isDirectory alone would let it pass.
        lookup.isDirectory = files.count(path) == 0;
        lookup.isLink = links.count(path) != 0;
        return lookup;
    }
};

TEST(RefusalOfUnit, EachRefusalAndItsOrder) {
    struct Case {
        const char* newFolder;
        const char* oldFolder;
        const char* updater;
        const char* currentDirectory;
        const char* appPath;
        const char* refusal;  // null: the unit may be replaced
        const char* logFile = "C:\\temp\\updater-log.txt";
    } cases[] = {
        // The everyday update, with an old folder and without one.
        {"C:\\data\\1.2.0\\app.asar.unpacked", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe",
         "C:\\data", "C:\\app\\MyApp.exe", nullptr},
        {"C:\\data\\1.2.0\\app.asar.unpacked", "C:\\app\\resources\\missing.unpacked", "C:\\data\\handover.exe",
         "C:\\data", "C:\\app\\MyApp.exe", nullptr},
        {"D:\\1.2.0\\app.asar.unpacked", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe",
         "C:\\data", "C:\\app\\MyApp.exe", nullptr},
        // The new folder.
        {"C:\\data\\1.2.0\\missing", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New unpacked folder not found: "},
        {"C:\\data\\1.2.0\\file.txt", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New unpacked path is not a folder: "},
        {"C:\\data\\link-to-folder", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New unpacked path is a link: "},
        {"C:\\app\\resources\\app.asar.unpacked", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe",
         "C:\\data", "C:\\app\\MyApp.exe", "Error: New and old unpacked paths name the same folder: "},
        {"C:\\app\\resources\\app.asar.unpacked.handover-old", "C:\\app\\resources\\app.asar.unpacked",
         "C:\\data\\handover.exe", "C:\\data", "C:\\app\\MyApp.exe",
         "Error: New unpacked path is a work file of the update: "},
        {"C:\\app\\resources\\app.asar.unpacked.handover-old\\sub", "C:\\app\\resources\\app.asar.unpacked",
         "C:\\data\\handover.exe", "C:\\data", "C:\\app\\MyApp.exe",
         "Error: New unpacked path is a work file of the update: "},
        {"C:\\app\\resources\\app.asar.unpacked\\sub", "C:\\app\\resources\\app.asar.unpacked",
         "C:\\data\\handover.exe", "C:\\data", "C:\\app\\MyApp.exe",
         "Error: New unpacked path is inside the old unpacked folder: "},
        {"C:\\app\\resources", "C:\\app\\resources\\missing.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\data\\handover.exe", "Error: New unpacked path contains the old unpacked folder: "},
        {"C:\\", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New unpacked path contains the old unpacked folder: "},
        {"C:\\data\\1.2.0", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New unpacked path contains the new asar file: "},
        {"C:\\data", "C:\\app\\resources\\app.asar.unpacked", "C:\\app\\MyApp.exe", "C:\\app",
         "C:\\data\\handover.exe", "Error: New unpacked path contains the new asar file: "},
        {"C:\\data\\work", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\data\\work\\MyApp.exe", "Error: New unpacked path contains the application: "},
        {"C:\\data\\work", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\work\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New unpacked path contains the updater: "},
        {"C:\\data\\work", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data\\work",
         "C:\\app\\MyApp.exe", "Error: New unpacked path contains the current directory: "},
        {"C:\\data\\work", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New unpacked path contains the log file: ",
         "C:\\data\\work\\temp\\updater-log.txt"},
        // The old folder, once the new one passes.
        {"C:\\data\\1.2.0\\app.asar.unpacked", "C:\\data\\link-to-folder", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: New and old unpacked paths name the same folder: "},
        {"D:\\1.2.0\\app.asar.unpacked", "C:\\data\\link-to-folder", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: Old unpacked path is a link: "},
        {"D:\\1.2.0\\app.asar.unpacked", "C:\\data\\1.2.0\\file.txt", "C:\\data\\handover.exe", "C:\\data",
         "C:\\app\\MyApp.exe", "Error: Old unpacked path is not a folder: "},
        {"D:\\1.2.0\\app.asar.unpacked", "C:\\data\\1.2.0", "C:\\data\\handover.exe", "C:\\app",
         "C:\\app\\MyApp.exe", "Error: Old unpacked folder contains the new asar file: "},
        {"D:\\1.2.0\\app.asar.unpacked", "C:\\app", "C:\\data\\handover.exe", "C:\\data", "C:\\app\\MyApp.exe",
         "Error: Old unpacked folder contains the application: "},
        {"C:\\data\\1.2.0\\app.asar.unpacked", "C:\\app\\resources\\app.asar.unpacked",
         "C:\\app\\resources\\app.asar.unpacked\\handover.exe", "C:\\data", "C:\\app\\MyApp.exe",
         "Error: Old unpacked folder contains the updater: "},
        {"C:\\data\\1.2.0\\app.asar.unpacked", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe",
         "C:\\app\\resources\\app.asar.unpacked\\sub", "C:\\app\\MyApp.exe",
         "Error: Old unpacked folder contains the current directory: "},
        {"C:\\data\\1.2.0\\app.asar.unpacked", "C:\\app\\resources\\app.asar.unpacked", "C:\\data\\handover.exe",
         "C:\\data", "C:\\app\\MyApp.exe", "Error: Old unpacked folder contains the log file: ",
         "C:\\app\\resources\\app.asar.unpacked\\sub\\updater-log.txt"},
    };
    const FakeTree tree;
    for (const Case& c : cases) {
        const std::string oldFolder = c.oldFolder;
        UnitSpellings spellings;
        spellings.newFolder = {c.newFolder};
        // The parent is given apart because an old folder that does not exist has no identity.
        // With missing.unpacked, the new folder C:\app\resources can still be recognised here as
        // the one that contains it.
        spellings.oldArchiveFolder = {oldFolder.substr(0, oldFolder.rfind('\\'))};
        spellings.newArchive = {"C:\\data\\1.2.0\\app.asar"};
        const std::string appPath = c.appPath;
        spellings.application = {appPath, appPath.substr(0, appPath.rfind('\\'))};
        spellings.updater = {c.updater};
        spellings.currentDirectory = {c.currentDirectory};
        spellings.logFile = {c.logFile};
        // Of the work paths in the cases only app.asar.unpacked.handover-old has an entry, {7, 9}.
        // A new folder is refused when it is that folder and also when it lies below it, as its
        // sub does.
        spellings.workPaths = {{oldFolder + ".handover-old"}, {oldFolder + ".handover-new"}};
        const char* refusal =
            refusalOfUnit(tree.lookUp(c.newFolder), tree.lookUp(oldFolder), spellings, tree.probe());
        // EXPECT_STREQ takes two nulls as equal and a null against text as a failure, so this
        // covers the permitted cases too.
        EXPECT_STREQ(refusal, c.refusal) << c.newFolder << " / " << c.oldFolder;
        // The prefix before the first name is 7 characters long with its space, so Old at position
        // 7 means the message opens with the old folder. Messages about the new folder may mention
        // the old one later, in lower case, and must give false, as must a null refusal.
        EXPECT_EQ(refusalNamesOldFolder(refusal), c.refusal != nullptr && std::string(c.refusal).find("Old") == 7)
            << c.newFolder;
    }
}

// A spelling that reaches a folder through a link is followed by identity:
// the final path and the written path are both walked.
TEST(RefusalOfUnit, EverySpellingOfAPathIsWalked) {
    const FakeTree tree;
    UnitSpellings spellings;
    spellings.newFolder = {"C:\\data\\1.2.0\\app.asar.unpacked"};
    spellings.oldArchiveFolder = {"C:\\app\\resources"};
    spellings.newArchive = {"C:\\data\\1.2.0\\app.asar"};
    spellings.application = {"C:\\app\\MyApp.exe", "C:\\app"};
    spellings.currentDirectory = {"C:\\data"};
    // The first spelling has no entry at any level and leads nowhere. The second climbs from {7,
    // 8} to {7, 6}, the old folder itself. Stopping after the first would let that folder be
    // replaced with the updater inside it.
    spellings.updater = {"Q:\\elsewhere\\handover.exe", "C:\\app\\resources\\app.asar.unpacked\\handover.exe"};
    EXPECT_STREQ(refusalOfUnit(tree.lookUp(spellings.newFolder[0]),
                               tree.lookUp("C:\\app\\resources\\app.asar.unpacked"), spellings, tree.probe()),
                 "Error: Old unpacked folder contains the updater: ");
}

}  // namespace
}  // namespace handover
