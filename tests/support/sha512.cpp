/*
 * Hashes a buffer through the Windows CNG calls and spells the digest as hex; a failure in any
 * step gives an empty string.
 */
#include "sha512.h"

#include <windows.h>

#include <bcrypt.h>

namespace testsupport {

std::string sha512Hex(std::string_view data) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[64] = {};
    // The chain stops at the first failing call (a negative status), so a handle not reached stays
    // null and the clean-up below skips it.
    const bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA512_ALGORITHM, nullptr, 0) >= 0 &&
                    BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0 &&
                    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                   static_cast<ULONG>(data.size()), 0) >= 0 &&
                    BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return std::string();
    std::string hex;
    for (unsigned char byte : digest) {
        // High half first: byte 0xA7 adds 'a', then '7'.
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

}  // namespace testsupport
