#pragma once
// A user callback that the library's threads invoke while the user may replace or
// reset it from any thread.
#include "logger.hpp"

#include <functional>
#include <mutex>

namespace rtc::impl {

template <typename... Args>
class SynchronizedCallback {
public:
    // `what` names the callback in the warning logged when it throws.
    explicit SynchronizedCallback(const char* what) : mWhat(what) {}
    SynchronizedCallback(const SynchronizedCallback&) = delete;
    SynchronizedCallback& operator=(const SynchronizedCallback&) = delete;

    void set(std::function<void(Args...)> callback) {
        std::lock_guard lock(mMutex);
        mCallback = std::move(callback);
    }
    void reset() { set(nullptr); }

    // Runs a copy outside the lock, so that the callback may replace or reset itself;
    // nothing it throws may escape into the library's thread.
    template <typename... Given>
    void operator()(Given&&... args) const {
        std::function<void(Args...)> callback;
        {
            std::lock_guard lock(mMutex);
            callback = mCallback;
        }
        if (!callback) return;
        try {
            callback(std::forward<Given>(args)...);
        } catch (const std::exception& e) {
            RTC_LOG(Warning, string(mWhat) + " threw: " + e.what());
        } catch (...) {
            RTC_LOG(Warning, string(mWhat) + " threw");
        }
    }

private:
    const char* const mWhat;
    mutable std::mutex mMutex;
    std::function<void(Args...)> mCallback;
};

} // namespace rtc::impl
