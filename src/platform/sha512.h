// SHA-512, computed by the system's own implementation.
#pragma once

#include <cstddef>
#include <optional>

#include "core/sha512_hex.h"

namespace handover {

// Fed in pieces, finished once. A failure of the system's hash (it has no
// SHA-512, or refuses a piece) makes finish() give nothing.
class Sha512Hash {
public:
    Sha512Hash();
    Sha512Hash(const Sha512Hash&) = delete;
    Sha512Hash& operator=(const Sha512Hash&) = delete;
    ~Sha512Hash();

    void update(const char* data, std::size_t size);
    std::optional<Sha512Digest> finish();

private:
    void* algorithm_ = nullptr;
    void* hash_ = nullptr;
    bool failed_ = false;
};

}  // namespace handover
