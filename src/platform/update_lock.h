// One update of an archive at a time, across processes.
#pragma once

#include <string>

namespace handover {

// Takes the lock for updates of the archive at `archivePath` while it lives.
// The lock is named after the identity of the archive's folder and the long
// name of the archive, case-folded, so that every spelling of one path shares
// it (case, "..", short names, "\\?\" and "\\.\", a linked folder, another
// drive letter for the same folder); it lives in the session's namespace and
// is not inherited by child processes. When the system cannot make the lock at
// all the update goes on without it: the lock guards against a second
// updater started by mistake, and is no reason to leave the app un-updated.
class UpdateLock {
public:
    explicit UpdateLock(const std::string& archivePath);
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock();

    // True when another process holds the lock.
    bool heldElsewhere() const { return heldElsewhere_; }

private:
    void* mutex_ = nullptr;
    bool owned_ = false;
    bool heldElsewhere_ = false;
};

}  // namespace handover
