#include "core/exe_lookup.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace handover {
namespace {

// A file system of listed files; "same file" pairs stand for one file reached
// by two names (a relative and an absolute one, say).
class FakeProbe final : public FileProbe {
public:
    FakeProbe(std::set<std::string> files, std::set<std::pair<std::string, std::string>> aliases)
        : files_(std::move(files)), aliases_(std::move(aliases)) {}

    bool isFile(const std::string& path) const override {
        probed.push_back(path);
        return files_.count(path) != 0;
    }
    bool sameFile(const std::string& first, const std::string& second) const override {
        if (!files_.count(first) || !files_.count(second)) return false;
        return first == second || aliases_.count({first, second}) || aliases_.count({second, first});
    }

    mutable std::vector<std::string> probed;

private:
    std::set<std::string> files_;
    std::set<std::pair<std::string, std::string>> aliases_;
};

constexpr LookupCause found = LookupCause::found;
constexpr LookupCause notFound = LookupCause::notFoundInPath;
constexpr LookupCause noFile = LookupCause::fileDoesNotExist;
constexpr LookupCause relative = LookupCause::relativeToCurrentDirectory;

struct Case {
    const char* name;
    std::set<std::string> files;
    LookupCause cause;
    const char* file;  // the file found, when found
    std::optional<std::string> path = std::nullopt;
    std::optional<std::string> pathExt = std::nullopt;
    bool noDefaultCurrentDirectory = false;
    std::set<std::pair<std::string, std::string>> aliases = {};
};

TEST(FindExecutable, Cases) {
    const Case cases[] = {
        // An executable extension, with a directory part: taken as it is.
        {"C:\\App\\app.exe", {}, found, "C:\\App\\app.exe"},
        {"C:\\App\\app.EXE", {}, found, "C:\\App\\app.EXE"},
        {"bin\\app.exe", {}, found, "bin\\app.exe"},
        {"C:/App/app.cmd", {}, found, "C:/App/app.cmd"},
        // An extension that is not in the list counts as another extension.
        {"C:\\App\\app.cmd", {}, noFile, "", std::nullopt, ".exe"},
        // No extension: only the names with an extension appended, in the
        // list's order; the bare path itself never counts.
        {"C:\\App\\app", {"C:\\App\\app.bat", "C:\\App\\app.exe"}, found, "C:\\App\\app.exe"},
        {"C:\\App\\app", {"C:\\App\\app"}, notFound, ""},
        {"C:\\App\\app", {}, notFound, ""},
        {"C:\\App\\app", {"C:\\App\\app.exe", "C:\\App\\app.bat"}, found, "C:\\App\\app.bat", std::nullopt,
         ".BAT;.Exe"},
        // A dot in a directory name is no extension.
        {"C:\\v1.2\\app", {"C:\\v1.2\\app"}, notFound, ""},
        {"C:\\v1.2\\app", {"C:\\v1.2\\app.exe"}, found, "C:\\v1.2\\app.exe"},
        // Another extension: the path itself first, then with each extension.
        {"C:\\App\\app.bin", {"C:\\App\\app.bin", "C:\\App\\app.bin.exe"}, found, "C:\\App\\app.bin"},
        {"C:\\App\\app.bin", {"C:\\App\\app.bin.exe"}, found, "C:\\App\\app.bin.exe"},
        {"C:\\App\\app.bin", {}, noFile, ""},
        {"C:\\App\\app.", {"C:\\App\\app..com"}, found, "C:\\App\\app..com"},
        // Relative and drive-relative names are probed as they are: the probe
        // resolves them against the current directory.
        {"bin\\app", {"bin\\app.exe"}, found, "bin\\app.exe"},
        {"C:app", {"C:app.exe"}, found, "C:app.exe"},
        {"..\\app", {}, notFound, ""},
        // A bare name: the search path, directory by directory, each with
        // every extension before the next directory.
        {"app", {"C:\\tools\\app.exe"}, found, "C:\\tools\\app.exe", "C:\\bin;C:\\tools"},
        {"app", {"C:\\bin\\app.cmd", "C:\\tools\\app.exe"}, found, "C:\\bin\\app.cmd", "C:\\bin;C:\\tools"},
        {"app", {"C:\\bin\\app.exe"}, found, "C:\\bin\\app.exe", "C:\\bin\\"},
        {"app.exe", {"C:\\bin\\app.exe"}, found, "C:\\bin\\app.exe", "C:\\bin"},
        {"app.bin", {"C:\\bin\\app.bin"}, found, "C:\\bin\\app.bin", "C:\\bin"},
        {"app", {"\\\\srv\\share\\bin\\app.exe"}, found, "\\\\srv\\share\\bin\\app.exe", "\\\\srv\\share\\bin"},
        {"app", {"C:\\my;bin\\app.exe"}, found, "C:\\my;bin\\app.exe", "C:\\x;\"C:\\my;bin\""},
        // Nothing anywhere: a bare name is always "not found in %PATH%".
        {"app", {}, notFound, "", "C:\\bin"},
        {"app.exe", {}, notFound, "", "C:\\bin"},
        {"app", {}, notFound, ""},
        // A match in the current directory is refused...
        {"app", {"app.exe"}, relative, "", "C:\\bin"},
        {"app", {"app.exe", "C:\\bin\\app.exe"}, relative, "", "C:\\bin"},
        // ...unless the search path's next match is that same file.
        {"app", {"app.exe", "C:\\bin\\app.exe"}, found, "C:\\bin\\app.exe", "C:\\bin", std::nullopt, false,
         {{"app.exe", "C:\\bin\\app.exe"}}},
        {"app", {"app.exe", "C:\\bin\\app.exe", "C:\\tools\\app.exe"}, relative, "", "C:\\bin;C:\\tools", std::nullopt,
         false, {{"app.exe", "C:\\tools\\app.exe"}}},
        // The current directory is skipped when the variable is defined.
        {"app", {"app.exe"}, notFound, "", "C:\\bin", std::nullopt, true},
        {"app", {"app.exe", "C:\\bin\\app.exe"}, found, "C:\\bin\\app.exe", "C:\\bin", std::nullopt, true},
        // Empty search-path entries are skipped, not read as the current directory.
        {"app", {"app.exe"}, notFound, "", ";C:\\bin;;", std::nullopt, true},
        // A relative search-path entry is refused like the current directory.
        {"app", {"bin\\app.exe"}, relative, "", "bin;C:\\bin", std::nullopt, true},
        {"app", {"bin\\app.exe", "C:\\bin\\app.exe"}, found, "C:\\bin\\app.exe", "bin;C:\\bin", std::nullopt, true,
         {{"bin\\app.exe", "C:\\bin\\app.exe"}}},
        {"app", {"\\bin\\app.exe"}, relative, "", "\\bin", std::nullopt, true},
        // The next match by a relative entry is no better than the first.
        {"app", {"app.exe"}, relative, "", "."},
        {"app", {"bin\\app.exe"}, relative, "", "bin;.\\bin", std::nullopt, true},
        // A bare drive entry is drive C's current directory, not its root: a
        // relative entry like the others.
        {"app", {"C:app.exe", "C:\\app.exe"}, relative, "", "C:", std::nullopt, true},
        {"app", {"C:app.exe", "D:\\bin\\app.exe"}, found, "D:\\bin\\app.exe", "C:;D:\\bin", std::nullopt, true,
         {{"C:app.exe", "D:\\bin\\app.exe"}}},
        {"app", {"C:\\app.exe"}, found, "C:\\app.exe", "C:\\", std::nullopt, true},
    };
    for (const Case& c : cases) {
        LookupEnvironment environment;
        environment.path = c.path;
        environment.pathExt = c.pathExt;
        environment.noDefaultCurrentDirectory = c.noDefaultCurrentDirectory;
        FakeProbe probe(c.files, c.aliases);
        ExecutableLookup lookup = findExecutable(c.name, environment, probe);
        SCOPED_TRACE(std::string(c.name) + " PATH=" + c.path.value_or("(unset)"));
        EXPECT_EQ(lookup.cause, c.cause);
        EXPECT_EQ(lookup.file, c.file);
    }
}

TEST(FindExecutable, AnExecutablePathIsNotProbed) {
    FakeProbe probe({}, {});
    EXPECT_EQ(findExecutable("C:\\Program Files\\App\\App.exe", LookupEnvironment(), probe).cause, found);
    EXPECT_TRUE(probe.probed.empty());
}

TEST(FindExecutable, ProbesInOrder) {
    FakeProbe probe({}, {});
    LookupEnvironment environment;
    environment.path = "C:\\bin";
    environment.pathExt = ".exe;.cmd";
    findExecutable("app", environment, probe);
    EXPECT_EQ(probe.probed, (std::vector<std::string>{"app.exe", "app.cmd", "C:\\bin\\app.exe", "C:\\bin\\app.cmd"}));

    probe.probed.clear();
    findExecutable("C:\\a\\app.bin", environment, probe);
    EXPECT_EQ(probe.probed, (std::vector<std::string>{"C:\\a\\app.bin", "C:\\a\\app.bin.exe", "C:\\a\\app.bin.cmd"}));
}

TEST(ExecutableExtensions, FromPathExt) {
    struct Row {
        std::optional<std::string> pathExt;
        std::vector<std::string> extensions;
    } rows[] = {
        {std::nullopt, {".com", ".exe", ".bat", ".cmd"}},
        {"", {".com", ".exe", ".bat", ".cmd"}},
        {".COM;.EXE;.BAT;.CMD;.VBS;.JS", {".com", ".exe", ".bat", ".cmd", ".vbs", ".js"}},
        {"exe;;.Bat;", {".exe", ".bat"}},
        {";", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(executableExtensions(row.pathExt), row.extensions) << row.pathExt.value_or("(unset)");
}

TEST(SearchPathDirectories, SplitsOutsideQuotes) {
    struct Row {
        const char* path;
        std::vector<std::string> directories;
    } rows[] = {
        {"", {}},
        {"C:\\bin", {"C:\\bin"}},
        {"C:\\bin;;C:\\tools;", {"C:\\bin", "C:\\tools"}},
        {"\"C:\\a;b\";C:\\c", {"C:\\a;b", "C:\\c"}},
        {"C:\\Program Files\\x", {"C:\\Program Files\\x"}},
        {"\"\";x", {"x"}},
    };
    for (const Row& row : rows) EXPECT_EQ(searchPathDirectories(row.path), row.directories) << row.path;
}

TEST(CauseText, TheThreeCauses) {
    EXPECT_STREQ(causeText(LookupCause::notFoundInPath), "executable file not found in %PATH%");
    EXPECT_STREQ(causeText(LookupCause::fileDoesNotExist), "file does not exist");
    EXPECT_STREQ(causeText(LookupCause::relativeToCurrentDirectory),
                 "cannot run executable found relative to current directory");
}

}  // namespace
}  // namespace handover
