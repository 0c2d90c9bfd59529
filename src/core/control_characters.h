// Keeping a text that came from outside on the one line it is written into,
// and free of anything a terminal would act on.
#pragma once

#include <string>
#include <string_view>

namespace handover {

// The text with every control character but the tab written out in
// printable form: a line feed as the two characters "\n", a carriage return
// as "\r", and every other C0 control character (0x00 to 0x1F) and DEL (0x7F)
// as "\x" and two upper-case hex digits ("\x1B" for ESC). Tabs, bytes from
// 0x80 up and all other characters stay as they are; a backslash is not
// doubled. No Windows path holds a control character, so a path reads as it
// is.
std::string escapeControlCharacters(std::string_view text);

}  // namespace handover
