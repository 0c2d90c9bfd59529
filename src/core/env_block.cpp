/*
 * Looks up variables in a list of "name=value" entries and reduces such a list to one definition
 * per name for a child process. Both paths split entries with variableName, skip those that define
 * nothing and fold ASCII case only, so the definition a lookup finds is also the one the child
 * gets.
 */
#include "core/env_block.h"

namespace handover {
namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameName(std::string_view first, std::string_view second) {
    if (first.size() != second.size()) return false;
    for (size_t i = 0; i < first.size(); ++i) {
        if (upperAscii(first[i]) != upperAscii(second[i])) return false;
    }
    return true;
}

// "name=value": an entry without "=" after its first character defines
// nothing.
bool isDefinition(std::string_view entry) { return variableName(entry).size() < entry.size(); }

}  // namespace

std::string_view variableName(std::string_view entry) {
    // Searching from index 1 makes "=C:=C:\dir" yield "=C:"; without a match, npos makes substr
    // return the whole entry.
    size_t equals = entry.find('=', 1);
    return entry.substr(0, equals);
}

std::optional<std::string> findVariable(const std::vector<std::string>& entries, std::string_view name) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        std::string_view variable = variableName(*entry);
        // The check for a definition guarantees an "=" at variable.size(), so the value starts one
        // past it and may be empty.
        if (isDefinition(*entry) && sameName(variable, name)) return entry->substr(variable.size() + 1);
    }
    return std::nullopt;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& entries, std::string_view systemRoot) {
    std::vector<std::string> kept;
    bool hasSystemRoot = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        // An empty entry would end the block early; one without "=" would
        // stand beside the definition of its name, or take its place.
        if (!isDefinition(entries[i])) continue;
        const std::string_view name = variableName(entries[i]);
        bool overridden = false;
        // With "Path=a", "TEMP=t", "PATH=b", the first entry is dropped and "PATH=b" stays last,
        // spelled as given.
        for (size_t later = i + 1; later < entries.size() && !overridden; ++later) {
            overridden = isDefinition(entries[later]) && sameName(variableName(entries[later]), name);
        }
        if (overridden) continue;
        hasSystemRoot = hasSystemRoot || sameName(name, "SYSTEMROOT");
        kept.push_back(entries[i]);
    }
    if (!hasSystemRoot) kept.push_back("SYSTEMROOT=" + std::string(systemRoot));
    return kept;
}

}  // namespace handover
