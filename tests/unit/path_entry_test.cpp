/*
 * These tests cover three text-only questions about a path: where its last element begins, whether
 * a resolved path still names the entry that was asked for, and whether a name holds wildcard
 * characters. They run on literal strings and touch no file, so the expected results do not depend
 * on the machine.
 */
#include "core/path_entry.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

TEST(SplitLastElement, CutsBeforeTheLastElementOfEveryForm) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {
        {"C:\\a\\b.asar", "C:\\a", "b.asar"},
        {"C:\\b.asar", "C:\\", "b.asar"},
        {"C:\\a\\b\\", "C:\\a", "b"},
        {"C:/a//b//", "C:/a", "b"},
        {"C:\\a\\\\b", "C:\\a", "b"},
        {"\\\\?\\C:\\a\\APP~~3B5.ASA", "\\\\?\\C:\\a", "APP~~3B5.ASA"},
        {"\\\\.\\C:\\a\\b", "\\\\.\\C:\\a", "b"},
        {"\\\\server\\share\\b", "\\\\server\\share\\", "b"},
        {"b.asar", "", "b.asar"},
        {"a\\b.asar", "a", "b.asar"},
        {"Q:b.asar", "Q:", "b.asar"},
        // No name of its own: a root, a bare drive, a dot element.
        {"C:\\", "C:\\", ""},
        {"\\\\?\\C:\\", "\\\\?\\C:\\", ""},
        {"\\\\server\\share", "\\\\server\\share", ""},
        {"Q:", "Q:", ""},
        {"C:\\a\\.", "C:\\a", ""},
        {"C:\\a\\..", "C:\\a", ""},
        {".", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const PathSplit split = splitLastElement(c.path);
        EXPECT_EQ(split.folder, c.folder) << c.path;
        EXPECT_EQ(split.name, c.name) << c.path;
    }
}

TEST(NamesItsOwnEntry, AnythingButTheFoldersFinalPathAndTheNameIsALink) {
    struct Case {
        const char* finalPath;
        const char* folderFinalPath;
        const char* name;
        bool itself;
    } cases[] = {
        {"\\\\?\\C:\\res\\app.asar", "\\\\?\\C:\\res", "app.asar", true},
        {"\\\\?\\C:\\app.asar", "\\\\?\\C:\\", "app.asar", true},
        // A link to another file, in the same folder or elsewhere.
        {"\\\\?\\C:\\res\\target.asar", "\\\\?\\C:\\res", "app.asar", false},
        {"\\\\?\\D:\\elsewhere\\app.asar", "\\\\?\\C:\\res", "app.asar", false},
        // A link whose target differs in case only, on a file system that
        // tells case apart.
        {"\\\\?\\Z:\\res\\App.asar", "\\\\?\\Z:\\res", "app.asar", false},
        // The system could not tell.
        {"", "\\\\?\\C:\\res", "app.asar", false},
        {"\\\\?\\C:\\res\\app.asar", "", "app.asar", false},
        {"\\\\?\\C:\\res\\", "\\\\?\\C:\\res", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(namesItsOwnEntry(c.finalPath, c.folderFinalPath, c.name), c.itself) << c.finalPath;
    }
}

TEST(HasWildcard, TheCharactersADirectorySearchExpands) {
    // Besides * and ?, Windows file systems also treat <, > and the double quote as wildcards in a
    // search, so a name holding one could match other entries.
    for (const char* name : {"*", "a?b", "a<", ">", "\"x\""}) EXPECT_TRUE(hasWildcard(name)) << name;
    for (const char* name : {"app.asar", "APP~~3B5.ASA", "a b", ""}) EXPECT_FALSE(hasWildcard(name)) << name;
}

}  // namespace
}  // namespace handover
