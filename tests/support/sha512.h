// SHA-512 for the tests and tools, by the system's hash in one call (the
// updater hashes in slices, so a slice lost or hashed twice shows).
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Lower-case hex, 128 digits.
std::string sha512Hex(std::string_view data);

}  // namespace testsupport
