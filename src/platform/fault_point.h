// Fault points: the first line of each file operation the swap depends on.
//
// In the test-only build (HANDOVER_FAULT_POINTS defined, handover_faults.exe)
// every such call is counted, and the environment can make the k-th call fail
// with a chosen Windows error, or end the process right there as a crash or a
// power cut would; a test walks every k. In the shipped build the line is
// empty: nothing is counted, nothing is read from the environment, and the
// failure expression is not even compiled.
#pragma once

#if defined(HANDOVER_FAULT_POINTS)

#include <string>
#include <string_view>

namespace handover {

// What the environment says, read once at the first call:
//   HANDOVER_FAULT=<k>:<kind>    the k-th call (counted from 1) fails once;
//   HANDOVER_FAULT=<k>+:<kind>   the k-th call and every one after it fail;
//   HANDOVER_FAULT_TRACE=<path>  each call appends "<n> <operation> <path>" to
//                                that file before it goes on, ending in " !"
//                                and the kind when it is the call to fail;
// where <kind> is "sharing", "access", "full", "device", "missing" (the
// errors ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_DISK_FULL,
// ERROR_NOT_SAME_DEVICE, ERROR_PATH_NOT_FOUND) or "crash": the process ends
// with TerminateProcess and faultCrashExitCode, nothing else running first.
// A value that does not read this way ends the process with
// faultSpecExitCode at the first call, so that a test cannot miss its point.
constexpr unsigned long faultCrashExitCode = 0xE0FA0001;
constexpr unsigned long faultSpecExitCode = 0xE0FA0002;

// Counts this call of a file operation. True when it is the call to fail:
// the last-error value then holds the chosen error, and the operation returns
// its failure as if the system had refused it. Does not return when the call
// is the one at which the process is to end.
bool faultHere(std::string_view operation, const std::string& path);
bool faultHere(std::string_view operation, const std::wstring& path);

}  // namespace handover

#define HANDOVER_FAULT_POINT(operation, path, failure)              \
    do {                                                            \
        if (::handover::faultHere(operation, path)) return failure; \
    } while (false)

#else

#define HANDOVER_FAULT_POINT(operation, path, failure) \
    do {                                               \
    } while (false)

#endif
