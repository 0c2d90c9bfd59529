// Reading the process id from its option text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace handover {

// An optional "+" or "-", then one or more decimal digits and nothing else,
// within the signed 64-bit range. Anything else gives no value.
std::optional<std::int64_t> parsePid(std::string_view text);

}  // namespace handover
