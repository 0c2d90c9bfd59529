// UTF-8 (WTF-8) inside, UTF-16 at the Windows call.
#pragma once

#include <string>
#include <string_view>

namespace handover {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace handover
