// The one unit that talks to the Windows process interface.
#include <windows.h>

#include "platform/process_check.h"
#include "platform/windows/handles.h"

namespace handover {

bool isProcessRunning(std::int64_t pid) {
    // The system's process ids are 32 bits wide: -1 names 0xFFFFFFFF.
    const DWORD processId = static_cast<DWORD>(static_cast<std::uint64_t>(pid));
    // This run's own id: the app that had it is gone, and the system gave
    // its id to this process. Waiting for it would wait for itself.
    if (processId == GetCurrentProcessId()) return false;
    KernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process.valid()) return false;

    DWORD exitCode = 0;
    // Opened but unreadable counts as running, not as gone.
    if (!GetExitCodeProcess(process.get(), &exitCode)) return true;
    if (exitCode != STILL_ACTIVE) return false;

    // STILL_ACTIVE (259) is also an exit code a process can end with; the
    // process object's own state tells the two apart. The handle above is
    // still held, so the id cannot have passed to another process meanwhile.
    // When the object cannot be waited on, the exit code's answer stands.
    KernelHandle waitable(OpenProcess(SYNCHRONIZE, FALSE, processId));
    if (!waitable.valid()) return true;
    return WaitForSingleObject(waitable.get(), 0) != WAIT_OBJECT_0;
}

}  // namespace handover
