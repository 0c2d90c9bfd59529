// A failed operating-system call, as a value.
#pragma once

#include <string>

namespace handover {

// Carries what failed (the operation word and the path or paths) and why (the
// system's error code, or a fixed message for the few conditions that have
// one). The text is rendered once, where it is logged.
struct OsError {
    std::string operation;    // "open", "remove", "rename", "read", "write", ...
    std::string path;
    std::string secondPath;   // the destination of a rename; empty otherwise
    unsigned long code = 0;   // the system's error code, when fixedMessage is empty
    std::string fixedMessage; // "is a directory", "invalid argument", "short write"

    // "<operation> <path>[ <secondPath>]: <message>", or the message alone when
    // there is no operation word ("short write").
    std::string text() const;
};

// The system's own text for an error code: asked for in English (United
// States), then in the system's default language, else "winapi error #<code>";
// trailing line breaks removed.
std::string systemMessage(unsigned long code);

}  // namespace handover
