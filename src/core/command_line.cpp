#include "core/command_line.h"

#include "core/wtf8.h"

namespace handover {

// The rules, applied left to right over the whole line:
//  - runs of blanks and tabs outside double quotes separate words; no other
//    character does;
//  - backslashes are literal unless a double quote follows them: 2k backslashes
//    and a quote give k backslashes and a quote that switches between inside and
//    outside quotes; 2k+1 backslashes and a quote give k backslashes and a
//    literal quote;
//  - inside quotes, two quotes in a row give one literal quote and also end the
//    quoted stretch;
//  - quotes may open and close anywhere in a word; an unclosed quote runs to the
//    end of the line, and backslashes held at the end are written out;
//  - a word that comes out empty ("") still counts as a word.
std::vector<std::string> splitCommandLine(std::u16string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == u' ' || line[i] == u'\t') {
            ++i;
            continue;
        }
        std::u16string word;
        bool inQuotes = false;
        size_t backslashes = 0;
        for (; i < line.size(); ++i) {
            char16_t c = line[i];
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            if (c == u'"') {
                word.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    word += u'"';
                } else {
                    if (inQuotes && i + 1 < line.size() && line[i + 1] == u'"') {
                        word += u'"';
                        ++i;
                    }
                    inQuotes = !inQuotes;
                }
                backslashes = 0;
                continue;
            }
            if ((c == u' ' || c == u'\t') && !inQuotes) {
                break;
            }
            word.append(backslashes, u'\\');
            backslashes = 0;
            word += c;
        }
        word.append(backslashes, u'\\');
        words.push_back(wtf8FromUtf16(word));
    }
    return words;
}

}  // namespace handover
