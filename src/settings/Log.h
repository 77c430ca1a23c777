#pragma once
// The program log: one file, one line per event, shared by every thread.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tz {

// Writes one line to the current log file (or nowhere when no log is open).
void logLine(std::string_view text);

// Formats with {fmt} brace fields and writes the result as one line. A formatting
// failure never escapes into the caller.
template <typename... Args>
void logFormat(fmt::format_string<Args...> format, Args&&... args) {
    try {
        logLine(fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
    }
}

// Tests observe the lines the program writes, without a log file. The observer is
// called with the text of each line (without time stamp), under the log's lock, so
// it must not log itself. Pass nullptr to remove it.
void setLogObserver(std::function<void(std::string_view)> observer);

} // namespace tz
