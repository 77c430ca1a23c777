#pragma once
// Case-insensitive comparison of UTF-8 texts, code point by code point, in the manner
// of Windows' ordinal comparison ignoring case: each code point is upper-cased on its
// own (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic). Invalid bytes compare
// as themselves, so two different invalid names never match.
#include <string_view>

namespace tz {

bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace tz
