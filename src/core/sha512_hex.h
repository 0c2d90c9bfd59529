// The SHA-512 of the new archive as the command line gives it.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace handover {

using Sha512Digest = std::array<unsigned char, 64>;

// Exactly 128 hex digits, either case, nothing else: the digest they spell.
// Nothing for any other text.
std::optional<Sha512Digest> parseSha512Hex(std::string_view text);

}  // namespace handover
