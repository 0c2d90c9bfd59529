/*
 * Converts between the program's WTF-8 text and the UTF-16 of Windows calls.
 */
#include "platform/windows/wide.h"

#include "core/wtf8.h"

namespace handover {

// Both conversions treat wchar_t and char16_t units as interchangeable, one for one.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::wstring widen(std::string_view text) {
    std::u16string units = utf16FromWtf8(text);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
    return wtf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace handover
