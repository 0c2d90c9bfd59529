// The record that sample_app.exe writes of how it was started.
#pragma once

#include <windows.h>

#include <map>
#include <string>

namespace testsupport {

using SampleRecord = std::map<std::string, std::string>;

// sample_app.exe next to the running test program.
std::wstring sampleAppPath();

// Waits up to timeoutMilliseconds for the record at `path` to appear (the app
// writes it whole, by a rename) and reads its "key=value" lines; empty when
// none came.
SampleRecord waitForRecord(const std::wstring& path, DWORD timeoutMilliseconds = 30000);

// Copies sample_app.exe to `path`.
bool copySampleApp(const std::wstring& path);

}  // namespace testsupport
