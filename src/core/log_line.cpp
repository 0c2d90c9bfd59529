/*
 * Builds a log line from a time stamp and an escaped message. The fields are padded but not
 * range-checked.
 */
#include "core/log_line.h"

#include "core/control_characters.h"

namespace handover {
namespace {

void appendPadded(std::string& out, int value, int width) {
    char digits[12];
    int count = 0;
    // Unsigned negation also covers the smallest int, which has no positive counterpart.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) out += '-';
    // The width counts digits and not the sign, so -5 at width 4 gives "-0005"; longer numbers are
    // never cut.
    for (int pad = count; pad < width; ++pad) out += '0';
    while (count > 0) out += digits[--count];
}

}  // namespace

std::string formatTimestamp(const CivilTime& time) {
    std::string out;
    out.reserve(19);
    appendPadded(out, time.year, 4);
    out += '-';
    appendPadded(out, time.month, 2);
    out += '-';
    appendPadded(out, time.day, 2);
    out += ' ';
    appendPadded(out, time.hour, 2);
    out += ':';
    appendPadded(out, time.minute, 2);
    out += ':';
    appendPadded(out, time.second, 2);
    return out;
}

std::string logLine(const CivilTime& time, std::string_view message) {
    std::string line = formatTimestamp(time);
    line += ": ";
    // Escaping comes before the closing line feed is added, which would otherwise be escaped too.
    line += escapeControlCharacters(message);
    line += '\n';
    return line;
}

}  // namespace handover
