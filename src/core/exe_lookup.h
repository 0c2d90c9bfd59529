// Finding the file to start for a program name, the way a Windows shell finds
// it: the executable extensions, the current directory and the search path.
// Pure: the environment and the file system come in as arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handover {

// What the lookup reads from the environment.
struct LookupEnvironment {
    std::optional<std::string> path;     // PATH; unset when absent
    std::optional<std::string> pathExt;  // PATHEXT; unset when absent
    // NoDefaultCurrentDirectoryInExePath is defined, with any value or none.
    bool noDefaultCurrentDirectory = false;
};

enum class LookupCause {
    found,
    notFoundInPath,              // "executable file not found in %PATH%"
    fileDoesNotExist,            // "file does not exist"
    relativeToCurrentDirectory,  // "cannot run executable found relative to current directory"
};

struct ExecutableLookup {
    LookupCause cause = LookupCause::found;
    std::string file;  // the file to start, when found
};

const char* causeText(LookupCause cause);

// The executable extensions: PATHEXT lower-cased, split at ";", empty entries
// dropped, each with a leading "."; ".com .exe .bat .cmd" when PATHEXT is
// unset or empty.
std::vector<std::string> executableExtensions(const std::optional<std::string>& pathExt);

// The directories of a search path, in order: split at ";" outside double
// quotes, the quotes removed, empty entries dropped.
std::vector<std::string> searchPathDirectories(std::string_view path);

// A name with a drive or a directory part ("C:\x\app", "bin\app", "C:app") as
// against a bare file name ("app").
bool hasDirectoryPart(std::string_view name);

// Absolute: "C:\..." or "C:/...", or a UNC or device path ("\\server\share").
bool isAbsolutePath(std::string_view path);

// The file system as the lookup sees it. Relative paths are resolved by the
// probe against the current directory at the moment of the call.
class FileProbe {
public:
    // The path names an existing file (links followed); a directory does not count.
    virtual bool isFile(const std::string& path) const = 0;
    // The two paths name the same existing file.
    virtual bool sameFile(const std::string& first, const std::string& second) const = 0;

protected:
    ~FileProbe() = default;
};

// The file to start for `name`, or why there is none.
//  - A name with a directory part whose extension (the text from the last "."
//    after the last separator) is an executable one is taken unchanged,
//    untested. With another extension: the name itself when it is a file, else
//    the name with each executable extension appended, else "file does not
//    exist". With no extension: only the name with each executable extension
//    appended, else "executable file not found in %PATH%".
//  - A bare name is looked for in the current directory (unless
//    NoDefaultCurrentDirectoryInExePath is defined) and then in each directory
//    of the search path. A match found relative to the current directory (there
//    or through a relative search-path entry) is refused unless the next match
//    in the search path is the same file by an absolute path, which is then
//    taken. So a bare name is found only as an absolute path.
ExecutableLookup findExecutable(std::string_view name, const LookupEnvironment& environment,
                                const FileProbe& probe);

}  // namespace handover
