// What the built handover.exe carries: the subsystem, the manifest and the
// version resource, read from the file the way Windows reads them.
#include "harness.h"

namespace e2e {
namespace {

// Maps the built program as data before each test and checks its headers and embedded resources.
// The resource tests go through one lookup helper that copies the bytes out, then search them for
// expected text. The header test reads the raw file instead and doesn't use the mapping.
class Artifact : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryExW(HandoverRun::handoverPath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr) << GetLastError();
    }
    // Runs even when the assertion in SetUp has failed, hence the null check.
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    std::string resource(const wchar_t* type, const wchar_t* name) const {
        HRSRC found = FindResourceW(module_, name, type);
        // A missing resource comes back as an empty string, so callers assert on emptiness before
        // they search.
        if (found == nullptr) return std::string();
        HGLOBAL loaded = LoadResource(module_, found);
        return std::string(static_cast<const char*>(LockResource(loaded)), SizeofResource(module_, found));
    }
    HMODULE module_ = nullptr;
};

TEST_F(Artifact, IsAWindowsGuiProgram) {
    std::string image = testsupport::readFileBytes(HandoverRun::handoverPath());
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    // The header offset comes from the file itself, so it is checked before the cast below uses
    // it: at offset 256, with 264 bytes of headers, the file must be longer than 520 bytes.
    ASSERT_LT(size_t(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64), image.size());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST_F(Artifact, ManifestAsksForNoElevationAndLongPaths) {
    std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty()) << "no application manifest";
    EXPECT_NE(manifest.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
    // Matches from the value on, so attributes in the opening tag don't matter.
    EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos);
    for (const char* windows : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        EXPECT_NE(manifest.find(std::string("supportedOS Id=\"") + windows + "\""), std::string::npos) << windows;
    }
}

TEST_F(Artifact, VersionResourceNamesTheProduct) {
    std::string version = resource(MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(version.empty()) << "no version resource";
    // The string table is UTF-16; look for the product name as such.
    std::wstring text(reinterpret_cast<const wchar_t*>(version.data()), version.size() / 2);
    size_t key = text.find(L"ProductName");
    ASSERT_NE(key, std::wstring::npos);
    // Searching from the key on keeps an earlier mention of the name, in another entry, from
    // passing.
    EXPECT_NE(text.find(L"Handover", key), std::wstring::npos);
    EXPECT_NE(text.find(L"FileVersion"), std::wstring::npos);
    EXPECT_NE(text.find(L"ProductVersion"), std::wstring::npos);
}

}  // namespace
}  // namespace e2e
