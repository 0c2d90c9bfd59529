// Quoting texts for a Windows command line and for messages.
#pragma once

#include <string>
#include <string_view>

namespace handover {

// One command-line word that the usual Windows splitting gives back unchanged.
// Left as it is unless it holds a blank, a tab or a double quote, or is empty;
// put in double quotes only when it holds a blank or a tab (or is empty); a
// double quote gets a backslash in front and the backslashes before it are
// doubled; inside quotes, the backslashes at the end are doubled.
std::string quoteArgument(std::string_view argument);

// The text in double quotes, each backslash and double quote inside it
// preceded by a backslash, for naming a value in a message.
std::string quoteForMessage(std::string_view text);

}  // namespace handover
