#include "core/quoting.h"

namespace handover {

std::string quoteArgument(std::string_view argument) {
    if (argument.empty()) return "\"\"";
    const bool enclose = argument.find_first_of(" \t") != std::string_view::npos;
    if (!enclose && argument.find('"') == std::string_view::npos) return std::string(argument);

    std::string out;
    if (enclose) out += '"';
    size_t backslashes = 0;  // the run of backslashes just written
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else {
            // Before a quote, a run of backslashes is read as escapes: double it,
            // then escape the quote itself.
            if (c == '"') out.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        out += c;
    }
    if (enclose) {
        // The closing quote must not be escaped by the backslashes before it.
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

std::string quoteForMessage(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace handover
