// The program catches no exception: an allocation failure or a string length
// error ends it either way. The C++ library's own helpers that throw them
// construct exception objects whose classes, messages and copy-on-write
// strings make up about a quarter of the executable; these replacements end
// the program at once instead. Linked into handover.exe, and into the test
// tool that checks how they end it, not into the tests themselves.
//
// Nothing is ever thrown, so nothing is ever caught or unwound: the C++
// runtime's exception machinery (the language handler, the unwinder, the
// emergency pool for exception objects), which the library's string code
// still names, is replaced by the entries below. The language handler is the
// only one the system may call (for a fault in a frame of the library's code
// while the fault is dispatched): it declines, as the full one does for any
// exception that is not a C++ one, and the fault ends the process as it
// would have. The others are reached only by a throw, which ends the process
// first.
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <new>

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

extern "C" {

EXCEPTION_DISPOSITION __gxx_personality_seh0(PEXCEPTION_RECORD, void*, PCONTEXT, void*) {
    return ExceptionContinueSearch;
}
[[noreturn]] void* __cxa_allocate_exception(std::size_t) { endProcess(); }
[[noreturn]] void __cxa_throw(void*, void*, void (*)(void*)) { endProcess(); }
[[noreturn]] void* __cxa_begin_catch(void*) { endProcess(); }
[[noreturn]] void __cxa_end_catch() { endProcess(); }
[[noreturn]] void __cxa_rethrow() { endProcess(); }
[[noreturn]] void _Unwind_Resume(void*) { endProcess(); }

}  // extern "C"

namespace std {

[[noreturn]] void __throw_bad_alloc() { endProcess(); }
[[noreturn]] void __throw_bad_array_new_length() { endProcess(); }
[[noreturn]] void __throw_logic_error(const char*) { endProcess(); }
[[noreturn]] void __throw_length_error(const char*) { endProcess(); }
[[noreturn]] void __throw_out_of_range(const char*) { endProcess(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { endProcess(); }
[[noreturn]] void __throw_invalid_argument(const char*) { endProcess(); }
[[noreturn]] void __throw_bad_function_call() { endProcess(); }

}  // namespace std

namespace __gnu_cxx {

// The library's default terminate handler prints the exception's demangled
// type, which links the demangler in.
void __verbose_terminate_handler() { endProcess(); }

}  // namespace __gnu_cxx

// The library's allocation throws std::bad_alloc when the heap is spent,
// and links in its exception classes and their type information to do so;
// these end the program there, as the throw would. The no-throw forms, which
// the program uses where it can go on without the memory, return nothing.
void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) endProcess();
    return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
