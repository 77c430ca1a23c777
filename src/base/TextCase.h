#pragma once
// Case-insensitive comparison of UTF-8 texts.
#include <string_view>

namespace tz {

// Names (processes, executables), code point by code point, in the manner of Windows'
// ordinal comparison ignoring case: each code point is upper-cased on its own (ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic). Invalid bytes compare as themselves,
// so two different invalid names never match.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Addresses and other protocol texts: only A-Z and a-z match each other; every other
// byte compares as itself.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

} // namespace tz
