// The extended-length form: given only for a path of the limit or more that
// holds no NUL; always "\\?\" and a drive or "UNC\server\share" that the path
// (or, for a relative path, the current directory) names; already clean, with
// no element the system would trim and no device name at the end; the same
// whatever the current directory for an absolute path, and for a relative
// path the same as for the path joined to the current directory. Input: the
// current directory, a NUL byte, the path (NUL bytes and all).
#include <set>

#include "core/long_path.h"
#include "core/paths.h"
#include "fuzz_support.h"

namespace {

using handover::fuzz::isLetter;
using handover::fuzz::isSeparator;
using handover::fuzz::upper;

bool isDriveAbsolute(std::string_view path) {
    return path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSeparator(path[2]);
}
bool isUnc(std::string_view path) { return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]); }
// "\\server\share" and more: a server and a share that are not empty.
bool isUncWithShare(std::string_view path) {
    if (!isUnc(path)) return false;
    std::size_t at = 2;
    for (int part = 0; part < 2; ++part) {
        const std::size_t start = at;
        while (at < path.size() && !isSeparator(path[at])) ++at;
        if (at == start) return false;
        ++at;
    }
    return true;
}
bool isRelative(std::string_view path) {
    return !path.empty() && !isSeparator(path[0]) && !(path.size() >= 2 && isLetter(path[0]) && path[1] == ':');
}

std::vector<std::string_view> elementsOf(std::string_view path) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || isSeparator(path[i])) {
            elements.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return elements;
}

// The names the system takes for a device in the last element of a path.
bool isDeviceName(std::string_view element) {
    static const std::set<std::string> devices = [] {
        std::set<std::string> names = {"CON", "PRN", "AUX", "NUL"};
        for (const char* prefix : {"COM", "LPT"}) {
            for (char digit = '0'; digit <= '9'; ++digit) names.insert(std::string(prefix) + digit);
            for (const char* superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) names.insert(std::string(prefix) + superscript);
        }
        return names;
    }();
    std::string name(element.substr(0, element.find_first_of(".:")));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    for (char& c : name) c = upper(c);
    return devices.count(name) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    using fuzz::shown;
    const std::vector<std::string> parts = fuzz::fields(data, size, 2);
    const std::string& currentDirectory = parts[0];
    const std::string& path = parts[1];
    const std::optional<std::string> form = longPathForm(path, currentDirectory);
    const std::string context = "path " + shown(path) + "\nin " + shown(currentDirectory) + "\nform " +
                                (form ? shown(*form) : std::string("(none)"));

    if (isDriveAbsolute(path) || isUnc(path)) {
        FUZZ_EXPECT(longPathForm(path, "") == form, context);
    } else if (isRelative(path) && (isDriveAbsolute(currentDirectory) || isUncWithShare(currentDirectory))) {
        FUZZ_EXPECT(longPathForm(childPath(currentDirectory, path), "") == form, context);
    }
    if (!form) return 0;

    FUZZ_EXPECT(!path.empty() && path.find('\0') == std::string::npos, context);
    FUZZ_EXPECT(path.size() + 1 + currentDirectory.size() >= longPathLength, context);
    FUZZ_EXPECT(form->compare(0, 4, "\\\\?\\") == 0 && form->find('/') == std::string::npos, context);

    // The volume, and the path as the system would read it without the prefix.
    const std::string_view body = std::string_view(*form).substr(4);
    std::string plain;
    std::size_t volumeElements = 0;
    if (body.substr(0, 4) == "UNC\\") {
        plain = "\\\\" + std::string(body.substr(4));
        volumeElements = 4;  // "", "", server, share
        const std::string_view named = isUnc(path) ? path : currentDirectory;
        const std::vector<std::string_view> given = elementsOf(named);
        const std::vector<std::string_view> kept = elementsOf(plain);
        FUZZ_EXPECT(isUnc(named) && given.size() >= 4 && kept.size() >= 4 && given[2] == kept[2] && given[3] == kept[3],
                    context);
    } else {
        plain = std::string(body);
        volumeElements = 1;  // "C:"
        const std::string_view named = isRelative(path) || isSeparator(path[0]) ? currentDirectory : path;
        FUZZ_EXPECT(isDriveAbsolute(plain) && named.size() >= 2 && upper(plain[0]) == upper(named[0]), context);
    }
    FUZZ_EXPECT(cleanPath(plain) == plain, context + "\ncleaned " + shown(cleanPath(plain)));

    const std::vector<std::string_view> elements = elementsOf(plain);
    for (std::size_t i = volumeElements; i < elements.size(); ++i) {
        const std::string_view element = elements[i];
        // A drive root ends in its separator: the one empty element allowed.
        if (element.empty() && i + 1 == elements.size() && i == volumeElements) continue;
        FUZZ_EXPECT(!element.empty() && element != "." && element != ".." && element.back() != '.' &&
                        element.back() != ' ',
                    context + "\nelement " + shown(element));
    }
    FUZZ_EXPECT(!isDeviceName(elements.back()), context);
    return 0;
}
