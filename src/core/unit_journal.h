// The unit swap's journal: a small record beside the archive, written and
// handed to stable storage before the first change to the archive or its
// folder, that tells a later run which way to finish a swap that was cut
// off. It carries its own length and checksum: a damaged record is never
// read as a decision, and, like a missing one, says that no swap is under way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/containment.h"

namespace handover {

// Which way a cut-off unit swap is finished.
enum class UnitFinish {
    // The switch had begun: both old ones go back.
    back,
    // Both new ones were in place: what was kept of the old ones goes.
    forward,
};

struct UnitJournal {
    UnitFinish finish = UnitFinish::back;
    // What stood at the two old paths before the switch: with nothing there,
    // going back means that nothing stands there again.
    bool hadOldArchive = false;
    bool hadOldFolder = false;
    // What the switch sets aside (the old ones) and puts in place (the new
    // ones), by identity (a rename within a volume keeps it, and a hard link
    // shares it), so that a later run touches only what the switch moved,
    // and tells a switch that was complete when the journal was yet to say
    // so. Zero where none could be told or none stood, and in a record of
    // the first version.
    FileIdentity oldArchive;
    FileIdentity oldFolder;
    FileIdentity newArchive;
    FileIdentity newFolder;

    bool operator==(const UnitJournal& other) const {
        return finish == other.finish && hadOldArchive == other.hadOldArchive && hadOldFolder == other.hadOldFolder &&
               oldArchive == other.oldArchive && oldFolder == other.oldFolder && newArchive == other.newArchive &&
               newFolder == other.newFolder;
    }
};

// Whether an identity was told at all: zero is "unknown".
bool isKnown(const FileIdentity& identity);

// The record's bytes: a few text lines, the last of which gives the length
// of those before it and their CRC-32.
std::string journalDocument(const UnitJournal& journal);

// The record the bytes hold, or nothing for anything but a whole, intact
// record written by journalDocument (or by the first version of it, which
// names no identities).
std::optional<UnitJournal> parseJournal(std::string_view bytes);

// The CRC-32 (IEEE 802.3, as zip and PNG use it) of the bytes.
unsigned long crc32Of(std::string_view bytes);

}  // namespace handover
