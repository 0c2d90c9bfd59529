// The executable lookup over a fake file system whose current directory is
// C:\cwd: a name with a directory part is taken as it is only with an
// executable extension and is otherwise found only as an existing file; a
// bare name is found only as an existing file by an absolute path; "not
// found" means no candidate exists; the extensions and the search path's
// directories are in the forms the header gives. Input: the name, the search
// path, the extensions, a flags byte (1: no search path, 2: no extensions,
// 4: NoDefaultCurrentDirectoryInExePath), then the files, one a line,
// separated by NUL bytes.
#include <set>

#include "core/exe_lookup.h"
#include "core/paths.h"
#include "fuzz_support.h"

namespace {

using namespace handover;
using fuzz::shown;
using fuzz::isLetter;
using fuzz::upper;

// The path the fake system opens for `path`: relative paths against C:\cwd,
// a drive-relative one on another drive against that drive's root; case
// folded.
std::string resolved(std::string_view path) {
    std::string absolute;
    if (isAbsolutePath(path)) {
        absolute = std::string(path);
    } else if (!path.empty() && (path[0] == '\\' || path[0] == '/')) {
        absolute = "C:" + std::string(path);
    } else if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
        absolute = upper(path[0]) == 'C' ? childPath("C:\\cwd", path.substr(2))
                                         : std::string(1, path[0]) + ":\\" + std::string(path.substr(2));
    } else {
        absolute = childPath("C:\\cwd", path);
    }
    std::string out = cleanPath(absolute);
    for (char& c : out) c = upper(c);
    return out;
}

class FakeFiles final : public FileProbe {
public:
    explicit FakeFiles(std::string_view lines) {
        std::size_t start = 0;
        for (std::size_t i = 0; i <= lines.size(); ++i) {
            if (i < lines.size() && lines[i] != '\n') continue;
            if (i > start) files_.insert(resolved(lines.substr(start, i - start)));
            start = i + 1;
        }
    }
    bool isFile(const std::string& path) const override { return files_.count(resolved(path)) != 0; }
    bool sameFile(const std::string& first, const std::string& second) const override {
        return isFile(first) && resolved(first) == resolved(second);
    }

private:
    std::set<std::string> files_;
};

// The text from the last "." after the last separator or drive colon.
std::string_view extensionOf(std::string_view name) {
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    const std::size_t separator = name.find_last_of("\\/:");
    if (separator != std::string_view::npos && separator > dot) return {};
    return name.substr(dot);
}

bool isIn(std::string_view extension, const std::vector<std::string>& extensions) {
    std::string lowered(extension);
    for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    for (const std::string& candidate : extensions) {
        if (!extension.empty() && candidate == lowered) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> parts = fuzz::fields(data, size, 5);
    const std::string& name = parts[0];
    const unsigned flags = parts[3].empty() ? 0 : static_cast<unsigned char>(parts[3][0]);
    LookupEnvironment environment;
    if (!(flags & 1)) environment.path = parts[1];
    if (!(flags & 2)) environment.pathExt = parts[2];
    environment.noDefaultCurrentDirectory = (flags & 4) != 0;
    const FakeFiles files(parts[4]);

    const ExecutableLookup lookup = findExecutable(name, environment, files);
    const std::string context = "name " + shown(name) + "\nPATH " + shown(parts[1]) + "\nPATHEXT " + shown(parts[2]) +
                                "\nflags " + std::to_string(flags) + "\nfiles " + shown(parts[4]) + "\nfound " +
                                shown(lookup.file) + " (" + causeText(lookup.cause) + ")";

    const std::vector<std::string> extensions = executableExtensions(environment.pathExt);
    for (const std::string& extension : extensions) {
        FUZZ_EXPECT(!extension.empty() && extension[0] == '.' && extension.find(';') == std::string::npos, context);
        for (char c : extension) FUZZ_EXPECT(!(c >= 'A' && c <= 'Z'), context + "\nextension " + shown(extension));
    }
    if (!environment.pathExt || environment.pathExt->empty()) FUZZ_EXPECT(extensions.size() == 4, context);
    for (const std::string& directory : searchPathDirectories(parts[1])) {
        FUZZ_EXPECT(!directory.empty() && directory.find('"') == std::string::npos, context);
    }
    const std::vector<std::string> directories =
        environment.path ? searchPathDirectories(*environment.path) : std::vector<std::string>();

    const bool withDirectory = hasDirectoryPart(name);
    FUZZ_EXPECT(withDirectory == (name.find_first_of("\\/:") != std::string::npos), context);
    const bool executable = isIn(extensionOf(name), extensions);

    if (lookup.cause == LookupCause::found) {
        FUZZ_EXPECT(!lookup.file.empty(), context);
        if (withDirectory) {
            FUZZ_EXPECT(lookup.file.compare(0, name.size(), name) == 0, context);
            FUZZ_EXPECT(executable ? lookup.file == name : files.isFile(lookup.file), context);
        } else {
            FUZZ_EXPECT(isAbsolutePath(lookup.file) && files.isFile(lookup.file), context);
        }
        return 0;
    }
    FUZZ_EXPECT(lookup.file.empty(), context);
    FUZZ_EXPECT(!(withDirectory && executable), context);
    if (lookup.cause == LookupCause::fileDoesNotExist) {
        FUZZ_EXPECT(withDirectory && !extensionOf(name).empty(), context);
    }
    if (lookup.cause == LookupCause::relativeToCurrentDirectory) FUZZ_EXPECT(!withDirectory, context);

    // "Not found": no candidate is a file.
    if (lookup.cause == LookupCause::notFoundInPath || lookup.cause == LookupCause::fileDoesNotExist) {
        std::vector<std::string> places;
        if (withDirectory) {
            places.push_back(name);
        } else {
            if (!environment.noDefaultCurrentDirectory) places.push_back(joinPath(".", name));
            for (const std::string& directory : directories) places.push_back(joinPath(directory, name));
        }
        for (const std::string& place : places) {
            if (!extensionOf(place).empty()) FUZZ_EXPECT(!files.isFile(place), context + "\nexists " + shown(place));
            for (const std::string& extension : extensions) {
                FUZZ_EXPECT(!files.isFile(place + extension), context + "\nexists " + shown(place + extension));
            }
        }
    }
    return 0;
}
