// The updater's options and the reader for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace handover {

// The option texts as given; an option that was not passed is empty.
struct OptionTexts {
    std::string newAsar;
    std::string oldAsar;
    std::string appPath;
    std::string pidStr;
    // Optional: empty means not given.
    std::string sha512;
    std::string result;
    std::string onFailure;
    std::string relaunch;
    std::string newUnpacked;
};

struct OptionsOutcome {
    enum class Kind { ok, help, error };
    Kind kind = Kind::ok;
    std::string error;  // the one-line message for Kind::error, without line end
    OptionTexts texts;
};

// Reads the words that follow the program name. Words are read as options until
// the end, the first word that is not one (shorter than two characters or not
// starting with "-"), or "--", which is consumed.
OptionsOutcome readOptions(const std::vector<std::string>& words);

// The usage text, every line ending in a line feed.
std::string usageText(std::string_view programName);

}  // namespace handover
