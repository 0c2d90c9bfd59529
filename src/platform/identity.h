// What the system says a path names: its identity, its full and final
// spellings, and its volume. Paths are UTF-8; every answer is empty (or
// nothing) when the system cannot tell.
#pragma once

#include <optional>
#include <string>

#include "core/containment.h"

namespace handover {

// Follows links and junctions, as the status look-up does.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The absolute form the system makes of the path by lexical rules alone
// (current directory, the drive's current directory, "." and "..").
std::string fullPath(const std::string& path);

// The path the file is known by once every link, junction and short name is
// resolved, in the "\\?\C:\..." form.
std::string finalPath(const std::string& path);

// What the folder holding a path lists under the path's last element.
struct DirectoryEntry {
    // The entry's long name, in the case the folder keeps it.
    std::string name;
    // A symbolic link or a junction: the path leads somewhere else than this
    // entry, so that renaming or removing through it would act elsewhere.
    // Told by the final path: the path's is not its folder's and the name.
    bool isLink = false;
};

// The entry that the absolute form of the path names (a short name gives the
// long one). Nothing for a path without a name of its own (a root), for a
// name that the folder does not list (a missing file, and under Wine a link
// that leads nowhere), or when the folder cannot be searched.
std::optional<DirectoryEntry> directoryEntry(const std::string& path);

// Whether two paths name one file: the same identity when both can be told,
// else the same final spelling (the final path of the folder and the name,
// compared as the file system compares names), which tells a file that is
// not there yet too.
bool nameOneFile(const std::string& first, const std::string& second);

// Whether the path names what `container` names or lies inside it, by
// identity: the path, or for a path that is not there its folder, is the
// container or one of the directories below it.
bool liesWithin(const std::string& path, const std::string& container);

// Whether the path names what `container` names or lies inside it, by their
// final spellings, each that of the longest part of the path that exists
// followed by the rest as written: it tells this for paths where nothing
// stands yet (a folder the update will put there), once a folder above
// each one exists. Names compare as the file system compares them.
bool spelledWithin(const std::string& path, const std::string& container);

// The mount point of the volume the path lies on, as the system names it
// ("C:\" for most paths).
std::string volumePath(const std::string& path);

// The running executable's own path.
std::string ownExecutablePath();

}  // namespace handover
