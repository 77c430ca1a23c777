#pragma once
// A manual-reset stop flag that a worker can wait on together with its own wake-up
// source: whoever waits for data registers a hook that stop() also pokes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tz {

class StopSignal {
public:
    void set() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            set_ = true;
            hook = hook_;
        }
        cv_.notify_all();
        if (hook) hook();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // True when the signal is (or becomes) set within `timeout`.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return set_; });
    }
    // Called (outside the lock) by set(), so a wait elsewhere ends at once.
    void setWakeHook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
    std::function<void()> hook_;
};

} // namespace tz
