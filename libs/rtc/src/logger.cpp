/*
 * Keeps one process-wide level and callback: the level is atomic so that disabled messages are
 * rejected without a lock, while the callback is guarded by a mutex.
 */
#include "logger.hpp"

#include <atomic>
#include <mutex>

namespace rtc {
namespace {

std::atomic<int> gLevel{int(LogLevel::None)};

std::mutex& callbackMutex() {
    static std::mutex m;
    return m;
}
LogCallback& callbackSlot() {
    static LogCallback cb;
    return cb;
}

} // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    std::lock_guard lock(callbackMutex());
    callbackSlot() = std::move(callback);
    gLevel = int(level);
}

namespace impl {

bool logEnabled(LogLevel level) {
    return level != LogLevel::None && int(level) <= gLevel.load(std::memory_order_relaxed);
}

void log(LogLevel level, const string& message) {
    if (!logEnabled(level)) return;
    LogCallback cb;
    {
        // Copied under the lock but called after it is released, so a callback may itself log or
        // call InitLogger().
        std::lock_guard lock(callbackMutex());
        cb = callbackSlot();
    }
    if (cb) {
        try {
            cb(level, message);
        } catch (...) {
            // a logger must never throw into the library's threads
        }
    }
}

} // namespace impl
} // namespace rtc
