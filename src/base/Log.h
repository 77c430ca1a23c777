#pragma once
// The program log: one file, one line per event, shared by every thread.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tz {

// The size at which the current log is moved to the previous one.
inline constexpr uint64_t kLogRotateBytes = 5'242'880;
// After a failed move, the next attempt waits for this much more text.
inline constexpr uint64_t kLogRetryBytes = 524'288;

// Opens <data folder>/logs/vazezizidar.log for appending (once, at start-up). Without
// a data folder the process runs without a log.
void initLog();

// Closes the log file; later lines go nowhere until the next initLog.
void closeLog();

struct LogStatus {
    bool open = false;
    uint64_t size = 0;  // bytes written to the current log, as counted
    uint64_t limit = 0; // size at which the next rotation happens
    std::filesystem::path current;
    std::filesystem::path previous;
};
LogStatus logStatus();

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
