// The child's environment: only definitions, each name once (in any case),
// SYSTEMROOT always defined, the entries' order kept, and every name with the
// value of its last definition in the parent's entries. Input: the system
// root, then the entries, separated by NUL bytes as in an environment block.
#include "core/env_block.h"
#include "fuzz_support.h"

namespace {

using handover::fuzz::shown;
using handover::fuzz::upper;

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// `part` is `whole` with some entries left out, the order kept.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    std::size_t at = 0;
    for (const std::string& entry : whole) {
        if (at < part.size() && part[at] == entry) ++at;
    }
    return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    std::vector<std::string> entries = fuzz::allFields(data, size);
    const std::string systemRoot = entries.front();
    entries.erase(entries.begin());
    const std::vector<std::string> child = childEnvironment(entries, systemRoot);
    const std::string context = "entries " + shown(entries) + "\nchild " + shown(child);

    for (const std::string& entry : entries) {
        const std::string_view name = variableName(entry);
        FUZZ_EXPECT(entry.compare(0, name.size(), name) == 0 && name.find('=', 1) == std::string_view::npos,
                    "entry " + shown(entry) + "\nname " + shown(name));
    }

    bool definesSystemRoot = false;
    for (const std::string& entry : entries) {
        definesSystemRoot = definesSystemRoot || (variableName(entry).size() < entry.size() &&
                                                  sameName(variableName(entry), "SYSTEMROOT"));
    }
    std::size_t systemRoots = 0;
    for (std::size_t i = 0; i < child.size(); ++i) {
        const std::string_view name = variableName(child[i]);
        FUZZ_EXPECT(name.size() < child[i].size(), context);  // a definition
        for (std::size_t j = i + 1; j < child.size(); ++j) FUZZ_EXPECT(!sameName(name, variableName(child[j])), context);
        if (sameName(name, "SYSTEMROOT")) ++systemRoots;
    }
    FUZZ_EXPECT(systemRoots == 1, context);

    std::vector<std::string> kept = child;
    if (!definesSystemRoot) {
        FUZZ_EXPECT(!child.empty() && child.back() == "SYSTEMROOT=" + systemRoot, context);
        kept.pop_back();
    }
    FUZZ_EXPECT(isSubsequence(kept, entries), context);

    // Every name defined by the parent has the same value in the child.
    for (const std::string& entry : entries) {
        const std::string name(variableName(entry));
        if (!definesSystemRoot && sameName(name, "SYSTEMROOT")) continue;  // the child's is added
        const std::optional<std::string> parentValue = findVariable(entries, name);
        FUZZ_EXPECT(findVariable(child, name) == parentValue, context + "\nname " + shown(name));
        if (parentValue) {
            bool defined = false;
            for (const std::string& candidate : entries) {
                defined = defined || (sameName(variableName(candidate), name) && candidate.size() > name.size() &&
                                      candidate.compare(name.size() + 1, std::string::npos, *parentValue) == 0);
            }
            FUZZ_EXPECT(defined, context + "\nname " + shown(name) + "\nvalue " + shown(*parentValue));
        }
    }
    return 0;
}
