// The old app.asar.unpacked folder, checked for a file that another process
// holds, in the time the wait would otherwise sleep through once the app is
// gone (the settle pause after its exit).
#pragma once

#include <cstdint>
#include <string>

#include "core/idle_work.h"
#include "core/update_request.h"

namespace handover {

// A unit update must not begin while a file of the old folder is held
// without letting it be removed. Checking a folder of a few thousand files
// takes a good part of a second; done here, after the app has exited and
// before the swap, it keeps the app closed no longer. It runs after the work
// it is given (the new archive's hash), and only once the app's process is
// gone: before that, the app's own files are held. Without --new-unpacked
// there is nothing to check.
class OldFolderCheck final : public IdleWork {
public:
    OldFolderCheck(const UpdateRequest& request, IdleWork& first);

    bool pending() override;
    void doSlice() override;

    // Whether `folder` is the folder checked, and the check found nothing
    // held in it. A run that changes the folder before its swap (finishing
    // a cut-off one) checks it again.
    bool passed(const std::string& folder) const;

private:
    IdleWork& first_;
    std::int64_t pid_;
    std::string folder_;
    bool done_ = false;
    bool passed_ = false;
};

}  // namespace handover
