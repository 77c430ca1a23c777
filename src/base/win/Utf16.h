#pragma once
// UTF-8 <-> UTF-16 at the edge of Windows calls. Invalid input is converted with
// U+FFFD in place of the bad sequences; nothing throws.
#include <string>
#include <string_view>

namespace tz {

std::wstring utf8ToWide(std::string_view text);
std::string wideToUtf8(std::wstring_view text);

} // namespace tz
