// The program catches no exception: an allocation failure or a string length
// error ends it either way. The C++ library's own helpers that throw them
// construct exception objects whose classes, messages and copy-on-write
// strings make up about a quarter of the executable; these replacements end
// the program at once instead. Linked into handover.exe, and into the test
// tool that checks how they end it, not into the tests themselves.
#include <windows.h>

namespace {

// The exit status of a process ended here: a customer-defined error status
// (severity "error", customer bit set), which neither the system nor any
// other path of the program uses.
constexpr UINT lastResortExitCode = 0xE0DEAD01;

// Ends the process at once, without the C runtime's abort: that may show a
// modal message box, and in a GUI process started by an app that has quit,
// nobody would ever close it. Nothing else runs: no handler, no exit hook.
[[noreturn]] void endProcess() {
    TerminateProcess(GetCurrentProcess(), lastResortExitCode);
    // Not reached: ending one's own process does not return.
    ExitProcess(lastResortExitCode);
}

}  // namespace

namespace std {

[[noreturn]] void __throw_bad_alloc() { endProcess(); }
[[noreturn]] void __throw_bad_array_new_length() { endProcess(); }
[[noreturn]] void __throw_logic_error(const char*) { endProcess(); }
[[noreturn]] void __throw_length_error(const char*) { endProcess(); }
[[noreturn]] void __throw_out_of_range(const char*) { endProcess(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { endProcess(); }
[[noreturn]] void __throw_invalid_argument(const char*) { endProcess(); }

}  // namespace std

namespace __gnu_cxx {

// The library's default terminate handler prints the exception's demangled
// type, which links the demangler in.
void __verbose_terminate_handler() { endProcess(); }

}  // namespace __gnu_cxx
