// The one way a path reaches the system's file calls.
#pragma once

#include <string>

namespace handover {

// The path as UTF-16, unchanged on a system that honours the process's long
// path awareness (Windows 10 build 15063 or later). On older systems a path of
// 248 bytes or more (a relative one counted together with the current
// directory) is given in its extended-length absolute form, or unchanged when
// that form cannot be made.
std::wstring systemPath(const std::string& path);

}  // namespace handover
