#pragma once
// How a value that is more than one atomic word crosses threads: behind a mutex of its
// own (Guarded), or posted by any thread for one thread to take (Posted).
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace tz {

// A value every access of which holds the value's own mutex.
template <typename T>
class Guarded {
public:
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Runs `change` on the value under the lock.
    template <typename Change>
    void update(Change&& change) {
        std::lock_guard lock(mutex_);
        std::forward<Change>(change)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// A value posted from any thread and taken by one: the last post wins, and a take
// finds it only when something was posted since the last take. The flag is exchanged
// without the lock, so the taker pays for the lock only when there is news.
template <typename T>
class Posted {
public:
    void post(const T& value) {
        {
            std::lock_guard lock(mutex_);
            value_ = value;
        }
        posted_ = true;
    }
    std::optional<T> take() {
        if (!posted_.exchange(false)) return std::nullopt;
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Forgets a post not taken yet.
    void clear() { posted_ = false; }

private:
    std::mutex mutex_;
    T value_{};
    std::atomic<bool> posted_{false};
};

} // namespace tz
