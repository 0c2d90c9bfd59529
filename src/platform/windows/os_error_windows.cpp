/*
 * Turns a Windows error code into text: the system's message in US English, else in the system's
 * default language, else a line with the bare number, so a code without a message still gives
 * text.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/windows/wide.h"
#include "core/decimal.h"

namespace handover {
namespace {

bool formatIn(unsigned long code, DWORD languageId, std::string& out) {
    wchar_t buffer[512];
    // Inserts stay unexpanded, because no arguments are passed for placeholders such as %1.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  languageId, buffer, sizeof buffer / sizeof buffer[0], nullptr);
    if (length == 0) return false;
    while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r')) --length;
    out = narrow(std::wstring_view(buffer, length));
    return true;
}

}  // namespace

std::string systemMessage(unsigned long code) {
    std::string message;
    if (formatIn(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), message)) return message;
    if (formatIn(code, LANG_SYSTEM_DEFAULT, message)) return message;
    return "winapi error #" + decimal(static_cast<std::int64_t>(code));
}

}  // namespace handover
