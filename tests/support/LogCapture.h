/*
 * Registers an observer with the log for as long as the object lives and copies every line it is
 * handed into a vector that tests can query. One mutex guards the vector, so a line may be logged
 * on one thread while a test reads on another.
 */
#pragma once
// Collects the log lines written while it lives.
#include "base/Log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tz::test {

class LogCapture {
public:
    LogCapture() {
        setLogObserver([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Clears the observer instead of putting back an earlier one, so captures must not overlap.
    ~LogCapture() { setLogObserver(nullptr); }
    // A copy's destructor would switch off the observer that the original still needs.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(std::string_view line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    bool hasSubstring(std::string_view part) const {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    size_t count(std::string_view line) const {
        std::lock_guard lock(mutex_);
        return size_t(std::count(lines_.begin(), lines_.end(), line));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace tz::test
