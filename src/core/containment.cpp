#include "core/containment.h"

namespace handover {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the element that starts at `from`, or 0 when there is none.
std::size_t elementEnd(std::string_view path, std::size_t from) {
    std::size_t end = from;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    return end == from ? 0 : end;
}

// `count` elements from `from` on, then the separator after them: the length
// of a root made of them, or 0 when the path has fewer.
std::size_t afterElements(std::string_view path, std::size_t from, int count) {
    std::size_t at = from;
    for (int i = 0; i < count; ++i) {
        const std::size_t end = elementEnd(path, at);
        if (end == 0) return 0;
        at = end + 1;
    }
    return at <= path.size() ? at : path.size();
}

bool startsWithFolded(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = path[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == '/') c = '\\';
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::size_t rootLength(std::string_view path) {
    // "\\?\" and "\\.\" give the path to the system as it stands; what follows
    // is a drive, "UNC\server\share" or a volume name.
    if (startsWithFolded(path, "\\\\?\\") || startsWithFolded(path, "\\\\.\\")) {
        if (startsWithFolded(path.substr(4), "UNC\\")) return afterElements(path, 8, 2);
        return afterElements(path, 4, 1);
    }
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return afterElements(path, 2, 2);
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) return 3;
    return 0;
}

std::vector<std::string> selfAndAncestors(std::string_view path) {
    std::vector<std::string> chain;
    const std::size_t root = rootLength(path);
    if (root == 0) return chain;
    while (path.size() > root && isSeparator(path.back())) path.remove_suffix(1);
    for (;;) {
        chain.emplace_back(path);
        if (path.size() <= root) break;
        std::size_t cut = path.size();
        while (cut > root && !isSeparator(path[cut - 1])) --cut;
        // Up to the separator, or to the root when the last element sits on it.
        while (cut > root && isSeparator(path[cut - 1])) --cut;
        path = path.substr(0, cut);
    }
    return chain;
}

bool containsAny(const FileIdentity& container, const std::vector<std::string>& absolutePaths,
                 const IdentityProbe& probe) {
    for (const std::string& path : absolutePaths) {
        for (const std::string& directory : selfAndAncestors(path)) {
            const std::optional<FileIdentity> identity = probe(directory);
            if (identity && *identity == container) return true;
        }
    }
    return false;
}

bool isVolumeRoot(const FileIdentity& directory, std::string_view finalPath, std::string_view volumePath,
                  const IdentityProbe& probe) {
    const std::vector<std::string> finalChain = selfAndAncestors(finalPath);
    if (!finalChain.empty()) {
        const std::optional<FileIdentity> root = probe(finalChain.back());
        if (root && *root == directory) return true;
    }
    if (!volumePath.empty()) {
        const std::optional<FileIdentity> volume = probe(std::string(volumePath));
        if (volume && *volume == directory) return true;
    }
    return false;
}

}  // namespace handover
