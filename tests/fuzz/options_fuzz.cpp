// The option reader: every outcome is one of the three kinds, an error is one
// line naming the offending word, reading stops at "--", and four values
// passed in any of the option forms are read back as they were. Input: the
// words, separated by NUL bytes.
#include "core/options.h"
#include "fuzz_support.h"

namespace {

using handover::OptionsOutcome;
using handover::OptionTexts;
using handover::fuzz::shown;

bool sameOutcome(const OptionsOutcome& a, const OptionsOutcome& b) {
    return a.kind == b.kind && a.error == b.error && a.texts.newAsar == b.texts.newAsar &&
           a.texts.oldAsar == b.texts.oldAsar && a.texts.appPath == b.texts.appPath && a.texts.pidStr == b.texts.pidStr;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool hasControlCharacter(std::string_view text) {
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    const std::vector<std::string> words = fuzz::allFields(data, size);
    const OptionsOutcome outcome = readOptions(words);

    // An error is one line of one of the three forms; other outcomes have none.
    if (outcome.kind == OptionsOutcome::Kind::error) {
        FUZZ_EXPECT(startsWith(outcome.error, "bad flag syntax: ") ||
                        startsWith(outcome.error, "flag provided but not defined: -") ||
                        startsWith(outcome.error, "flag needs an argument: -"),
                    "words " + shown(words) + "\nerror " + shown(outcome.error));
        FUZZ_EXPECT(!hasControlCharacter(outcome.error), "words " + shown(words) + "\nerror " + shown(outcome.error));
    } else {
        FUZZ_EXPECT(outcome.error.empty(), "words " + shown(words) + "\nerror " + shown(outcome.error));
    }

    // What follows a "--" after words that read without error is not read.
    if (outcome.kind == OptionsOutcome::Kind::ok) {
        std::vector<std::string> longer = words;
        longer.push_back("--");
        longer.push_back("--bogus");
        longer.insert(longer.end(), words.begin(), words.end());
        FUZZ_EXPECT(sameOutcome(readOptions(longer), outcome), "words " + shown(words));
    }

    // The first four words as the four values, in the form the fifth word's
    // first byte picks: each one is read back as it was.
    const std::vector<std::string> values = fuzz::fields(data, size, 5);
    const unsigned form = values[4].empty() ? 0 : static_cast<unsigned char>(values[4][0]) % 3;
    const char* const names[] = {"new-asar", "old-asar", "app-path", "pid"};
    std::vector<std::string> given;
    for (int i = 0; i < 4; ++i) {
        switch (form) {
        case 0:
            given.push_back(std::string("--") + names[i]);
            given.push_back(values[i]);
            break;
        case 1:
            given.push_back(std::string("--") + names[i] + "=" + values[i]);
            break;
        default:
            given.push_back(std::string("-") + names[i] + "=" + values[i]);
            break;
        }
    }
    const OptionsOutcome read = readOptions(given);
    FUZZ_EXPECT(read.kind == OptionsOutcome::Kind::ok && read.texts.newAsar == values[0] &&
                    read.texts.oldAsar == values[1] && read.texts.appPath == values[2] &&
                    read.texts.pidStr == values[3],
                "words " + shown(given));
    return 0;
}
