// The log line: the time stamp, ": ", the message with every control
// character but the tab written out, and one line feed; the only control
// characters in the line are tabs and that line feed, and a message without
// control characters is written as it is. A time of the usual ranges is 19
// characters that read back as that time. Input: seven bytes of time (when
// the first one is odd, the fields are the bytes taken modulo their usual
// ranges; else any values, negative ones included), then the message.
#include "core/log_line.h"
#include "fuzz_support.h"

namespace {

bool isControl(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

int fieldAt(std::string_view text, std::size_t at, std::size_t width) {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    using fuzz::shown;
    if (size < 7) return 0;
    const bool usual = data[0] & 1;
    CivilTime time;
    if (usual) {
        time = CivilTime{1601 + (data[1] | (data[2] << 8)) % 8399, 1 + data[3] % 12, 1 + data[4] % 31,
                         data[5] % 24, data[6] % 60, data[0] / 2 % 60};
    } else {
        time = CivilTime{static_cast<signed char>(data[1]) * 1000 + data[2], static_cast<signed char>(data[3]),
                         data[4], static_cast<signed char>(data[5]), data[6], data[0] - 128};
    }
    const std::string_view message(reinterpret_cast<const char*>(data) + 7, size - 7);

    const std::string stamp = formatTimestamp(time);
    const std::string line = logLine(time, message);
    const std::string context = "message " + shown(message) + "\nline " + shown(line);
    FUZZ_EXPECT(line.compare(0, stamp.size() + 2, stamp + ": ") == 0 && line.back() == '\n', context);
    const std::string_view written = std::string_view(line).substr(stamp.size() + 2, line.size() - stamp.size() - 3);

    std::size_t controls = 0;
    std::size_t lineBreaks = 0;
    for (char c : message) {
        controls += isControl(c);
        lineBreaks += c == '\n' || c == '\r';
    }
    for (char c : written) FUZZ_EXPECT(!isControl(c), context);
    // "\n" and "\r" are two characters, "\xHH" four.
    FUZZ_EXPECT(written.size() == message.size() + lineBreaks + 3 * (controls - lineBreaks), context);
    if (controls == 0) FUZZ_EXPECT(written == message, context);

    if (usual) {
        FUZZ_EXPECT(stamp.size() == 19 && stamp[4] == '-' && stamp[7] == '-' && stamp[10] == ' ' && stamp[13] == ':' &&
                        stamp[16] == ':' && fieldAt(stamp, 0, 4) == time.year && fieldAt(stamp, 5, 2) == time.month &&
                        fieldAt(stamp, 8, 2) == time.day && fieldAt(stamp, 11, 2) == time.hour &&
                        fieldAt(stamp, 14, 2) == time.minute && fieldAt(stamp, 17, 2) == time.second,
                    "stamp " + shown(stamp));
    }
    return 0;
}
