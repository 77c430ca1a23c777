/*
 * Hands each line to one replaceable observer; the call and the replacement share a mutex, so
 * lines from several threads reach it one at a time.
 */
#include "settings/Log.h"

#include <mutex>

namespace tz {
namespace {

std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
std::function<void(std::string_view)>& observer() {
    static std::function<void(std::string_view)> o;
    return o;
}

} // namespace

void logLine(std::string_view text) {
    std::lock_guard lock(logMutex());
    if (observer()) observer()(text);
}

void setLogObserver(std::function<void(std::string_view)> o) {
    std::lock_guard lock(logMutex());
    observer() = std::move(o);
}

} // namespace tz
