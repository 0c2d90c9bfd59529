// What the checked swap asks of the system: the system's SHA-512, a file held
// so that nobody else can change it, renamed and removed through its handle,
// and a document written whole in place.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/sha512.h"
#include "scratch_directory.h"
#include "test_files.h"

namespace handover {
namespace {

using testsupport::pathExists;
using testsupport::readFileBytes;
using testsupport::utf8;
using testsupport::wide;
using testsupport::writeFileBytes;

// Writes the high four bits of each byte first, as published digests do: 0xCF becomes "cf". A
// digest of 64 bytes gives 128 characters.
std::string hex(const Sha512Digest& digest) {
    std::string text;
    for (unsigned char byte : digest) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 15];
    }
    return text;
}

// The published digests of "" and "abc", fed whole and in pieces.
TEST(Sha512, GivesThePublishedDigestsWhateverThePieces) {
    const std::string empty =
        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
        "a81a538327af927da3e";
    const std::string abc =
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
        "80e2a9ac94fa54ca49f";
    {
        Sha512Hash hash;
        std::optional<Sha512Digest> digest = hash.finish();
        ASSERT_TRUE(digest);
        EXPECT_EQ(hex(*digest), empty);
        // A finished hash gives nothing more.
        EXPECT_FALSE(hash.finish());
    }
    {
        Sha512Hash hash;
        hash.update("a", 1);
        // An empty piece between the others must leave the digest as it is.
        hash.update("", 0);
        hash.update("bc", 2);
        std::optional<Sha512Digest> digest = hash.finish();
        ASSERT_TRUE(digest);
        EXPECT_EQ(hex(*digest), abc);
    }
}

// Tests here call functions that return an optional error, so ASSERT_FALSE on such a call means
// that it succeeded. A File from openHeld stays tied to the file itself and not to its path, which
// is why it can be read, rewound, renamed and removed through the handle while others are kept
// out.
class HeldArchive : public testsupport::ScratchDirectoryTest {
protected:
    HeldArchive() : ScratchDirectoryTest(L"held-work") {}
};

