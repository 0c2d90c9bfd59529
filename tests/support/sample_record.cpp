/*
 * Polls for a file every 50 ms and parses it into a map once it can be opened.
 */
#include "sample_record.h"

#include "test_files.h"

namespace testsupport {

std::wstring sampleAppPath() { return moduleDirectory() + L"\\sample_app.exe"; }

SampleRecord waitForRecord(const std::wstring& path, DWORD timeoutMilliseconds) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMilliseconds;
    SampleRecord record;
    for (;;) {
        bool exists = false;
        std::string text = readFileBytes(path, &exists);
        if (exists) {
            for (const std::string& line : splitLines(text)) {
                // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without
                // one are skipped, and a repeated key keeps its last value.
                size_t equals = line.find('=');
                if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
            }
            return record;
        }
        // Checked after the read, so even a timeout of 0 tries the file once.
        if (GetTickCount64() >= deadline) return record;
        Sleep(50);
    }
}

bool copySampleApp(const std::wstring& path) { return CopyFileW(sampleAppPath().c_str(), path.c_str(), FALSE) != 0; }

}  // namespace testsupport
