/*
 * Waits for the app to quit by handing waitForExit the process to probe and a clock that spends
 * the time between probes on idle work.
 */
#include "stages/exit_wait.h"

#include "core/exit_wait.h"
#include "log.h"
#include "platform/clock.h"
#include "platform/process_check.h"

namespace handover {
namespace {

// Keeps only the pid, so each probe asks anew.
class MainProcess final : public ExitWaitHost {
public:
    explicit MainProcess(std::int64_t pid) : pid_(pid) {}
    bool isRunning() override { return isProcessRunning(pid_); }
    void log(std::string_view message) override { logToFile(message); }

private:
    std::int64_t pid_;
};

}  // namespace

bool waitForMainProcessExit(const UpdateRequest& request, IdleWork& work) {
    MainProcess mainProcess(request.pid);
    WorkingClock clock(systemClock(), work);
    return waitForExit(request.pid, clock, mainProcess);
}

}  // namespace handover
