// The new app.asar.unpacked folder, when it is to be moved into place,
// checked in the time the wait would otherwise sleep through.
#pragma once

#include <string>

#include "core/idle_work.h"
#include "core/update_request.h"

namespace handover {

// A new folder moved into the app stays what it is there: a link inside it
// would lead out of the app (and every later update would refuse it), and a
// file held in it keeps it from being moved. It is checked for both while
// the app quits, after the work it is given (the new archive's hash), so
// that a folder of a few thousand files keeps the app closed no longer. A
// folder on another volume than the old archive is copied, and the copy
// refuses links itself: it is not checked here. Without --new-unpacked
// there is nothing to check.
class NewFolderCheck final : public IdleWork {
public:
    NewFolderCheck(const UpdateRequest& request, IdleWork& first);

    bool pending() override;
    void doSlice() override;

    // Whether `folder` is the folder checked, and the check found it fit to
    // be moved.
    bool passed(const std::string& folder) const;

private:
    IdleWork& first_;
    std::string folder_;
    // The folder the old archive lies in, where the new folder goes.
    std::string place_;
    bool done_ = false;
    bool passed_ = false;
};

}  // namespace handover
