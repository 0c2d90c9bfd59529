#include "core/long_path.h"

#include "core/paths.h"

namespace handover {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

enum class Kind { driveAbsolute, unc, rooted, driveRelative, relative, other };

// "\\?\...", "\\.\..." and "\??\..." reach the system without being
// processed: they are not for this function to rewrite.
bool isVerbatimOrDevice(std::string_view path) {
    if (path.size() < 4 || !isSeparator(path[0]) || !isSeparator(path[3])) return false;
    if (isSeparator(path[1])) return path[2] == '?' || path[2] == '.';
    return path[1] == '?' && path[2] == '?';
}

Kind kindOf(std::string_view path) {
    if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
        return path.size() >= 3 && isSeparator(path[2]) ? Kind::driveAbsolute : Kind::driveRelative;
    }
    if (isVerbatimOrDevice(path)) return Kind::other;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return Kind::unc;
    if (!path.empty() && isSeparator(path[0])) return Kind::rooted;
    return Kind::relative;
}

// The length of "\\server\share"; 0 when the server or the share is missing.
std::size_t uncVolumeLength(std::string_view path) {
    std::size_t server = 2;
    while (server < path.size() && !isSeparator(path[server])) ++server;
    if (server == 2 || server + 1 >= path.size()) return 0;
    std::size_t share = server + 1;
    while (share < path.size() && !isSeparator(path[share])) ++share;
    return share == server + 1 ? 0 : share;
}

// The drive ("C:") or UNC volume ("\\server\share") an absolute path starts
// with; empty when it has none.
std::string_view volumeOf(std::string_view path) {
    switch (kindOf(path)) {
    case Kind::driveAbsolute:
        return path.substr(0, 2);
    case Kind::unc:
        return path.substr(0, uncVolumeLength(path));
    default:
        return std::string_view();
    }
}

// The path made absolute against the current directory, not yet cleaned;
// empty when that cannot be done.
std::string absoluteForm(std::string_view path, std::string_view currentDirectory) {
    const Kind kind = kindOf(path);
    if (kind == Kind::driveAbsolute) return std::string(path);
    if (kind == Kind::unc) return uncVolumeLength(path) == 0 ? std::string() : std::string(path);
    if (kind == Kind::other) return std::string();

    const std::string_view volume = volumeOf(currentDirectory);
    if (volume.empty()) return std::string();
    switch (kind) {
    case Kind::rooted:
        return std::string(volume) + std::string(path);
    case Kind::driveRelative:
        // Only the current directory of the current drive is known here.
        if (volume.size() != 2 || upper(volume[0]) != upper(path[0])) return std::string();
        return childPath(currentDirectory, path.substr(2));
    case Kind::relative:
        return childPath(currentDirectory, path);
    default:
        return std::string();
    }
}

// An element such as "name." or "name " is trimmed by the system's usual
// processing, and kept as it is in the extended-length form: the two would
// name different files.
bool hasTrimmedElement(std::string_view path) {
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        std::string_view element = path.substr(start, end - start);
        if (!element.empty() && element != "." && element != ".." &&
            (element.back() == '.' || element.back() == ' ')) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The system's usual processing takes a path whose last element is a
// reserved device name ("NUL", "com1.txt", "LPT¹ ", "aux:x") for that
// device, whatever the folders before it; the extended-length form names a
// file. The name is the text up to the first "." or ":", blanks at its end
// dropped, in any case.
bool endsInDeviceName(std::string_view path) {
    std::size_t start = path.size();
    while (start > 0 && !isSeparator(path[start - 1])) --start;
    std::string_view name = path.substr(start);
    name = name.substr(0, name.find_first_of(".:"));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    std::string folded(name);
    for (char& c : folded) c = upper(c);
    if (folded == "CON" || folded == "PRN" || folded == "AUX" || folded == "NUL") return true;
    const std::string_view prefix = std::string_view(folded).substr(0, 3);
    if (prefix != "COM" && prefix != "LPT") return false;
    const std::string_view number = std::string_view(folded).substr(3);
    // A digit, or a superscript one, two or three.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::optional<std::string> longPathForm(std::string_view path, std::string_view currentDirectory) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string absolute = absoluteForm(path, currentDirectory);
    if (absolute.size() < longPathLength) return std::nullopt;
    const std::string_view volume = volumeOf(absolute);
    if (hasTrimmedElement(std::string_view(absolute).substr(volume.size()))) return std::nullopt;

    const std::string cleaned = cleanPath(absolute);
    if (endsInDeviceName(path) || endsInDeviceName(cleaned)) return std::nullopt;
    if (kindOf(absolute) == Kind::unc) return "\\\\?\\UNC\\" + cleaned.substr(2);
    return "\\\\?\\" + cleaned;
}

}  // namespace handover
