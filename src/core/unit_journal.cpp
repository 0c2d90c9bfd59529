#include "core/unit_journal.h"

#include "core/decimal.h"

namespace handover {
namespace {

constexpr std::string_view firstLine = "handover unit journal 1\n";
constexpr std::string_view checkWord = "check ";
constexpr const char* hexDigits = "0123456789abcdef";

std::string hex8(unsigned long value) {
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = hexDigits[value & 0xF];
    return text;
}

std::string body(const UnitJournal& journal) {
    std::string text(firstLine);
    text += journal.finish == UnitFinish::forward ? "finish forward\n" : "finish back\n";
    text += journal.hadOldArchive ? "archive old\n" : "archive none\n";
    text += journal.hadOldFolder ? "folder old\n" : "folder none\n";
    return text;
}

std::string checkLine(std::string_view text) {
    return std::string(checkWord) + decimal(static_cast<std::int64_t>(text.size())) + " " + hex8(crc32Of(text)) +
           "\n";
}

}  // namespace

unsigned long crc32Of(std::string_view bytes) {
    unsigned long crc = 0xFFFFFFFFul;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320ul & (0ul - (crc & 1ul)));
    }
    return (crc ^ 0xFFFFFFFFul) & 0xFFFFFFFFul;
}

std::string journalDocument(const UnitJournal& journal) {
    const std::string text = body(journal);
    return text + checkLine(text);
}

// The check line comes first: its length must be where the lines before it
// end and its checksum theirs. Those lines must then be, byte for byte, one
// of the eight records there are.
std::optional<UnitJournal> parseJournal(std::string_view bytes) {
    const std::size_t checkAt = bytes.rfind(checkWord);
    if (checkAt == std::string_view::npos) return std::nullopt;
    const std::string_view text = bytes.substr(0, checkAt);
    if (bytes.substr(checkAt) != checkLine(text)) return std::nullopt;
    for (const UnitFinish finish : {UnitFinish::back, UnitFinish::forward}) {
        for (const bool hadOldArchive : {false, true}) {
            for (const bool hadOldFolder : {false, true}) {
                const UnitJournal journal{finish, hadOldArchive, hadOldFolder};
                if (body(journal) == text) return journal;
            }
        }
    }
    return std::nullopt;
}

}  // namespace handover
