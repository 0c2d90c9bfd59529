/*
 * Computes a SHA-512 digest through the Windows CNG library. The constructor opens the provider
 * and a hash object, update feeds it bytes, and finish gives the digest once. failed_ carries a
 * failure at one step to the later ones: update then does nothing and finish returns nothing, so
 * checking finish's result is enough.
 */
#include <windows.h>

#include <bcrypt.h>

#include "platform/sha512.h"

namespace handover {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

Sha512Hash::Sha512Hash() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA512_ALGORITHM, nullptr, 0))) {
        failed_ = true;
        return;
    }
    // Stored before the next step, so that the destructor closes the provider even when no hash
    // object can be made.
    algorithm_ = algorithm;
    // The system keeps the hash object's memory itself (no buffer given).
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        failed_ = true;
        return;
    }
    hash_ = hash;
}

Sha512Hash::~Sha512Hash() {
    if (hash_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash_));
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(algorithm_), 0);
}

void Sha512Hash::update(const char* data, std::size_t size) {
    while (!failed_ && size > 0) {
        // CNG takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5 GiB is
        // fed as 1, 1 and 0.5.
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        PUCHAR bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data));
        if (!succeeded(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(hash_), bytes, piece, 0))) failed_ = true;
        data += piece;
        size -= piece;
    }
}

std::optional<Sha512Digest> Sha512Hash::finish() {
    if (failed_) return std::nullopt;
    Sha512Digest digest{};
    failed_ = !succeeded(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(hash_), digest.data(),
                                          static_cast<ULONG>(digest.size()), 0));
    if (failed_) return std::nullopt;
    // A finished hash takes nothing more.
    failed_ = true;
    return digest;
}

}  // namespace handover
