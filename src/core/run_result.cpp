/*
 * Builds the JSON object, one line ended by a line feed, that reports how a run ended.
 * resultDocument writes the keys in a fixed order and passes its texts through jsonString, which
 * decodes them to UTF-16 and writes surrogate pairs whole, leaving other units to appendEscaped.
 * isErrorLine and formatUtcTime stand apart from that path.
 */
#include "core/run_result.h"

#include "core/decimal.h"
#include "core/wtf8.h"

namespace handover {
namespace {

bool isSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUnitEscape(std::string& out, char16_t unit) {
    static const char hexDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(unit >> shift) & 0xF];
}

void appendEscaped(std::string& out, char16_t unit) {
    switch (unit) {
    case u'"':
        out += "\\\"";
        return;
    case u'\\':
        out += "\\\\";
        return;
    case u'\b':
        out += "\\b";
        return;
    case u'\f':
        out += "\\f";
        return;
    case u'\n':
        out += "\\n";
        return;
    case u'\r':
        out += "\\r";
        return;
    case u'\t':
        out += "\\t";
        return;
    default:
        break;
    }
    // JSON forbids raw control characters below 0x20. A surrogate that gets here has no partner
    // and no valid UTF-8 form, so it is escaped too.
    if (unit < 0x20 || isSurrogate(unit)) {
        appendUnitEscape(out, unit);
    } else {
        out += wtf8FromUtf16(std::u16string_view(&unit, 1));
    }
}

}  // namespace

bool isErrorLine(std::string_view message) {
    // substr stops at the end of a shorter message, so no length check is needed. Case counts.
    return message.substr(0, 5) == "Error" || message.substr(0, 9) == "Failed to";
}

const char* outcomeName(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::updated:
        return "updated";
    case RunOutcome::relaunchFailed:
        return "relaunch-failed";
    case RunOutcome::failed:
        return "failed";
    case RunOutcome::restoreFailed:
        return "restore-failed";
    case RunOutcome::refused:
        return "refused";
    case RunOutcome::timedOut:
        return "timed-out";
    }
    // Reached only by a value outside the enumerators.
    return "refused";
}

std::string jsonString(std::string_view text) {
    // Decoded to UTF-16 units, where an unpaired surrogate is one unit of its
    // own and a byte that is not well-formed is U+FFFD.
    const std::u16string units = utf16FromWtf8(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (isHighSurrogate(units[i]) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            out += wtf8FromUtf16(std::u16string_view(&units[i], 2));
            // Skips the low half, already written: D83D DE00 goes out once, as one four-byte
            // character.
            ++i;
            continue;
        }
        appendEscaped(out, units[i]);
    }
    out += '"';
    return out;
}

std::string formatUtcTime(const CivilTime& utc, int millisecond) {
    std::string text = formatTimestamp(utc);
    // Replaces the character after a ten-character date, so the timestamp must be longer than
    // that.
    text[10] = 'T';
    // Expects 0 to 999, padded to three digits: 7 gives ".007Z". The closing zero lets the array
    // be appended as a C string.
    const char milli[] = {'.', static_cast<char>('0' + millisecond / 100 % 10),
                          static_cast<char>('0' + millisecond / 10 % 10), static_cast<char>('0' + millisecond % 10),
                          'Z', '\0'};
    return text + milli;
}

std::string resultDocument(const RunResult& result) {
    std::string document = "{\"outcome\":";
    document += jsonString(outcomeName(result.outcome));
    document += ",\"message\":";
    document += jsonString(result.message);
    document += ",\"error\":";
    // An absent error is written as null, so the key is present either way.
    document += result.error ? jsonString(*result.error) : std::string("null");
    document += ",\"relaunchedPid\":";
    document += result.relaunchedPid ? decimal(*result.relaunchedPid) : std::string("null");
    document += ",\"time\":";
    document += jsonString(result.time);
    document += ",\"log\":";
    document += jsonString(result.logPath);
    document += "}\n";
    return document;
}

}  // namespace handover
