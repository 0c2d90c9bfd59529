// Containment by identity: a path is contained by itself and by each
// directory above it, and by nothing else, whatever the case of its letters,
// its separators (either kind, repeated after the root) or the separators at
// its end. Checked against a model over a fake identity probe, in which a
// path's identity is its root's and its elements' names, case folded; a few
// roots have two or three spellings (a drive and its "\\?\" and "\\.\"
// forms, a share and its "\\?\UNC\" form). Input: the path, a NUL byte,
// another path, a NUL byte, the spelling bits. A path is a byte that picks
// its root, then its elements separated by either separator ("." and ".."
// are dropped: the paths compared are final paths, which hold neither), 64
// at the most.
#include <map>

#include "core/containment.h"
#include "fuzz_support.h"

namespace {

using handover::FileIdentity;
using handover::fuzz::shown;
using handover::fuzz::isSeparator;
using handover::fuzz::upper;

struct Root {
    const char* spelling;   // with a separator at its end
    const char* canonical;  // the model's name of the volume
};

const Root roots[] = {
    {"C:\\", "C:"},
    {"\\\\?\\C:\\", "C:"},
    {"\\\\.\\C:\\", "C:"},
    {"D:\\", "D:"},
    {"\\\\server\\share\\", "\\\\SERVER\\SHARE"},
    {"\\\\?\\UNC\\server\\share\\", "\\\\SERVER\\SHARE"},
    {"\\\\server\\other\\", "\\\\SERVER\\OTHER"},
    {"\\\\?\\Volume{1234}\\", "VOLUME{1234}"},
};
constexpr std::size_t rootCount = sizeof roots / sizeof roots[0];
constexpr std::size_t maxElements = 64;


std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = isSeparator(c) ? '\\' : upper(c);
    return out;
}

// The bits that pick each spelling; zeros once they run out.
class Bits {
public:
    explicit Bits(std::string_view bytes) : bytes_(bytes) {}
    bool next() {
        if (at_ / 8 >= bytes_.size()) return false;
        const bool bit = (static_cast<unsigned char>(bytes_[at_ / 8]) >> (at_ % 8)) & 1;
        ++at_;
        return bit;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

struct ModelPath {
    std::size_t root = 0;
    std::vector<std::string> elements;

    std::string canonical(std::size_t count) const {
        std::string out = roots[root].canonical;
        for (std::size_t i = 0; i < count; ++i) out += "\\" + folded(elements[i]);
        return out;
    }
    std::string canonical() const { return canonical(elements.size()); }
};

ModelPath modelOf(std::string_view shape) {
    ModelPath path;
    if (shape.empty()) return path;
    path.root = static_cast<unsigned char>(shape[0]) % rootCount;
    shape.remove_prefix(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= shape.size(); ++i) {
        if (i < shape.size() && !isSeparator(shape[i])) continue;
        const std::string_view element = shape.substr(start, i - start);
        if (!element.empty() && element != "." && element != "..") path.elements.emplace_back(element);
        // Each ancestor is probed for each container: more elements only
        // slow every run down.
        if (path.elements.size() == maxElements) break;
        start = i + 1;
    }
    return path;
}

std::string caseOf(std::string_view text, Bits& bits) {
    std::string out;
    for (char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool flip = letter && bits.next();
        out += flip ? static_cast<char>(c ^ 0x20) : c;
    }
    return out;
}

char separator(Bits& bits) { return bits.next() ? '/' : '\\'; }

// The root in either case with either separator; then the elements, each
// after one or two separators of either kind; then up to two more.
std::string spelled(const ModelPath& path, Bits& bits, std::size_t* rootSize) {
    std::string out;
    for (char c : caseOf(roots[path.root].spelling, bits)) out += isSeparator(c) ? separator(bits) : c;
    *rootSize = out.size();
    for (std::size_t i = 0; i < path.elements.size(); ++i) {
        if (i > 0) out += separator(bits);
        if (bits.next()) out += separator(bits);
        out += caseOf(path.elements[i], bits);
    }
    if (bits.next()) out += separator(bits);
    if (bits.next()) out += separator(bits);
    return out;
}

// The fake volume: any spelling of a known root and elements under it has
// the identity of its canonical name; anything else has none.
class FakeVolumes {
public:
    std::optional<FileIdentity> identityOf(const std::string& canonical) {
        auto found = identities_.find(canonical);
        if (found != identities_.end()) return found->second;
        const FileIdentity identity{1, identities_.size() + 1};
        identities_.emplace(canonical, identity);
        return identity;
    }

    std::optional<FileIdentity> probe(const std::string& path) {
        const std::string text = folded(path);
        for (const Root& root : roots) {
            const std::string prefix = folded(root.spelling);
            if (text.compare(0, prefix.size(), prefix) != 0) continue;
            std::string canonical = root.canonical;
            std::size_t start = prefix.size();
            for (std::size_t i = start; i <= text.size(); ++i) {
                if (i < text.size() && text[i] != '\\') continue;
                if (i > start) canonical += "\\" + text.substr(start, i - start);
                start = i + 1;
            }
            return identityOf(canonical);
        }
        return std::nullopt;
    }

private:
    std::map<std::string, FileIdentity> identities_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    const std::vector<std::string> parts = fuzz::fields(data, size, 3);
    const ModelPath path = modelOf(parts[0]);
    const ModelPath other = modelOf(parts[1]);
    Bits bits(parts[2]);
    std::size_t rootSize = 0;
    std::size_t otherRootSize = 0;
    const std::string pathSpelled = spelled(path, bits, &rootSize);
    const std::string otherSpelled = spelled(other, bits, &otherRootSize);

    FakeVolumes volumes;
    const IdentityProbe probe = [&volumes](const std::string& p) { return volumes.probe(p); };
    const std::string context = "path " + shown(pathSpelled) + "\nother " + shown(otherSpelled);

    FUZZ_EXPECT(rootLength(pathSpelled) == rootSize, context);
    FUZZ_EXPECT(selfAndAncestors(pathSpelled).size() == path.elements.size() + 1, context);

    // The path itself and every directory above it, to the root.
    for (std::size_t count = 0; count <= path.elements.size(); ++count) {
        const FileIdentity container = *volumes.identityOf(path.canonical(count));
        FUZZ_EXPECT(containsAny(container, {pathSpelled}, probe), context + "\ncontainer " + path.canonical(count));
    }

    // The other path contains it exactly when it is one of those.
    const bool above = other.canonical() == path.canonical(std::min(other.elements.size(), path.elements.size())) &&
                       other.elements.size() <= path.elements.size();
    const FileIdentity otherIdentity = *volumes.identityOf(other.canonical());
    FUZZ_EXPECT(containsAny(otherIdentity, {pathSpelled}, probe) == above, context);
    FUZZ_EXPECT(containsAny(otherIdentity, {otherSpelled, pathSpelled}, probe), context);

    // The root of the path's volume, told by the path or by the volume path.
    const bool isRoot = other.elements.empty() && other.canonical() == path.canonical(0);
    FUZZ_EXPECT(isVolumeRoot(otherIdentity, pathSpelled, "", probe) == isRoot, context);
    FUZZ_EXPECT(isVolumeRoot(otherIdentity, "", otherSpelled, probe), context);
    FUZZ_EXPECT(!isVolumeRoot(otherIdentity, "", "", probe), context);
    return 0;
}
