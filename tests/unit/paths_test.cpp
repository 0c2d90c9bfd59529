#include "core/paths.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

TEST(TrimTempDirectory, DropsOneTrailingBackslashButNotADriveRoot) {
    struct Case {
        const char* reported;
        const char* trimmed;
    } cases[] = {
        {"C:\\Users\\me\\AppData\\Local\\Temp\\", "C:\\Users\\me\\AppData\\Local\\Temp"},
        {"C:\\Temp", "C:\\Temp"},
        {"C:\\Temp\\\\", "C:\\Temp\\"},
        {"C:\\", "C:\\"},
        {"r:\\", "r:\\"},
        {"1:\\", "1:"},
        {"\\", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trimTempDirectory(c.reported), c.trimmed) << c.reported;
}

// Only a letter and a colon standing alone count as a bare drive. Q:sub, 1: and \\?\C: therefore
// get a backslash, and an empty directory gives the name alone, without a leading separator that
// would root it.
TEST(ChildPath, OneBackslashUnlessTheDirectoryEndsInOneOrIsABareDrive) {
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    } cases[] = {
        {"C:\\dir", "x", "C:\\dir\\x"},
        {"C:\\", "x", "C:\\x"},
        {"C:/dir/", "x", "C:/dir/x"},
        // a bare drive: its current directory, not its root
        {"Q:", "x", "Q:x"},
        {"q:", "*", "q:*"},
        {"Q:sub", "x", "Q:sub\\x"},
        {"\\\\server\\share", "x", "\\\\server\\share\\x"},
        {"\\\\?\\C:", "x", "\\\\?\\C:\\x"},
        {"1:", "x", "1:\\x"},
        {"dir", "x", "dir\\x"},
        {"", "x", "x"},
        // nothing is cleaned
        {"a\\.\\..", "x", "a\\.\\..\\x"},
    };
    for (const Case& c : cases) EXPECT_EQ(childPath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
}

// Cleaning works on the joined text. In C:/Users/me/./Temp/../Tmp the dot vanishes, the two dots
// take Temp away and the slashes turn into backslashes, which leaves C:\Users\me\Tmp before the
// file name.
TEST(JoinPath, OneBackslashThenCleaned) {
    struct Case {
        const char* directory;
        const char* joined;
    } cases[] = {
        {"C:\\Temp", "C:\\Temp\\updater-log.txt"},
        {"C:\\", "C:\\updater-log.txt"},
        {"C:\\Temp\\", "C:\\Temp\\updater-log.txt"},
        {"", "updater-log.txt"},
        {"C:/Users/me/./Temp/../Tmp", "C:\\Users\\me\\Tmp\\updater-log.txt"},
        {"\\\\server\\share\\tmp", "\\\\server\\share\\tmp\\updater-log.txt"},
        {"relative\\dir", "relative\\dir\\updater-log.txt"},
        {"..\\up", "..\\up\\updater-log.txt"},
        {"Q:", "Q:updater-log.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath(c.directory, "updater-log.txt"), c.joined) << c.directory;
}

// The join names the same path whether or not the directory was cleaned
// first; the expected join is the one of the uncleaned directory.
TEST(JoinPath, DoesNotDependOnCleaningTheDirectoryFirst) {
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    } cases[] = {
        {"//z", "x", "\\\\z\\x"},
        {"//z", "./x", "\\\\z\\.\\x"},
        {"//z/", "s/../t", "\\\\z\\s\\t"},
        {"//", "x", "\\\\x"},
        {"C:.", "x", "C:x"},
        {"C:\\a\\..", "..\\x", "C:\\x"},
        {"a\\..", "C:x", ".\\C:x"},
        {"\\\\z\\s\\.", "x", "\\\\z\\s\\x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joinPath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
        // The same expectation, now with the directory cleaned beforehand.
        EXPECT_EQ(joinPath(cleanPath(c.directory), c.name), c.joined) << c.directory << " + " << c.name;
    }
}

// Two dots cancel the element before them. Surplus ones stay in a relative path, so a\..\..\b
// becomes ..\b, but vanish at a root, so C:\..\..\x becomes C:\x. A path that cancels out
// entirely, or an empty one, becomes a single dot.
TEST(CleanPath, ResolvesLexically) {
    struct Case {
        const char* path;
        const char* clean;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"a/b", "a\\b"},
        {"a\\\\b\\", "a\\b"},
        {"a\\.\\b\\..\\c", "a\\c"},
        {"a\\..", "."},
        {"..\\..\\a", "..\\..\\a"},
        {"a\\..\\..\\b", "..\\b"},
        {"C:\\..\\..\\x", "C:\\x"},
        {"\\..\\x", "\\x"},
        {"C:\\", "C:\\"},
        {"C:/", "C:\\"},
        {"C:\\a\\b\\..\\..\\..", "C:\\"},
        {"C:a\\..\\b", "C:b"},
        {"//host/share/x/../y", "\\\\host\\share\\y"},
        {"\\\\host\\share\\..\\..", "\\\\host\\share\\"},
        {"//host//share", "\\\\host\\share"},
        // the server and the share are taken as they read, dots included
        {"\\\\host\\.\\x", "\\\\host\\.\\x"},
        {"//host/../x", "\\\\host\\..\\x"},
        // a server without its share stays a UNC path
        {"//z", "\\\\z"},
        {"//z//", "\\\\z"},
        {"//", "\\\\"},
        // a third separator makes it a rooted path
        {"///z/s", "\\z\\s"},
        // a relative element that reads as a drive stays relative
        {"./C:x", ".\\C:x"},
        {"a\\..\\C:", ".\\C:"},
        {".\\z:\\y", ".\\z:\\y"},
        {"..\\C:x", "..\\C:x"},
        {"\\C:x", "\\C:x"},
        {"./ab:c", "ab:c"},
        {"./1:x", "1:x"},
        {"C:x", "C:x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
        // A clean path must survive a second cleaning unchanged. This catches a result such as
        // .\C:x losing its dot on the next pass and turning into a path on drive C.
        EXPECT_EQ(cleanPath(c.clean), c.clean) << "cleaned again: " << c.clean;
    }
}

TEST(EndsInDotElement, OnlyADotAfterASeparatorOrAlone) {
    struct Case {
        const char* path;
        bool dotElement;
    } cases[] = {
        {".", true},       {"C:\\dir\\.", true}, {"dir/.", true},         {"\\.", true},
        {"..", false},     {"dir\\..", false},  {"app.", false},          {"C:\\dir\\app.asar", false},
        {"C:.", false},    {"", false},          {"dir\\.\\", false},
    };
    for (const Case& c : cases) EXPECT_EQ(endsInDotElement(c.path), c.dotElement) << c.path;
}

TEST(WithoutTrailingSeparators, DropsThemButNotARootsOwn) {
    struct Case {
        const char* path;
        const char* trimmed;
    } cases[] = {
        {"C:\\app\\app.asar\\", "C:\\app\\app.asar"},
        {"C:\\app\\app.asar\\/\\", "C:\\app\\app.asar"},
        {"app.asar/", "app.asar"},
        {"C:\\app\\app.asar", "C:\\app\\app.asar"},
        {"C:\\", "C:\\"},
        {"C:\\\\", "C:\\"},
        {"\\\\server\\share\\", "\\\\server\\share\\"},
        {"\\\\?\\C:\\", "\\\\?\\C:\\"},
        {"\\\\?\\C:\\app.asar\\", "\\\\?\\C:\\app.asar"},
        {"\\", "\\"},
        {"Q:", "Q:"},
        {"dir\\.\\", "dir\\."},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(withoutTrailingSeparators(c.path), c.trimmed) << c.path;
    // The suffix has to follow the trimmed path. Appended after a backslash, it would name a file
    // inside app.asar rather than one beside it.
    EXPECT_EQ(workFilePath("C:\\app\\app.asar\\\\", ".handover-old"), "C:\\app\\app.asar.handover-old");
}

}  // namespace
}  // namespace handover
