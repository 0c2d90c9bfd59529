// sleeper.exe: a process to wait for. Prints its process id on standard
// output, sleeps, and exits with the given code:
//   sleeper.exe <milliseconds | forever> [exit code]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: sleeper.exe <milliseconds | forever> [exit code]\n");
        return 125;
    }
    printf("%lu\n", GetCurrentProcessId());
    fflush(stdout);
    const DWORD milliseconds = strcmp(argv[1], "forever") == 0 ? INFINITE : strtoul(argv[1], nullptr, 10);
    const UINT exitCode = argc > 2 ? strtoul(argv[2], nullptr, 10) : 0;
    Sleep(milliseconds);
    ExitProcess(exitCode);
}
