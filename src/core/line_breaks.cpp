/*
 * Copies text byte by byte, replacing line breaks, so "a\r\nb" yields two separate escapes between
 * the letters.
 */
#include "core/line_breaks.h"

namespace handover {

std::string escapeLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace handover
