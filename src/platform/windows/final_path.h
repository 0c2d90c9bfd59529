// What an open handle finally names, for the file operations that must tell
// an entry from what a link there leads to.
#pragma once

#include <windows.h>

#include <string>

namespace handover {

// The handle's path once every link, junction and short name is resolved:
// "\\?\C:\...", or "\\?\Volume{...}\..." for a volume that has no drive
// letter; empty when the system cannot tell.
std::string finalPathOf(HANDLE handle);

// Whether the open `entry` is the entry that the open `folder` lists as
// `name`, rather than what a link there leads to: its final path is the
// folder's final path and the name. Where the system cannot give both final
// paths (Wine, beyond 260 characters), their paths within their volume are
// compared instead, on one volume.
bool isEntryOf(HANDLE entry, HANDLE folder, const std::string& name);

}  // namespace handover
