// Splitting a Windows command line into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace handover {

// Splits the UTF-16 command line into words, each converted to UTF-8 without
// loss. The program name (the first word) is split by the same rules as the
// rest. A line of blanks and tabs alone, or an empty line, gives no words; the
// caller decides what an empty line stands for.
std::vector<std::string> splitCommandLine(std::u16string_view commandLine);

}  // namespace handover
