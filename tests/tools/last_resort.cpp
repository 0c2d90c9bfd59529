// last_resort.exe: ends itself through one of the program's last-resort
// paths, linked with the same replacements as handover.exe. A GUI-subsystem
// program, like handover.exe, where the C runtime's abort would show a box.
//   last_resort.exe <at | length | alloc | terminate>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 125;
    const char* how = argv[1];
    if (strcmp(how, "at") == 0) {
        // An index out of range.
        return std::string().at(1);
    }
    if (strcmp(how, "length") == 0) {
        // More than a vector can ever hold.
        std::vector<char> items;
        items.reserve(items.max_size() + 1);
    } else if (strcmp(how, "alloc") == 0) {
        // More than an allocator can ever give.
        std::allocator<long long> allocator;
        allocator.deallocate(allocator.allocate(PTRDIFF_MAX / sizeof(long long) + 1), 0);
    } else if (strcmp(how, "terminate") == 0) {
        std::terminate();
    }
    return 124;
}
