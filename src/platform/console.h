// The standard output and error the parent handed us, if any.
#pragma once

#include <string_view>

namespace handover {

// Each writes the text in one write. A GUI-subsystem program may have no
// standard handles at all; then, as on any failure, the text is lost and
// nothing else changes.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace handover
