// A fresh directory per test beside the test program, in UTF-8 and UTF-16,
// removed when the test ends: the fixture of the tests that work on real
// files.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace testsupport {

class ScratchDirectoryTest : public ::testing::Test {
protected:
    // `folder`: the folder beside the test program that holds one directory
    // per test, named after the suite and the test.
    explicit ScratchDirectoryTest(const wchar_t* folder) : folder_(folder) {}

    void SetUp() override {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        directory_ = moduleDirectory() + L"\\" + folder_ + L"\\" + wide(name);
        makeFreshDirectory(directory_);
    }
    void TearDown() override {
        if (!other_.empty()) removeTree(other_);
        removeTree(directory_);
    }

    // A fresh folder on another file system (/dev/shm), or empty when there
    // is none; removed when the test ends.
    std::wstring otherVolume() {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        other_ = L"Z:\\dev\\shm\\handover-" + std::wstring(folder_) + L"-" + std::to_wstring(GetCurrentProcessId()) +
                 L"-" + std::to_wstring(counter.QuadPart);
        makeFreshDirectory(other_);
        if (!isDirectory(other_)) other_.clear();
        return other_;
    }

    std::wstring at(const std::wstring& name) const { return directory_ + L"\\" + name; }
    std::string path(const std::wstring& name) const { return utf8(at(name)); }

    std::wstring directory_;

private:
    const wchar_t* folder_;
    std::wstring other_;
};

}  // namespace testsupport
