/*
 * Checks path walking, containment and volume-root detection with tables of cases, one loop per
 * test. The first test compares plain strings; the other two look paths up in an in-memory map
 * through a probe callback, so no real disk is touched. There a directory is recognised by its
 * pair of numbers, whatever path led to it.
 */
#include "core/containment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace handover {
namespace {

// The chain runs from the path itself to its root. A trailing separator is dropped, except on a
// root, which must keep or gain one: \\server\share\dir ends at \\server\share\. Slash direction
// and letter case stay as given.
TEST(SelfAndAncestors, WalksUpToTheRootOfEveryForm) {
    using Chain = std::vector<std::string>;
    struct Case {
        const char* path;
        Chain chain;
    } cases[] = {
        {"C:\\a\\b.asar", {"C:\\a\\b.asar", "C:\\a", "C:\\"}},
        {"C:\\a\\b\\", {"C:\\a\\b", "C:\\a", "C:\\"}},
        {"C:\\", {"C:\\"}},
        {"c:/x/y", {"c:/x/y", "c:/x", "c:/"}},
        {"\\\\?\\C:\\a\\b", {"\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", "\\\\?\\C:\\"}},
        {"\\\\?\\C:\\", {"\\\\?\\C:\\"}},
        {"\\\\?\\UNC\\server\\share\\dir\\f",
         {"\\\\?\\UNC\\server\\share\\dir\\f", "\\\\?\\UNC\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\"}},
        {"\\\\server\\share\\dir", {"\\\\server\\share\\dir", "\\\\server\\share\\"}},
        {"\\\\server\\share\\", {"\\\\server\\share\\"}},
        {"\\\\?\\Volume{1234}\\dir", {"\\\\?\\Volume{1234}\\dir", "\\\\?\\Volume{1234}\\"}},
        {"C:\\a\\\\b", {"C:\\a\\\\b", "C:\\a", "C:\\"}},
        // Not absolute: nothing to walk.
        {"a\\b", {}},
        {"C:a", {}},
        {"\\a", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(selfAndAncestors(c.path), c.chain) << c.path;
}

// A file system of a few paths with identities; every other path is missing.
struct FakeVolume {
    std::map<std::string, FileIdentity> identities;
    std::vector<std::string> probed;

    // The callback holds a pointer to this object, so the volume must outlive it. Lookup is by
    // exact string: "\\?\C:\" is found, while "C:\" counts as missing.
    IdentityProbe probe() {
        return [this](const std::string& path) -> std::optional<FileIdentity> {
            probed.push_back(path);
            auto found = identities.find(path);
            if (found == identities.end()) return std::nullopt;
            return found->second;
        };
    }
};

constexpr FileIdentity root{7, 5};
constexpr FileIdentity apps{7, 100};
constexpr FileIdentity resources{7, 101};
constexpr FileIdentity archive{7, 102};
constexpr FileIdentity downloads{7, 200};
// Shares its second number with root and differs only in the first, so both numbers are needed to
// tell the two apart.
constexpr FileIdentity otherVolumeRoot{9, 5};

FakeVolume sampleVolume() {
    FakeVolume volume;
    volume.identities = {
        {"\\\\?\\C:\\", root},
        {"\\\\?\\C:\\Apps", apps},
        {"\\\\?\\C:\\Apps\\res", resources},
        {"\\\\?\\C:\\Apps\\res\\app.asar", archive},
        {"\\\\?\\C:\\Down", downloads},
        {"\\\\?\\D:\\", otherVolumeRoot},
    };
    return volume;
}

// new.asar is not in the volume, so a missing path must not stop the walk: its parent res then
// gives {7, 101}, which matches resources. On D: only the root exists, and its {9, 5} matches
// nothing.
TEST(ContainsAny, ComparesIdentitiesFromEachPathUp) {
    struct Case {
        const char* name;
        FileIdentity container;
        std::vector<std::string> paths;
        bool contains;
    } cases[] = {
        {"the parent folder", resources, {"\\\\?\\C:\\Apps\\res\\new.asar"}, true},
        {"a folder further up", apps, {"\\\\?\\C:\\Apps\\res\\new.asar"}, true},
        {"a directory contains itself", resources, {"\\\\?\\C:\\Apps\\res"}, true},
        {"a file is its own container", archive, {"\\\\?\\C:\\Apps\\res\\app.asar"}, true},
        {"a sibling does not", resources, {"\\\\?\\C:\\Down\\new.asar"}, false},
        {"below does not contain above", resources, {"\\\\?\\C:\\Apps"}, false},
        {"the second spelling counts", resources, {"\\\\?\\C:\\Down\\new.asar", "\\\\?\\C:\\Apps\\res\\x"}, true},
        {"another volume", resources, {"\\\\?\\D:\\Apps\\res\\new.asar"}, false},
        {"a relative path tells nothing", resources, {"res\\new.asar"}, false},
        {"no paths", resources, {}, false},
    };
    for (const Case& c : cases) {
        FakeVolume volume = sampleVolume();
        EXPECT_EQ(containsAny(c.container, c.paths, volume.probe()), c.contains) << c.name;
    }
}

// For the mapped drive, the final path's root gives {7, 5}, not {7, 200}, so the match has to come
// from the volume path. In the first row "C:\" is missing from the map, so there the final path's
// root decides.
TEST(IsVolumeRoot, TheFinalPathsRootOrTheVolumePathIsTheDirectory) {
    struct Case {
        const char* name;
        FileIdentity directory;
        const char* finalPath;
        const char* volumePath;
        bool isRoot;
    } cases[] = {
        {"a drive's root", root, "\\\\?\\C:\\", "C:\\", true},
        {"a folder on it", resources, "\\\\?\\C:\\Apps\\res", "C:\\", false},
        // A drive letter mapped onto a folder: the final path goes through the
        // folder, the volume path is the drive's own root.
        {"a mapped drive's root", downloads, "\\\\?\\C:\\Down", "\\\\?\\C:\\Down", true},
        {"no final path: the volume path decides", root, "", "\\\\?\\C:\\", true},
        {"no final path, no volume path", root, "", "", false},
        {"the volume path names another directory", resources, "", "\\\\?\\C:\\", false},
    };
    for (const Case& c : cases) {
        FakeVolume volume = sampleVolume();
        EXPECT_EQ(isVolumeRoot(c.directory, c.finalPath, c.volumePath, volume.probe()), c.isRoot) << c.name;
    }
}

}  // namespace
}  // namespace handover
