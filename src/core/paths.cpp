#include "core/paths.h"

#include <algorithm>
#include <vector>

#include "core/containment.h"

namespace handover {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':' && isLetter(path[0]); }

// Two separators and then no third: a UNC path ("\\server\share"), or the
// start of one.
bool isUnc(std::string_view path) {
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]) &&
           (path.size() == 2 || !isSeparator(path[2]));
}

std::size_t skipSeparators(std::string_view path, std::size_t from) {
    while (from < path.size() && isSeparator(path[from])) ++from;
    return from;
}

std::size_t elementEnd(std::string_view path, std::size_t from) {
    while (from < path.size() && !isSeparator(path[from])) ++from;
    return from;
}

}  // namespace

std::string trimTempDirectory(std::string_view reported) {
    if (reported.size() == 3 && isLetter(reported[0]) && reported[1] == ':' && reported[2] == '\\') {
        return std::string(reported);
    }
    if (!reported.empty() && reported.back() == '\\') reported.remove_suffix(1);
    return std::string(reported);
}

std::string childPath(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    const bool bareDrive = directory.size() == 2 && isLetter(directory[0]) && directory[1] == ':';
    if (!directory.empty() && !isSeparator(directory.back()) && !bareDrive) joined += '\\';
    joined += name;
    return joined;
}

std::string joinPath(std::string_view directory, std::string_view name) {
    return cleanPath(childPath(directory, name));
}

bool endsInDotElement(std::string_view path) {
    if (path.empty() || path.back() != '.') return false;
    if (path.size() == 1) return true;
    return isSeparator(path[path.size() - 2]);
}

std::string cleanPath(std::string_view path) {
    std::string out;
    std::string_view rest = path;
    if (isDrive(path)) {
        out = path.substr(0, 2);
        rest = path.substr(2);
    } else if (isUnc(path)) {
        // The server and the share are the first two elements, whatever they
        // read ("." and ".." included): the system does not resolve them. A
        // server without its share keeps its two separators, so that a name
        // joined to it becomes its share, as it would before cleaning.
        const std::size_t serverEnd = elementEnd(path, 2);
        const std::size_t shareStart = skipSeparators(path, serverEnd);
        const std::size_t shareEnd = elementEnd(path, shareStart);
        out = "\\\\";
        out += path.substr(2, serverEnd - 2);
        if (shareStart == shareEnd) return out;
        out += '\\';
        out += path.substr(shareStart, shareEnd - shareStart);
        rest = path.substr(shareEnd);
    }
    bool rooted = !rest.empty() && isSeparator(rest[0]);
    if (rooted) out += '\\';

    std::vector<std::string_view> elements;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !isSeparator(rest[end])) ++end;
        std::string_view element = rest.substr(start, end - start);
        if (element.empty() || element == ".") {
            // nothing
        } else if (element == "..") {
            if (!elements.empty() && elements.back() != "..") {
                elements.pop_back();
            } else if (!rooted) {
                elements.push_back(element);  // a relative path may climb above its start
            }
        } else {
            elements.push_back(element);
        }
        start = end + 1;
    }
    // ".\C:x" must not come out as "C:x", a path on drive C.
    if (out.empty() && !elements.empty() && isDrive(elements.front())) out = ".\\";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += '\\';
        out += elements[i];
    }
    if (out.empty()) return ".";
    return out;
}

std::string withoutTrailingSeparators(std::string_view path) {
    const std::size_t keep = std::max<std::size_t>(rootLength(path), 1);
    while (path.size() > keep && isSeparator(path.back())) path.remove_suffix(1);
    return std::string(path);
}

std::string workFilePath(std::string_view archivePath, std::string_view suffix) {
    std::string path = withoutTrailingSeparators(archivePath);
    path += suffix;
    return path;
}

}  // namespace handover
