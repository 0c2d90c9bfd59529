// File helpers for the Windows tests: plain Win32 calls, UTF-16 paths, so that
// the code under test is never used to check itself.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The directory that holds the running test program (and handover.exe).
std::wstring moduleDirectory();

bool pathExists(const std::wstring& path);
bool isDirectory(const std::wstring& path);

// The whole file; empty (and *exists false) when it cannot be read.
std::string readFileBytes(const std::wstring& path, bool* exists = nullptr);
void writeFileBytes(const std::wstring& path, std::string_view data);

// Removes a file or a directory tree; no error when the path is missing.
void removeTree(const std::wstring& path);

// An app.asar.unpacked folder of a given version: the folder, its `native`
// folder, and `native\addon.node` holding the version's text.
void makeUnpackedFolder(const std::wstring& folder, const std::string& version);

// A fresh, empty directory (the old one, if any, removed first).
void makeFreshDirectory(const std::wstring& path);

// A directory deeper than the classic limit of 260 characters, made under base
// (every level created); the path without the \\?\ prefix.
std::wstring deepDirectory(const std::wstring& base);

// A chain of directories `levels` deep under base, each one named `name`
// (every level created with the \\?\ prefix); the deepest, without the prefix.
std::wstring directoryChain(const std::wstring& base, int levels, const std::wstring& name);

// A file held open the way another program may hold an archive: by default
// readers and writers welcome, deletion and renaming refused (no
// FILE_SHARE_DELETE).
class HeldOpen {
public:
    explicit HeldOpen(const std::wstring& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE);
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen();

    // Lets go of the file now, from any thread.
    void release();

private:
    HANDLE handle_;
};

// Unix symbolic links, made with /bin/ln (Wine's CreateSymbolicLinkW makes
// none) and removed with /bin/rm when this goes. Windows calls under Wine act
// on what such a link leads to, so no clean-up by Windows calls may ever meet
// one: keep the targets inside the test's own scratch directory too. Paths
// are Windows paths on drive Z:, the Unix root.
class UnixLinks {
public:
    UnixLinks() = default;
    UnixLinks(const UnixLinks&) = delete;
    UnixLinks& operator=(const UnixLinks&) = delete;
    ~UnixLinks();

    // A link at `link` to `target`: a Z: path, or a name relative to the
    // link's folder. False when /bin/ln could not be run to its end.
    bool make(const std::wstring& link, const std::wstring& target);

private:
    std::vector<std::wstring> links_;
};

// Removes a tree that may hold Unix links with /bin/rm, which removes a link
// as itself: for the scratch of a test that makes links, where a run that
// failed may have left some behind.
void removeTreeWithLinks(const std::wstring& path);

// UTF-8 <-> UTF-16 for valid text.
std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);

// Splits text into lines at "\n" (the last line kept only when not empty).
std::vector<std::string> splitLines(const std::string& text);

}  // namespace testsupport
