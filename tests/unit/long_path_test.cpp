#include "core/long_path.h"

#include <gtest/gtest.h>

namespace handover {
namespace {

// 25 elements of 10 bytes: "d01234567\d01234567\...\" (250 bytes).
const std::string deep = [] {
    std::string out;
    for (int i = 0; i < 25; ++i) out += "d01234567\\";
    return out;
}();
const std::string deepSlashes = [] {
    std::string out;
    for (int i = 0; i < 25; ++i) out += "d01234567/";
    return out;
}();

TEST(LongPathForm, AbsoluteAndRelativePathsOfTheLimitOrMore) {
    struct Case {
        std::string path;
        std::string currentDirectory;
        std::string form;
    } cases[] = {
        {"C:\\" + deep + "app.asar", "D:\\work", "\\\\?\\C:\\" + deep + "app.asar"},
        {"c:/" + deepSlashes + "app.asar", "D:\\work", "\\\\?\\c:\\" + deep + "app.asar"},
        // The extended form is not processed by the system, so the path is
        // cleaned first.
        {"C:\\x\\..\\" + deep + ".\\app.asar", "D:\\", "\\\\?\\C:\\" + deep + "app.asar"},
        {"C:\\\\" + deep + "\\\\app.asar", "D:\\", "\\\\?\\C:\\" + deep + "app.asar"},
        {"\\\\server\\share\\" + deep + "app.asar", "C:\\", "\\\\?\\UNC\\server\\share\\" + deep + "app.asar"},
        {"//server/share/" + deepSlashes + "app.asar", "C:\\", "\\\\?\\UNC\\server\\share\\" + deep + "app.asar"},
        {deep + "app.asar", "C:\\work", "\\\\?\\C:\\work\\" + deep + "app.asar"},
        {deep + "app.asar", "C:\\work\\", "\\\\?\\C:\\work\\" + deep + "app.asar"},
        {"..\\" + deep + "app.asar", "C:\\work\\sub", "\\\\?\\C:\\work\\" + deep + "app.asar"},
        {deep + "app.asar", "\\\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\dir\\" + deep + "app.asar"},
        {"\\" + deep + "app.asar", "C:\\work", "\\\\?\\C:\\" + deep + "app.asar"},
        {"\\" + deep + "app.asar", "\\\\server\\share\\dir", "\\\\?\\UNC\\server\\share\\" + deep + "app.asar"},
        {"c:" + deep + "app.asar", "C:\\work", "\\\\?\\C:\\work\\" + deep + "app.asar"},
        // Non-ASCII names are counted in bytes and kept as they are.
        {"C:\\" + deep + "\xC3\xA9.asar", "D:\\", "\\\\?\\C:\\" + deep + "\xC3\xA9.asar"},
        // Names that only begin like a device's, and a device name that is
        // not the last element.
        {"C:\\" + deep + "NULL", "D:\\", "\\\\?\\C:\\" + deep + "NULL"},
        {"C:\\" + deep + "com10.asar", "D:\\", "\\\\?\\C:\\" + deep + "com10.asar"},
        {"C:\\" + deep + "console", "D:\\", "\\\\?\\C:\\" + deep + "console"},
        {"C:\\" + deep + "nul\\app.asar", "D:\\", "\\\\?\\C:\\" + deep + "nul\\app.asar"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(longPathForm(c.path, c.currentDirectory), std::optional<std::string>(c.form))
            << c.path << " in " << c.currentDirectory;
    }
}

TEST(LongPathForm, TheLimitCountsBytesOfTheAbsolutePath) {
    // "C:\" + 242 bytes + ".xy" = 248; one byte less the second time.
    const std::string base = "C:\\" + std::string(242, 'a');
    EXPECT_EQ(longPathForm(base + ".xy", "D:\\"), "\\\\?\\" + base + ".xy");  // 248
    EXPECT_EQ(longPathForm(base + ".x", "D:\\"), std::nullopt);                // 247
    // A relative path is counted together with the current directory.
    const std::string name(237, 'n');  // "C:\work" + "\" + 237 + ".asar" = 250
    EXPECT_EQ(longPathForm(name + ".asar", "C:\\work"), "\\\\?\\C:\\work\\" + name + ".asar");
    EXPECT_EQ(longPathForm("app.asar", "C:\\work"), std::nullopt);
    // Two non-ASCII letters of two bytes each: 244 + 4 = 248 bytes, 246 letters.
    const std::string letters = "C:\\" + std::string(241, 'a') + "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(letters.size(), 248u);
    EXPECT_EQ(longPathForm(letters, "D:\\"), "\\\\?\\" + letters);
}

TEST(LongPathForm, NothingWhenNoFormNamesTheSameFile) {
    struct Case {
        std::string path;
        std::string currentDirectory;
    } cases[] = {
        {"", "C:\\work\\" + deep},
        {"\\\\?\\C:\\" + deep + "app.asar", "C:\\"},
        {"\\\\.\\C:\\" + deep + "app.asar", "C:\\"},
        {"\\??\\C:\\" + deep + "app.asar", "C:\\"},
        {"//?/C:/" + deepSlashes + "app.asar", "C:\\"},
        // Only the current directory of the current drive is known.
        {"D:" + deep + "app.asar", "C:\\work"},
        // A current directory that is not absolute.
        {deep + "app.asar", "work"},
        {deep + "app.asar", ""},
        {deep + "app.asar", "\\\\?\\C:\\work"},
        // A server without a share.
        {"\\\\" + std::string(250, 's'), "C:\\"},
        // Elements the system would trim.
        {"C:\\" + deep + "app.asar.", "C:\\"},
        {"C:\\" + deep + "app.asar ", "C:\\"},
        {"C:\\dir.\\" + deep + "app.asar", "C:\\"},
        {"C:\\" + deep + "app" + std::string(1, '\0') + ".asar", "C:\\"},
        // A reserved device name as the last element, in any case, with an
        // extension, a stream or blanks: the system would open the device.
        {"C:\\" + deep + "NUL", "C:\\"},
        {"C:\\" + deep + "nul.asar", "C:\\"},
        {"C:\\" + deep + "Con .txt", "C:\\"},
        {"C:\\" + deep + "aux:stream", "C:\\"},
        {"C:\\" + deep + "prn", "C:\\"},
        {deep + "COM1", "C:\\work"},
        {"C:\\" + deep + "lpt9.x.y", "C:\\"},
        {"C:\\" + deep + "COM0", "C:\\"},
        {"C:\\" + deep + "lpt\xC2\xB2", "C:\\"},
        {"C:\\" + deep + "app\\..\\NUL", "C:\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(longPathForm(c.path, c.currentDirectory), std::nullopt) << c.path << " in " << c.currentDirectory;
    }
}

}  // namespace
}  // namespace handover
