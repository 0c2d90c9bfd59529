#include "core/paths.h"

#include <vector>

namespace handover {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume prefix: "C:" or "\\server\share".
size_t volumeLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
    if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
        size_t server = 2;
        while (server < path.size() && !isSeparator(path[server])) ++server;
        if (server + 1 < path.size() && !isSeparator(path[server + 1])) {
            size_t share = server + 1;
            while (share < path.size() && !isSeparator(path[share])) ++share;
            return share;
        }
    }
    return 0;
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
    size_t volume = volumeLength(path);
    std::string out(path.substr(0, volume));
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    std::string_view rest = path.substr(volume);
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
    if (out.empty() && !elements.empty() && volumeLength(elements.front()) != 0) out = ".\\";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += '\\';
        out += elements[i];
    }
    if (out.empty()) return ".";
    return out;
}

}  // namespace handover
