/*
 * Pins the wording of error texts: systemMessage turns a code into words, and OsError::text puts
 * operation and paths in front of them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/os_error.h"

namespace handover {
namespace {

TEST(SystemMessage, IsTheSystemTextWithoutTrailingLineBreaks) {
    std::string message = systemMessage(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(message.empty());
    EXPECT_NE(message.back(), '\n');
    EXPECT_NE(message.back(), '\r');
    EXPECT_EQ(message.find("winapi error"), std::string::npos);
}

TEST(SystemMessage, UnknownCodeFallsBackToTheNumber) {
    // 0x2000BEEF is 536919791 in decimal. Bit 29 marks application-defined codes, so the system
    // has no text for it.
    EXPECT_EQ(systemMessage(0x2000BEEF), "winapi error #536919791");
}

TEST(OsErrorText, NamesOperationPathsAndMessage) {
    OsError open{"open", "C:\\a b\\x.asar", "", ERROR_FILE_NOT_FOUND, ""};
    EXPECT_EQ(open.text(), "open C:\\a b\\x.asar: " + systemMessage(ERROR_FILE_NOT_FOUND));
    OsError rename{"rename", "Z:\\dev\\shm\\n", "Z:\\tmp\\o", ERROR_NOT_SAME_DEVICE, ""};
    EXPECT_EQ(rename.text(), "rename Z:\\dev\\shm\\n Z:\\tmp\\o: " + systemMessage(ERROR_NOT_SAME_DEVICE));
    // With a text of its own and code 0, the error shows that text. Empty parts leave no stray
    // space or colon.
    OsError fixed{"RemoveAll", ".", "", 0, "invalid argument"};
    EXPECT_EQ(fixed.text(), "RemoveAll .: invalid argument");
    OsError bare{"", "", "", 0, "short write"};
    EXPECT_EQ(bare.text(), "short write");
}

}  // namespace
}  // namespace handover
