/*
 * Converts between UTF-16 and WTF-8 so that any UTF-16 text, unpaired surrogates included, comes
 * back unit for unit. Towards WTF-8, surrogate pairs are joined into one code point before
 * encoding. Towards UTF-16, each sequence is decoded, checked and split again where needed, and
 * bytes that do not fit become U+FFFD instead of stopping the conversion.
 */
#include "core/wtf8.h"

namespace handover {
namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Surrogates are not turned away here: a lone one takes the three-byte branch, which gives the
// form surrogateAt recognises.
void appendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The three-byte form of a surrogate at `at`: ED, then A0 to BF, then a
// continuation byte. 0 when there is none; else the unit.
char16_t surrogateAt(std::string_view text, size_t at) {
    if (at + 3 > text.size() || static_cast<unsigned char>(text[at]) != 0xED) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    const unsigned char third = static_cast<unsigned char>(text[at + 2]);
    if (second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) return 0;
    // ED A0 BD gives 0xD000 | 0x800 | 0x3D = 0xD83D.
    return static_cast<char16_t>(0xD000 | ((second & 0x3F) << 6) | (third & 0x3F));
}

}  // namespace

std::string wtf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            char32_t cp = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            appendCodePoint(out, cp);
            ++i;
            continue;
        }
        // Any other unit, an unpaired surrogate included, is one code point.
        appendCodePoint(out, unit);
    }
    return out;
}

std::u16string utf16FromWtf8(std::string_view text) {
    std::u16string out;
    // Enough for any input, as no byte yields more than one unit.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, cp = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, cp = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, cp = lead & 0x07, minimum = 0x10000;
        }
        // A length still 0 marks a byte that cannot begin a sequence; the size test keeps the loop
        // below from reading past the end.
        bool wellFormed = length != 0 && i + length <= text.size();
        for (size_t k = 1; wellFormed && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                wellFormed = false;
            } else {
                cp = (cp << 6) | (next & 0x3F);
            }
        }
        // The minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800.
        if (!wellFormed || cp < minimum || cp > 0x10FFFF) {
            out += u'\uFFFD';
            // Only the lead is skipped, so a valid character right after a broken sequence is
            // still read. E2 82 41 gives U+FFFD twice, then 'A'.
            ++i;
            continue;
        }
        // A high surrogate here always took three bytes. At the end of the text surrogateAt
        // returns 0, which is no low surrogate, so a lone half passes on.
        if (cp >= 0xD800 && cp <= 0xDBFF && isLowSurrogate(surrogateAt(text, i + length))) {
            // A pair written as two halves: its one form is the four-byte
            // one, so these six bytes are not well-formed.
            out.append(6, u'\uFFFD');
            i += 6;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            // A three-byte surrogate form comes back as that same lone unit.
            out += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return out;
}

}  // namespace handover
