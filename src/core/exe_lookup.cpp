#include "core/exe_lookup.h"

#include "core/paths.h"

namespace handover {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// The extension: from the last "." after the last separator (a drive colon
// counts as one); empty when there is none.
std::string_view extensionOf(std::string_view name) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return std::string_view();
    size_t separator = name.find_last_of("\\/:");
    if (separator != std::string_view::npos && separator > dot) return std::string_view();
    return name.substr(dot);
}

bool isExecutableExtension(std::string_view extension, const std::vector<std::string>& extensions) {
    if (extension.empty()) return false;
    const std::string wanted = lowered(extension);
    for (const std::string& candidate : extensions) {
        if (candidate == wanted) return true;
    }
    return false;
}

// The name itself when it has an extension and is a file, else the name with
// each executable extension appended, in order. Empty when none is a file.
std::optional<std::string> firstExisting(const std::string& name, const std::vector<std::string>& extensions,
                                         const FileProbe& probe) {
    if (!extensionOf(name).empty() && probe.isFile(name)) return name;
    for (const std::string& extension : extensions) {
        std::string candidate = name + extension;
        if (probe.isFile(candidate)) return candidate;
    }
    return std::nullopt;
}

ExecutableLookup found(std::string file) { return ExecutableLookup{LookupCause::found, std::move(file)}; }
ExecutableLookup failed(LookupCause cause) { return ExecutableLookup{cause, std::string()}; }

ExecutableLookup findWithDirectory(std::string_view name, const std::vector<std::string>& extensions,
                                   const FileProbe& probe) {
    const std::string_view extension = extensionOf(name);
    if (isExecutableExtension(extension, extensions)) return found(std::string(name));
    std::optional<std::string> file = firstExisting(std::string(name), extensions, probe);
    if (file) return found(std::move(*file));
    return failed(extension.empty() ? LookupCause::notFoundInPath : LookupCause::fileDoesNotExist);
}

}  // namespace

const char* causeText(LookupCause cause) {
    switch (cause) {
    case LookupCause::found:
        return "";
    case LookupCause::notFoundInPath:
        return "executable file not found in %PATH%";
    case LookupCause::fileDoesNotExist:
        return "file does not exist";
    case LookupCause::relativeToCurrentDirectory:
        return "cannot run executable found relative to current directory";
    }
    return "";
}

std::vector<std::string> executableExtensions(const std::optional<std::string>& pathExt) {
    if (!pathExt || pathExt->empty()) return {".com", ".exe", ".bat", ".cmd"};
    std::vector<std::string> extensions;
    std::string_view rest(*pathExt);
    for (;;) {
        size_t end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        if (!entry.empty()) extensions.push_back((entry.front() == '.' ? "" : ".") + lowered(entry));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return extensions;
}

std::vector<std::string> searchPathDirectories(std::string_view path) {
    std::vector<std::string> directories;
    std::string entry;
    bool quoted = false;
    for (char c : path) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            if (!entry.empty()) directories.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) directories.push_back(entry);
    return directories;
}

bool hasDirectoryPart(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

bool isAbsolutePath(std::string_view path) {
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) return true;
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

ExecutableLookup findExecutable(std::string_view name, const LookupEnvironment& environment,
                                const FileProbe& probe) {
    const std::vector<std::string> extensions = executableExtensions(environment.pathExt);
    if (hasDirectoryPart(name)) return findWithDirectory(name, extensions, probe);

    // The places to look, in order; the current directory's entry is ".",
    // which the probe resolves like any other relative path.
    std::vector<std::string> directories;
    if (!environment.noDefaultCurrentDirectory) directories.push_back(".");
    if (environment.path) {
        for (std::string& directory : searchPathDirectories(*environment.path)) directories.push_back(directory);
    }

    const std::string fileName(name);
    std::optional<std::string> relativeMatch;
    for (const std::string& directory : directories) {
        std::optional<std::string> file = firstExisting(joinPath(directory, fileName), extensions, probe);
        if (!file) continue;
        if (relativeMatch) {
            // A file found relative to the current directory is started only
            // when the search path itself leads to that very file next, by an
            // absolute path: a relative entry depends on the current directory
            // as much as the first match did.
            if (isAbsolutePath(*file) && probe.sameFile(*relativeMatch, *file)) return found(std::move(*file));
            return failed(LookupCause::relativeToCurrentDirectory);
        }
        if (isAbsolutePath(*file)) return found(std::move(*file));
        relativeMatch = std::move(file);
    }
    return failed(relativeMatch ? LookupCause::relativeToCurrentDirectory : LookupCause::notFoundInPath);
}

}  // namespace handover
