#include "stages/new_archive_check.h"

#include "core/retry.h"
#include "log.h"
#include "platform/clock.h"

namespace handover {
namespace {

// About 3 ms of hashing on an ordinary machine: a probe of the exit wait
// comes at most that late.
constexpr std::size_t sliceBytes = 1024 * 1024;

}  // namespace

NewArchiveCheck::NewArchiveCheck(const std::string& newAsarPath, const std::optional<Sha512Digest>& expected)
    : path_(newAsarPath), expected_(expected) {
    if (!expected_) return;
    error_ = openHeld(path_, file_);
    // A reader that shares no deletion (a scanner, an indexer) may hold the
    // archive at this very moment: it is opened again when the swap begins.
    if (error_ && mayPassSoon(*error_)) {
        error_.reset();
        openLater_ = true;
        return;
    }
    if (!error_) startHash();
}

void NewArchiveCheck::startHash() {
    hash_.reset(new Sha512Hash());
    buffer_.reset(new char[sliceBytes]);
}

bool NewArchiveCheck::pending() { return file_.isOpen() && !error_ && !hashed_; }

void NewArchiveCheck::doSlice() {
    if (!pending()) return;
    std::size_t got = 0;
    error_ = readSome(file_, path_, buffer_.get(), sliceBytes, got);
    if (error_) return;
    if (got == 0) {
        hashed_ = true;
        return;
    }
    hash_->update(buffer_.get(), got);
}

bool NewArchiveCheck::verify() {
    if (!expected_) return true;
    if (openLater_) {
        openLater_ = false;
        // Tried again for as long as the other steps of the swap are.
        error_ = retryTransient(
            systemClock(), [&] { return openHeld(path_, file_); },
            [](const OsError& error) { return mayPassSoon(error); });
        if (!error_) startHash();
    }
    while (pending()) doSlice();
    if (error_ && namesNothing(*error_) && !file_.isOpen()) {
        logToFile("Error: New asar file not found: " + path_);
        return false;
    }
    if (error_) {
        logToFile("Error: Cannot read new asar file: " + error_->text());
        return false;
    }
    const std::optional<Sha512Digest> digest = hash_->finish();
    if (!digest) {
        OsError error;
        error.operation = "read";
        error.path = path_;
        error.fixedMessage = "the system's SHA-512 is unavailable";
        logToFile("Error: Cannot read new asar file: " + error.text());
        return false;
    }
    if (*digest != *expected_) {
        logToFile("Error: New asar file does not match its checksum: " + path_);
        return false;
    }
    if (auto error = rewind(file_, path_)) {
        logToFile("Error: Cannot read new asar file: " + error->text());
        return false;
    }
    return true;
}

File* NewArchiveCheck::held() { return file_.isOpen() ? &file_ : nullptr; }

void NewArchiveCheck::release() { file_.close(); }

}  // namespace handover
