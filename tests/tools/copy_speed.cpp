// copy_speed.exe: the archive copy's throughput against the system's own file
// copy, for scripts/budget. Copies one file of the given size (MiB, default
// 256) from <from-directory> to <to-directory> both ways, alternately, three
// times each, and prints the best time of each and their ratio:
//   copy_speed.exe Z:\dev\shm\dir Z:\tmp\dir [MiB]
// The last line reads "ratio <fallback throughput / system throughput>".
// Both directories are made if needed, and the files in them removed at the end.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/files.h"
#include "platform/windows/wide.h"

namespace {

double seconds() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool writeSource(const std::wstring& path, unsigned long long size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    bool ok = true;
    for (unsigned long long done = 0; ok && done < size; done += chunk.size()) {
        DWORD put = 0;
        chunk[0] = static_cast<char>(done >> 20);  // no two chunks alike
        ok = WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &put, nullptr) && put == chunk.size();
    }
    CloseHandle(file);
    return ok;
}

// The fallback's own steps: open the source, create the destination, copy.
bool fallbackCopy(const std::string& from, const std::string& to) {
    handover::File source;
    handover::File destination;
    std::optional<handover::OsError> error = handover::openForReading(from, source);
    if (!error) error = handover::createForCopy(to, destination);
    if (!error) error = handover::copyContents(source, from, destination, to);
    if (error) std::fprintf(stderr, "%s\n", error->text().c_str());
    return !error;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: copy_speed <from-directory> <to-directory> [MiB]\n");
        return 2;
    }
    const std::wstring fromDirectory = argv[1];
    const std::wstring toDirectory = argv[2];
    const unsigned long long mebibytes = argc > 3 ? std::wcstoull(argv[3], nullptr, 10) : 256;
    CreateDirectoryW(fromDirectory.c_str(), nullptr);
    CreateDirectoryW(toDirectory.c_str(), nullptr);
    const std::wstring source = fromDirectory + L"\\copy-speed-source";
    const std::wstring destination = toDirectory + L"\\copy-speed-destination";

    int status = 0;
    double bestFallback = 1e30;
    double bestSystem = 1e30;
    if (!writeSource(source, mebibytes << 20)) {
        std::fprintf(stderr, "cannot write the source file\n");
        status = 1;
    }
    for (int round = 0; status == 0 && round < 3; ++round) {
        // Alternating, so that neither way always runs on a warmer system.
        for (int way = 0; way < 2 && status == 0; ++way) {
            const bool fallback = (round + way) % 2 == 0;
            DeleteFileW(destination.c_str());
            const double start = seconds();
            const bool ok = fallback ? fallbackCopy(handover::narrow(source), handover::narrow(destination))
                                     : CopyFileW(source.c_str(), destination.c_str(), FALSE) != 0;
            const double elapsed = seconds() - start;
            if (!ok) {
                std::fprintf(stderr, "%s copy failed\n", fallback ? "fallback" : "CopyFileW");
                status = 1;
            }
            double& best = fallback ? bestFallback : bestSystem;
            if (elapsed < best) best = elapsed;
        }
    }
    DeleteFileW(destination.c_str());
    DeleteFileW(source.c_str());
    RemoveDirectoryW(toDirectory.c_str());
    RemoveDirectoryW(fromDirectory.c_str());
    if (status != 0) return status;

    const double size = static_cast<double>(mebibytes);
    std::printf("fallback copy %.0f MiB/s, CopyFileW %.0f MiB/s (best of 3, %llu MiB)\n", size / bestFallback,
                size / bestSystem, mebibytes);
    std::printf("ratio %.2f\n", bestSystem / bestFallback);
    return 0;
}
