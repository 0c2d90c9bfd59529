#include "core/unit_journal.h"

#include <vector>

#include "core/decimal.h"

namespace handover {
namespace {

constexpr std::string_view firstLine = "handover unit journal 2";
constexpr std::string_view firstVersionLine = "handover unit journal 1";
constexpr std::string_view checkWord = "check ";
constexpr const char* hexDigits = "0123456789abcdef";

std::string hexOf(unsigned long long value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = hexDigits[value & 0xF];
    return text;
}

std::string hex8(unsigned long value) { return hexOf(value, 8); }

// "<volume serial, 8 hex digits>-<file index, 16 hex digits>".
std::string identityText(const FileIdentity& identity) {
    return hex8(identity.volumeSerial) + "-" + hexOf(identity.fileIndex, 16);
}

// Exactly `digits` lower-case hex digits.
std::optional<unsigned long long> hexValue(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) {
        const std::string_view all(hexDigits);
        const std::size_t digit = all.find(c);
        if (digit == std::string_view::npos) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

std::optional<FileIdentity> parseIdentity(std::string_view text) {
    if (text.size() != 25 || text[8] != '-') return std::nullopt;
    const std::optional<unsigned long long> volume = hexValue(text.substr(0, 8), 8);
    const std::optional<unsigned long long> index = hexValue(text.substr(9), 16);
    if (!volume || !index) return std::nullopt;
    return FileIdentity{static_cast<unsigned long>(*volume), *index};
}

std::string body(const UnitJournal& journal) {
    std::string text(firstLine);
    text += "\n";
    text += journal.finish == UnitFinish::forward ? "finish forward\n" : "finish back\n";
    text += journal.hadOldArchive ? "archive old " + identityText(journal.oldArchive) + "\n" : "archive none\n";
    text += journal.hadOldFolder ? "folder old " + identityText(journal.oldFolder) + "\n" : "folder none\n";
    text += "new archive " + identityText(journal.newArchive) + "\n";
    text += "new folder " + identityText(journal.newFolder) + "\n";
    return text;
}

std::string checkLine(std::string_view text) {
    return std::string(checkWord) + decimal(static_cast<std::int64_t>(text.size())) + " " + hex8(crc32Of(text)) +
           "\n";
}

// The lines of a text that ends in a line feed; nothing otherwise.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// One of two fixed lines: which one, or nothing for any other.
std::optional<bool> either(std::string_view line, std::string_view no, std::string_view yes) {
    if (line == yes) return true;
    if (line == no) return false;
    return std::nullopt;
}

// "<what> none", or "<what> old" followed, in this version, by a blank and
// the old one's identity: whether an old one stood, or nothing for any other
// line.
std::optional<bool> oldLine(std::string_view line, std::string_view what, bool firstVersion, FileIdentity& identity) {
    const std::string none = std::string(what) + " none";
    const std::string old = std::string(what) + " old";
    if (line == none) return false;
    if (firstVersion) return either(line, none, old);
    if (line.substr(0, old.size() + 1) != old + " ") return std::nullopt;
    const std::optional<FileIdentity> read = parseIdentity(line.substr(old.size() + 1));
    if (!read) return std::nullopt;
    identity = *read;
    return true;
}

// "<word> <identity>": the identity, or nothing for any other line.
std::optional<FileIdentity> identityLine(std::string_view line, std::string_view word) {
    if (line.substr(0, word.size()) != word) return std::nullopt;
    return parseIdentity(line.substr(word.size()));
}

// The lines before the check line: the first version's four, or this
// version's six, each exactly as journalDocument writes it.
std::optional<UnitJournal> parseBody(std::string_view text) {
    const std::optional<std::vector<std::string_view>> lines = linesOf(text);
    if (!lines || lines->size() < 4) return std::nullopt;
    const bool firstVersion = (*lines)[0] == firstVersionLine;
    if (!firstVersion && (*lines)[0] != firstLine) return std::nullopt;
    if (lines->size() != (firstVersion ? 4u : 6u)) return std::nullopt;
    UnitJournal journal;
    const std::optional<bool> forward = either((*lines)[1], "finish back", "finish forward");
    const std::optional<bool> archive = oldLine((*lines)[2], "archive", firstVersion, journal.oldArchive);
    const std::optional<bool> folder = oldLine((*lines)[3], "folder", firstVersion, journal.oldFolder);
    if (!forward || !archive || !folder) return std::nullopt;
    journal.finish = *forward ? UnitFinish::forward : UnitFinish::back;
    journal.hadOldArchive = *archive;
    journal.hadOldFolder = *folder;
    if (firstVersion) return journal;
    const std::optional<FileIdentity> newArchive = identityLine((*lines)[4], "new archive ");
    const std::optional<FileIdentity> newFolder = identityLine((*lines)[5], "new folder ");
    if (!newArchive || !newFolder) return std::nullopt;
    journal.newArchive = *newArchive;
    journal.newFolder = *newFolder;
    return journal;
}

}  // namespace

bool isKnown(const FileIdentity& identity) { return identity != FileIdentity{}; }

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
// end and its checksum theirs. Those lines must then be, byte for byte, a
// record journalDocument writes.
std::optional<UnitJournal> parseJournal(std::string_view bytes) {
    const std::size_t checkAt = bytes.rfind(checkWord);
    if (checkAt == std::string_view::npos) return std::nullopt;
    const std::string_view text = bytes.substr(0, checkAt);
    if (bytes.substr(checkAt) != checkLine(text)) return std::nullopt;
    return parseBody(text);
}

}  // namespace handover
