// The command line: quoting a list of words and splitting the result gives
// the same words back; splitting any line gives words that quote and split
// back to themselves. Input: the words, separated by NUL bytes; the whole
// input is also read as one command line.
#include "core/command_line.h"
#include "core/quoting.h"
#include "core/wtf8.h"
#include "fuzz_support.h"

namespace {

using handover::fuzz::shown;

// The words, each quoted, with one blank between them.
std::string quotedLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += handover::quoteArgument(word);
    }
    return line;
}

// The text a message shows in quotes, read back: a backslash takes the
// character after it as it is.
std::string unquotedForMessage(std::string_view quoted) {
    std::string out;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\') ++i;
        out += quoted[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;

    // Words as the command line carries them: text that comes back from
    // UTF-16 unchanged (a NUL byte cannot be in a command line, and here
    // separates them).
    std::vector<std::string> words;
    if (size > 0) {
        for (const std::string& field : fuzz::allFields(data, size)) words.push_back(wtf8FromUtf16(utf16FromWtf8(field)));
    }
    const std::string line = quotedLine(words);
    const std::vector<std::string> split = splitCommandLine(utf16FromWtf8(line));
    FUZZ_EXPECT(split == words, "words " + shown(words) + "\nline " + shown(line) + "\nsplit " + shown(split));

    // Any line: its words quote and split back to themselves.
    const std::u16string anyLine = utf16FromWtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<std::string> anyWords = splitCommandLine(anyLine);
    const std::vector<std::string> again = splitCommandLine(utf16FromWtf8(quotedLine(anyWords)));
    FUZZ_EXPECT(again == anyWords, "line " + shown(anyLine) + "\nwords " + shown(anyWords) + "\nagain " + shown(again));

    // A word without blanks, tabs or quotes is left as it is.
    for (const std::string& word : words) {
        if (word.empty() || word.find_first_of(" \t\"") != std::string::npos) continue;
        FUZZ_EXPECT(quoteArgument(word) == word, "word " + shown(word) + "\nquoted " + shown(quoteArgument(word)));
    }

    // A value named in a message: quoted, and read back as it was.
    for (const std::string& word : words) {
        const std::string quoted = quoteForMessage(word);
        FUZZ_EXPECT(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' &&
                        unquotedForMessage(quoted) == word,
                    "word " + shown(word) + "\nquoted " + shown(quoted));
    }
    return 0;
}
