// Starting a program as a process of its own, and what the start needs to know
// about this process and the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/exe_lookup.h"
#include "platform/os_error.h"

namespace handover {

// This process's environment, one "name=value" text per entry, in the order
// the system keeps them.
std::vector<std::string> environmentEntries();

// The Windows directory (the usual value of SYSTEMROOT); empty when the system
// cannot tell.
std::string windowsDirectory();

// The file system as the executable lookup sees it: links are followed, and
// relative paths are resolved against the current directory.
class SystemFileProbe final : public FileProbe {
public:
    bool isFile(const std::string& path) const override;
    bool sameFile(const std::string& first, const std::string& second) const override;
};

// Starts `file` with the given command line and environment ("name=value"
// entries), in this process's current directory, with the null device as its
// standard input, output and error and no other handle inherited, and returns
// as soon as the process exists, without waiting for it. Its process handle is
// kept until this process exits. Failure: "fork/exec <file>: <message>".
std::optional<OsError> startProcess(const std::string& file, const std::string& commandLine,
                                    const std::vector<std::string>& environment, std::int64_t& pid);

}  // namespace handover
