// The pid and its decimal text: a text reads as a pid exactly when it is a
// sign and digits within the 64-bit range, checked against the digits as
// text; the pid then prints as those digits; and any 64-bit value prints as
// a text that reads back as that value. Input: the text; its first eight
// bytes are also taken as a value.
#include <cstring>

#include "core/decimal.h"
#include "core/pid.h"
#include "fuzz_support.h"

namespace {

// Decimal magnitudes as digits without leading zeros: the shorter is less,
// and of two of one length the one that sorts first.
bool notAbove(std::string_view digits, std::string_view limit) {
    if (digits.size() != limit.size()) return digits.size() < limit.size();
    return digits <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace handover;
    using fuzz::shown;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> pid = parsePid(text);

    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    bool wellFormed = !digits.empty();
    for (char c : digits) wellFormed = wellFormed && c >= '0' && c <= '9';
    if (!wellFormed) {
        FUZZ_EXPECT(!pid, "text " + shown(text) + " read as " + decimal(*pid));
        return 0;
    }
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits == "0") negative = false;
    const bool inRange = notAbove(digits, negative ? "9223372036854775808" : "9223372036854775807");
    if (!inRange) {
        FUZZ_EXPECT(!pid, "text " + shown(text) + " read as " + decimal(*pid));
    } else {
        FUZZ_EXPECT(pid && decimal(*pid) == (negative ? "-" : "") + std::string(digits),
                    "text " + shown(text) + (pid ? " read as " + decimal(*pid) : " not read"));
    }

    if (size >= 8) {
        std::int64_t value = 0;
        std::memcpy(&value, data, sizeof value);
        const std::string printed = decimal(value);
        FUZZ_EXPECT(parsePid(printed) == value, "value " + printed);
    }
    return 0;
}
