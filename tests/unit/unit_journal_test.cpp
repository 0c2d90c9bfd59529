#include "core/unit_journal.h"

#include <gtest/gtest.h>

#include <vector>

namespace handover {
namespace {

std::vector<UnitJournal> everyJournal() {
    std::vector<UnitJournal> all;
    for (const UnitFinish finish : {UnitFinish::back, UnitFinish::forward}) {
        for (const bool archive : {false, true}) {
            for (const bool folder : {false, true}) all.push_back({finish, archive, folder});
        }
    }
    return all;
}

TEST(Crc32, MatchesTheStandardCheckValue) {
    EXPECT_EQ(crc32Of("123456789"), 0xCBF43926ul);
    EXPECT_EQ(crc32Of(""), 0ul);
    EXPECT_EQ(crc32Of(std::string(1, '\0')), 0xD202EF8Dul);
}

TEST(UnitJournal, DocumentIsTextWithItsLengthAndChecksumLast) {
    const std::string body =
        "handover unit journal 1\n"
        "finish back\n"
        "archive old\n"
        "folder none\n";
    char check[32];
    std::snprintf(check, sizeof check, "check %zu %08lx\n", body.size(), crc32Of(body));
    EXPECT_EQ(journalDocument({UnitFinish::back, true, false}), body + check);
}

TEST(UnitJournal, EveryRecordReadsBackAsItself) {
    for (const UnitJournal& journal : everyJournal()) {
        const std::optional<UnitJournal> read = parseJournal(journalDocument(journal));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, journal);
    }
}

// A record cut off while it was written, or changed on disk, must never be
// read as a decision: each changed bit, each cut and anything added is refused.
TEST(UnitJournal, AnyDamageIsRefused) {
    for (const UnitJournal& journal : everyJournal()) {
        const std::string document = journalDocument(journal);
        for (std::size_t at = 0; at < document.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string damaged = document;
                damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
                EXPECT_FALSE(parseJournal(damaged)) << "byte " << at << " bit " << bit;
            }
            EXPECT_FALSE(parseJournal(document.substr(0, at))) << "cut at " << at;
        }
        EXPECT_FALSE(parseJournal(document + "\n"));
        EXPECT_FALSE(parseJournal(document + document));
        EXPECT_FALSE(parseJournal(std::string(1, '\0') + document));
    }
    EXPECT_FALSE(parseJournal(""));
    EXPECT_FALSE(parseJournal(std::string(4096, '\0')));
}

// A record whose own check agrees but whose lines are not one of ours (a
// later format, a hand-made file) is refused as well.
TEST(UnitJournal, AnIntactRecordOfAnotherShapeIsRefused) {
    for (const char* body : {"handover unit journal 2\nfinish back\narchive old\nfolder old\n",
                             "handover unit journal 1\nfinish sideways\narchive old\nfolder old\n",
                             "handover unit journal 1\nfinish back\narchive old\n",
                             "handover unit journal 1\nfinish back\nfolder old\narchive old\n",
                             "handover unit journal 1\r\nfinish back\r\narchive old\r\nfolder old\r\n", ""}) {
        const std::string text = body;
        char check[32];
        std::snprintf(check, sizeof check, "check %zu %08lx\n", text.size(), crc32Of(text));
        EXPECT_FALSE(parseJournal(text + check)) << body;
    }
}

}  // namespace
}  // namespace handover
