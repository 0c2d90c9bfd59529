// The new archive checked against the SHA-512 it was given, and held from
// before the wait until it is in place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/idle_work.h"
#include "core/sha512_hex.h"
#include "platform/files.h"
#include "platform/sha512.h"

namespace handover {

// With a checksum, the new archive is opened at once and held so that no
// other process can write, rename or delete it; its hash is computed in
// slices while the app quits (the exit wait's idle time), and the swap puts
// in place, through the same handle, exactly the bytes hashed. Without one,
// nothing is opened and everything is as if this did not exist.
class NewArchiveCheck final : public IdleWork {
public:
    NewArchiveCheck(const std::string& newAsarPath, const std::optional<Sha512Digest>& expected);

    bool pending() override;
    void doSlice() override;

    // At the start of the replacement: finishes the hash and tells whether
    // the archive may be put in place. When not, it has logged why ("not
    // found", "cannot read", or "does not match its checksum"), and nothing
    // has changed.
    bool verify();

    // The held archive once verify() said yes; nothing without a checksum.
    File* held();

    // Lets go of the archive: before anything else may open it (the app).
    void release();

private:
    void startHash();

    std::string path_;
    std::optional<Sha512Digest> expected_;
    File file_;
    std::optional<OsError> error_;
    std::unique_ptr<Sha512Hash> hash_;
    std::unique_ptr<char[]> buffer_;
    bool hashed_ = false;
    // The first open was refused for a moment: verify() opens it.
    bool openLater_ = false;
};

}  // namespace handover
