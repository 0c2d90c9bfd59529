#include "core/options.h"

#include "core/control_characters.h"

namespace handover {
namespace {

struct OptionDefinition {
    const char* name;
    const char* usage;
    std::string OptionTexts::*field;
};

// Kept in ascending byte order of the names: the usage text lists them so.
const OptionDefinition definitions[] = {
    {"app-path", "Path to the main application executable to relaunch", &OptionTexts::appPath},
    {"new-asar", "Path to the new app.asar file", &OptionTexts::newAsar},
    {"new-unpacked", "Path to the new app.asar.unpacked folder, replaced together with the archive",
     &OptionTexts::newUnpacked},
    {"old-asar", "Path to the old app.asar file to be replaced", &OptionTexts::oldAsar},
    {"on-failure", "Set to relaunch to start the application again when the update fails", &OptionTexts::onFailure},
    {"pid", "The process ID of the Electron main process to monitor", &OptionTexts::pidStr},
    {"relaunch", "Set to never to leave the application closed after the update", &OptionTexts::relaunch},
    {"result", "Path of a file that receives the outcome of the update as JSON", &OptionTexts::result},
    {"sha512", "SHA-512 of the new app.asar file in hex; the update is refused if it differs", &OptionTexts::sha512},
};

const OptionDefinition* findDefinition(std::string_view name) {
    for (const OptionDefinition& definition : definitions) {
        if (name == definition.name) return &definition;
    }
    return nullptr;
}

// The message names the offending word with its control characters escaped,
// so that it stays one line and cannot steer the terminal it is printed on.
OptionsOutcome failure(std::string_view message, std::string_view word) {
    OptionsOutcome outcome;
    outcome.kind = OptionsOutcome::Kind::error;
    outcome.error = std::string(message) + escapeControlCharacters(word);
    return outcome;
}

}  // namespace

OptionsOutcome readOptions(const std::vector<std::string>& words) {
    OptionsOutcome outcome;
    size_t next = 0;
    while (next < words.size()) {
        const std::string& word = words[next];
        if (word.size() < 2 || word[0] != '-') break;
        ++next;
        size_t dashes = 1;
        if (word[1] == '-') {
            if (word.size() == 2) break;  // "--" ends the options
            dashes = 2;
        }
        std::string_view name = std::string_view(word).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure("bad flag syntax: ", word);
        }
        // The name ends at the first "=" from its second character on.
        bool hasValue = false;
        std::string_view value;
        size_t equals = name.find('=', 1);
        if (equals != std::string_view::npos) {
            hasValue = true;
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionDefinition* definition = findDefinition(name);
        if (definition == nullptr) {
            if (name == "h" || name == "help") {
                outcome.kind = OptionsOutcome::Kind::help;
                return outcome;
            }
            return failure("flag provided but not defined: -", name);
        }
        if (!hasValue) {
            if (next >= words.size()) {
                return failure("flag needs an argument: -", name);
            }
            // The next word is the value whatever it looks like, a dash included.
            value = words[next++];
        }
        outcome.texts.*(definition->field) = std::string(value);
    }
    return outcome;
}

std::string usageText(std::string_view programName) {
    std::string text = "Usage of ";
    text += programName;
    text += ":\n";
    for (const OptionDefinition& definition : definitions) {
        text += "  -";
        text += definition.name;
        text += " string\n    \t";
        text += definition.usage;
        text += '\n';
    }
    return text;
}

}  // namespace handover
