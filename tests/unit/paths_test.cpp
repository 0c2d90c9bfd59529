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
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath(c.directory, "updater-log.txt"), c.joined) << c.directory;
}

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
    };
    for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
}

}  // namespace
}  // namespace handover
