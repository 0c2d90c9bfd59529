/*
 * Escapes control characters in one pass over the bytes, copying the rest through.
 */
#include "core/control_characters.h"

namespace handover {

std::string escapeControlCharacters(std::string_view text) {
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative: uncast, they would pass the test
        // below 0x20 and index hexDigits out of range.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace handover
