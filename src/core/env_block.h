// The environment handed to a started program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handover {

// The name of a "name=value" entry: up to the first "=" that is not the first
// character (the system's own "=C:=C:\dir" entries start with one). The whole
// entry when it has no "=".
std::string_view variableName(std::string_view entry);

// The value of the last definition of `name` (compared without regard to
// case), or nothing when the name is not defined.
std::optional<std::string> findVariable(const std::vector<std::string>& entries, std::string_view name);

// The entries with every definition that a later one of the same name
// (compared without regard to case) overrides removed, and the entries that
// define nothing (empty, or without "=" after the first character) dropped,
// the order otherwise kept; "SYSTEMROOT=<systemRoot>" appended when no entry
// defines SYSTEMROOT, since many programs cannot start without it.
std::vector<std::string> childEnvironment(const std::vector<std::string>& entries, std::string_view systemRoot);

}  // namespace handover
