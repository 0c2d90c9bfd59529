// The program catches no exception: an allocation failure or a string length
// error ends it either way. The C++ library's own helpers that throw them
// construct exception objects whose classes, messages and copy-on-write
// strings make up about a quarter of the executable; these replacements end
// the program at once instead. Linked into handover.exe only, not into tests.
#include <cstdlib>

namespace std {

[[noreturn]] void __throw_bad_alloc() { std::abort(); }
[[noreturn]] void __throw_bad_array_new_length() { std::abort(); }
[[noreturn]] void __throw_logic_error(const char*) { std::abort(); }
[[noreturn]] void __throw_length_error(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range(const char*) { std::abort(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
[[noreturn]] void __throw_invalid_argument(const char*) { std::abort(); }

}  // namespace std

namespace __gnu_cxx {

// The library's default terminate handler prints the exception's demangled
// type, which links the demangler in.
void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
