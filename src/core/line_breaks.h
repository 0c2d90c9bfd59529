// Keeping a text that came from outside on the one line it is written into.
#pragma once

#include <string>
#include <string_view>

namespace handover {

// The text with each line feed written as the two characters "\n" and each
// carriage return as "\r" (a backslash and a letter); nothing else changes.
// No Windows path holds either character, so a path reads as it is.
std::string escapeLineBreaks(std::string_view text);

}  // namespace handover
