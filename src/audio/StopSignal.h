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
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
        // The hook runs under its own lock, so that a session unhooking itself before it
        // goes waits for a call in progress instead of being poked after it is gone.
        std::lock_guard hookLock(hookMutex_);
        if (hook_) hook_();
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
    // Called by set() (outside the flag's lock), so a wait elsewhere ends at once. The
    // hook must not take a lock held around setWakeHook. Replacing it waits for a call
    // in progress.
    void setWakeHook(std::function<void()> hook) {
        std::lock_guard hookLock(hookMutex_);
        hook_ = std::move(hook);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_ = false;
    std::mutex hookMutex_;
    std::function<void()> hook_;
};

} // namespace tz
