// Lossless conversion between UTF-16 and UTF-8 for text that came from Windows.
//
// Windows strings are sequences of 16-bit units that need not be valid UTF-16:
// a path may hold an unpaired surrogate. Such a unit is encoded as its own
// three-byte form (the "WTF-8" convention) instead of a replacement character,
// so that a name read from Windows reaches Windows again unchanged.
#pragma once

#include <string>
#include <string_view>

namespace handover {

std::string wtf8FromUtf16(std::u16string_view text);

// Bytes that are not well-formed UTF-8 (or WTF-8) become U+FFFD each; the texts
// handed to this function are ours or came from wtf8FromUtf16, so that is rare.
// A surrogate pair written as two three-byte halves is not well-formed (the
// pair's form is the four-byte one): its six bytes become U+FFFD each. So
// bytes that come back without U+FFFD are exactly what wtf8FromUtf16 gives for
// the units they decode to.
std::u16string utf16FromWtf8(std::string_view text);

}  // namespace handover
