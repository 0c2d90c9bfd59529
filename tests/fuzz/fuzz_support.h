// What the fuzz targets share: the input read as fields, and a failed
// property reported so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace handover::fuzz {

// The input as fields separated by NUL bytes, at most `count` of them: the
// last one takes the rest of the input, NUL bytes and all. Fields the input
// does not reach are empty, so every target can read its fixed fields.
inline std::vector<std::string> fields(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::vector<std::string> out;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (out.size() + 1 < count) {
        const std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) break;
        out.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    out.emplace_back(input.substr(start < input.size() ? start : input.size()));
    while (out.size() < count) out.emplace_back();
    return out;
}

// Every field, however many there are.
inline std::vector<std::string> allFields(const std::uint8_t* data, std::size_t size) {
    return fields(data, size, size + 1);
}

// The text in quotes, a backslash and a quote with a backslash before them
// and every byte outside printable ASCII as \xHH: a failure report that a
// terminal shows as it is.
inline std::string shown(std::string_view text) {
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0x0F];
        }
    }
    return out + "\"";
}

inline std::string shown(std::u16string_view text) {
    std::string out = "u\"";
    for (char16_t unit : text) {
        char hex[8];
        if (unit == u'\\' || unit == u'"') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(unit));
            out += hex;
        }
    }
    return out + "\"";
}

// Texts in a list, each shown, a blank after each.
inline std::string shown(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += shown(text) + " ";
    return out;
}

// The characters of Windows paths and names, as the core reads them.
inline bool isSeparator(char c) { return c == '\\' || c == '/'; }
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

[[noreturn]] inline void failed(const char* property, const std::string& detail, const char* file, int line) {
    std::fprintf(stderr, "\n%s:%d: property failed: %s\n%s\n", file, line, property, detail.c_str());
    std::abort();
}

}  // namespace handover::fuzz

// Checks a stated promise; on failure prints it with `detail` (the values
// that broke it) and aborts, which libFuzzer counts as a finding.
#define FUZZ_EXPECT(condition, detail)                                                 \
    do {                                                                               \
        if (!(condition)) ::handover::fuzz::failed(#condition, (detail), __FILE__, __LINE__); \
    } while (0)
