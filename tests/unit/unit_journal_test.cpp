/*
 * Holds a unit journal record to one exact text, because the record decides whether a cut-off
 * switch goes back or forward. Records built by journalOf are written by journalDocument and read
 * again by parseJournal, which gives nothing for text it refuses. Refusals are tested in two ways:
 * whole documents are damaged, and wrong bodies get a matching check line from withCheck, so that
 * only their own lines can refuse them.
 */
#include "core/unit_journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace handover {
namespace {

// A record; the old ones' identities only where an old one stood.
UnitJournal journalOf(UnitFinish finish, bool archive, bool folder, FileIdentity newArchive = {},
                      FileIdentity newFolder = {}, FileIdentity oldArchive = {}, FileIdentity oldFolder = {}) {
    UnitJournal journal;
    journal.finish = finish;
    journal.hadOldArchive = archive;
    journal.hadOldFolder = folder;
    // An old identity passed without its flag is dropped, so the record does not name an old one
    // it says was not there. everyJournal relies on this when it passes all four identities for
    // each pair of flags.
    if (archive) journal.oldArchive = oldArchive;
    if (folder) journal.oldFolder = oldFolder;
    journal.newArchive = newArchive;
    journal.newFolder = newFolder;
    return journal;
}

// Every word a record can say, with identities unknown, small and as large
// as they go.
std::vector<UnitJournal> everyJournal() {
    std::vector<UnitJournal> all;
    // The largest values fill the 8 and 16 hex digits of a written identity. With the empty and
    // the middle ones this makes 24 records, three for each of the eight choices of word and
    // flags.
    const FileIdentity largest{0xFFFFFFFFul, 0xFFFFFFFFFFFFFFFFull};
    for (const UnitFinish finish : {UnitFinish::back, UnitFinish::forward}) {
        for (const bool archive : {false, true}) {
            for (const bool folder : {false, true}) {
                all.push_back(journalOf(finish, archive, folder));
                all.push_back(journalOf(finish, archive, folder, {0x1234ul, 0x5ull}, {0x1234ul, 0xA0B0C0D0E0F01020ull},
                                        {0x1234ul, 0x6ull}, {0x1234ul, 0x7ull}));
                all.push_back(journalOf(finish, archive, folder, largest, largest, largest, largest));
            }
        }
    }
    return all;
}

// Ends a body with the check line of a journal document: the length in bytes as a decimal number
// and the CRC-32 as eight lower-case hex digits, both taken over the body alone.
std::string withCheck(const std::string& body) {
    char check[32];
    std::snprintf(check, sizeof check, "check %zu %08lx\n", body.size(), crc32Of(body));
    return body + check;
}

TEST(Crc32, MatchesTheStandardCheckValue) {
    EXPECT_EQ(crc32Of("123456789"), 0xCBF43926ul);
    EXPECT_EQ(crc32Of(""), 0ul);
    // A lone zero byte must differ from empty text, so the checksum has to go by the string's
    // length and not stop at a null.
    EXPECT_EQ(crc32Of(std::string(1, '\0')), 0xD202EF8Dul);
}

TEST(UnitJournal, DocumentIsTextWithItsLengthAndChecksumLast) {
    const std::string body =
        "handover unit journal 2\n"
        "finish back\n"
        "archive old 0000abcd-0000000000000009\n"
        "folder none\n"
        "new archive 0000abcd-00000000000f0001\n"
        "new folder 0000abcd-0000000000000000\n";
    // 0xABCD is padded to eight digits and 0xF0001 to sixteen. The new folder's second part is
    // written out although it is 0, while the missing old folder is just none. The body has 161
    // bytes, so the last line begins with check 161.
    EXPECT_EQ(journalDocument(journalOf(UnitFinish::back, true, false, {0xABCDul, 0xF0001ull}, {0xABCDul, 0},
                                        {0xABCDul, 9})),
              withCheck(body));
}

// A record of the first version, which a run cut off by an earlier build
// leaves, reads as it did: its word, with no identities.
TEST(UnitJournal, AFirstVersionRecordReadsWithoutIdentities) {
    for (const bool forward : {false, true}) {
        const std::string body = std::string("handover unit journal 1\n") +
                                 (forward ? "finish forward\n" : "finish back\n") + "archive old\nfolder none\n";
        const std::optional<UnitJournal> read = parseJournal(withCheck(body));
        ASSERT_TRUE(read.has_value()) << body;
        // The expected record has no identities at all, so the old archive's must stay empty too,
        // though the record says there was one.
        EXPECT_EQ(*read, journalOf(forward ? UnitFinish::forward : UnitFinish::back, true, false));
        EXPECT_FALSE(isKnown(read->newArchive));
        EXPECT_FALSE(isKnown(read->newFolder));
    }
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
                // Bit 5 turns an a into an A, so a checksum digit that still means the same number
                // must be refused as well.
                damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
                EXPECT_FALSE(parseJournal(damaged)) << "byte " << at << " bit " << bit;
            }
            // The cuts run from the empty text to a document that lacks just its final newline.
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
    // Among these are identities missing from version 2 or present in version 1, an identity after
    // none, an upper-case hex digit, a first part of four digits instead of eight, lines swapped
    // or left out, a doubled space, a blank line at the end and CRLF line ends.
    for (const char* body : {"handover unit journal 2\nfinish back\narchive old\nfolder old\n",
                             "handover unit journal 3\nfinish back\narchive old\nfolder old\n",
                             "handover unit journal 1\nfinish back\narchive old\nfolder old\n"
                             "new archive 00000001-0000000000000002\nnew folder 00000001-0000000000000003\n",
                             "handover unit journal 2\nfinish back\narchive old\nfolder old\n"
                             "new archive 00000001-0000000000000002\nnew folder 00000001-0000000000000003\n",
                             "handover unit journal 2\nfinish back\narchive old 00000001-0000000000000004\n"
                             "folder none 00000001-0000000000000005\n"
                             "new archive 00000001-0000000000000002\nnew folder 00000001-0000000000000003\n",
                             "handover unit journal 2\nfinish back\narchive old 00000001-0000000000000004\n"
                             "folder none\n"
                             "new archive 00000001-000000000000000A\nnew folder 00000001-0000000000000003\n",
                             "handover unit journal 2\nfinish back\narchive none\nfolder none\n"
                             "new archive 0001-0000000000000002\nnew folder 00000001-0000000000000003\n",
                             "handover unit journal 2\nfinish back\narchive none\nfolder none\n"
                             "new folder 00000001-0000000000000003\nnew archive 00000001-0000000000000002\n",
                             "handover unit journal 2\nfinish back\narchive none\nfolder none\n"
                             "new archive 00000001-0000000000000002\nnew folder 00000001-0000000000000003\n\n",
                             "handover unit journal 2\nfinish back\narchive none\nfolder none\n"
                             "new archive  00000001-0000000000000002\nnew folder 00000001-0000000000000003\n",
                             "handover unit journal 1\nfinish sideways\narchive old\nfolder old\n",
                             "handover unit journal 1\nfinish back\narchive old\n",
                             "handover unit journal 1\nfinish back\nfolder old\narchive old\n",
                             "handover unit journal 1\r\nfinish back\r\narchive old\r\nfolder old\r\n", ""}) {
        EXPECT_FALSE(parseJournal(withCheck(body))) << body;
    }
}

}  // namespace
}  // namespace handover