TEST_F(HeldArchive, RefusesWritersRenamesAndDeletionWhileHeldAndReadsToTheEnd) {
    writeFileBytes(at(L"new.asar"), "bytes");
    File held;
    ASSERT_FALSE(openHeld(path(L"new.asar"), held));
    // This open shares everything, so a refusal can come only from the share mode of the held
    // handle.
    HANDLE writer = CreateFileW(at(L"new.asar").c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileW(at(L"new.asar").c_str(), at(L"moved").c_str()));
    EXPECT_FALSE(DeleteFileW(at(L"new.asar").c_str()));

    char buffer[16];
    std::size_t got = 0;
    // Three of the five bytes are asked for, and the next read goes on from there with the
    // remaining two, although the buffer has room for more.
    ASSERT_FALSE(readSome(held, path(L"new.asar"), buffer, 3, got));
    EXPECT_EQ(std::string(buffer, got), "byt");
    ASSERT_FALSE(readSome(held, path(L"new.asar"), buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "es");
    ASSERT_FALSE(readSome(held, path(L"new.asar"), buffer, sizeof buffer, got));
    // The end of the file is zero bytes without an error, so a reading loop has to look at both.
    EXPECT_EQ(got, 0u);
    ASSERT_FALSE(rewind(held, path(L"new.asar")));
    ASSERT_FALSE(readSome(held, path(L"new.asar"), buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "bytes");
}

TEST_F(HeldArchive, CannotBeHeldWhileAnotherProcessMayWriteIt) {
    writeFileBytes(at(L"new.asar"), "bytes");
    // Sharing is checked per handle and not per process, so a writer in this same process stands
    // in for another one.
    HANDLE writer = CreateFileW(at(L"new.asar").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    File held;
    std::optional<OsError> error = openHeld(path(L"new.asar"), held);
    // Closed before the assertions, as a failed ASSERT leaves the test at once and would leak the
    // handle.
    CloseHandle(writer);
    ASSERT_TRUE(error);
    // Finding the text at position 0 is a test for a prefix; the system's message after it is left
    // open.
    EXPECT_EQ(error->text().rfind("open " + path(L"new.asar") + ": ", 0), 0u) << error->text();
    // The file exists but is in use, which must not be confused with a missing file, as in the
    // next case.
    EXPECT_FALSE(namesNothing(*error));

    error = openHeld(path(L"missing.asar"), held);
    ASSERT_TRUE(error);
    EXPECT_TRUE(namesNothing(*error));
    CreateDirectoryW(at(L"folder").c_str(), nullptr);
    error = openHeld(path(L"folder"), held);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "open " + path(L"folder") + ": is a directory");
}

TEST_F(HeldArchive, MovesThroughItsHandleOntoAnExistingFile) {
    writeFileBytes(at(L"new.asar"), "new");
    writeFileBytes(at(L"app.asar"), "old");
    File held;
    ASSERT_FALSE(openHeld(path(L"new.asar"), held));
    ASSERT_FALSE(moveHeldReplacing(held, path(L"new.asar"), path(L"app.asar")));
    // The handle follows the file through the rename, so by now it is app.asar that is being held.
    held.close();
    EXPECT_EQ(readFileBytes(at(L"app.asar")), "new");
    EXPECT_FALSE(pathExists(at(L"new.asar")));
}

TEST_F(HeldArchive, AMoveToAnotherVolumeFailsAsNotTheSameDevice) {
    // Named after the counter too: process ids repeat across Wine prefixes.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const std::wstring other = L"Z:\\dev\\shm\\handover-held-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(counter.QuadPart);
    testsupport::makeFreshDirectory(other);
    // Without that folder there is no second volume to move to, so the test is skipped and does
    // not fail.
    if (!testsupport::isDirectory(other)) GTEST_SKIP() << "no /dev/shm here";
    writeFileBytes(other + L"\\new.asar", "new");
    writeFileBytes(at(L"app.asar"), "old");
    {
        File held;
        ASSERT_FALSE(openHeld(utf8(other + L"\\new.asar"), held));
        std::optional<OsError> error = moveHeldReplacing(held, utf8(other + L"\\new.asar"), path(L"app.asar"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, static_cast<unsigned long>(ERROR_NOT_SAME_DEVICE));
        EXPECT_EQ(error->text().rfind("rename " + utf8(other + L"\\new.asar") + " " + path(L"app.asar") + ": ", 0),
                  0u);
        // Removed through the handle: the file held, whatever its path names.
        EXPECT_FALSE(removeHeld(held, utf8(other + L"\\new.asar")));
        // Removal also closes the handle: Windows keeps a file marked for deletion until its last
        // handle is closed.
        EXPECT_FALSE(held.isOpen());
    }
    EXPECT_FALSE(pathExists(other + L"\\new.asar"));
    // The failed move must leave the file at the destination as it was.
    EXPECT_EQ(readFileBytes(at(L"app.asar")), "old");
    testsupport::removeTree(other);
}

TEST_F(HeldArchive, ADocumentIsWrittenWholeAndReplacesTheOldOne) {
    // Longer than the new document, so an overwrite without truncation would leave a tail behind.
    writeFileBytes(at(L"result.json"), "an older, longer document");
    ASSERT_FALSE(writeFileReplacing(path(L"result.json"), "{}\n"));
    EXPECT_EQ(readFileBytes(at(L"result.json")), "{}\n");
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(at(L"handover-*.new").c_str(), &found);
    // FindFirstFileW gives this value when nothing matches, so the work file was renamed or
    // removed.
    EXPECT_EQ(find, INVALID_HANDLE_VALUE) << "a work file stayed";
    if (find != INVALID_HANDLE_VALUE) FindClose(find);

    std::optional<OsError> error = writeFileReplacing(path(L"missing\\result.json"), "{}\n");
    ASSERT_TRUE(error);
    // The error names the work file and not result.json, which shows that the work file is opened
    // first and in the target's own folder. The rest of its name is not fixed, so just the start
    // is compared.
    EXPECT_EQ(error->text().rfind("open " + path(L"missing\\handover-"), 0), 0u) << error->text();
}

}  // namespace
}  // namespace handover
