// Whether a process id still names a running process.
#pragma once

#include <cstdint>

namespace handover {

// True while the process runs, and when it exists but its state cannot be
// read; false when it cannot be opened (gone, never there, or not ours to
// open) or has ended, and for this process's own id (the one it named has
// ended, and its id was given to this process). Only the low 32 bits of
// `pid` name the process. Logs nothing: every failure is folded into the
// answer.
bool isProcessRunning(std::int64_t pid);

}  // namespace handover
