/*
 * Builds decimal text by collecting digits lowest first, then emitting them in reverse.
 */
#include "core/decimal.h"

namespace handover {

std::string decimal(std::int64_t value) {
    char digits[24];
    int count = 0;
    // Negating as unsigned keeps the smallest int64 value, whose magnitude int64 cannot hold, from
    // overflowing.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::string out;
    if (value < 0) out += '-';
    while (count > 0) out += digits[--count];
    return out;
}

}  // namespace handover
