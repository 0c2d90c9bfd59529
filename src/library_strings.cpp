// The C++ library's strings, instantiated here and built like the rest of
// the program. The library's own prebuilt copies carry an unwind entry for
// each member, and the linker keeps every unwind entry of every object it
// takes, with the function it names: once the program called one member of
// std::string, all of them were linked in, used or not (about a third of
// handover.exe). Built here, without unwind tables, only the members the
// program calls are kept, and the library's copies are never taken.
#include <string>

template class std::__cxx11::basic_string<char>;
template class std::__cxx11::basic_string<wchar_t>;
