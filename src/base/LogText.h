#pragma once
// Outside text (from a viewer or the room service) on its way into the log.
#include <cstddef>
#include <string>
#include <string_view>

namespace tz {

// A line longer than this is cut there by logLine, so that no outside text fills the log.
inline constexpr size_t kLogLineMaxBytes = 2048;

// At most `limit` bytes, cut at a character boundary and marked with the full size, with
// control characters written as "?" so that one event stays one line.
std::string clipForLog(std::string_view text, size_t limit = 200);

} // namespace tz
