/*
 * Shares one network loop among all its users and stops it when they are gone. A LoopUse creates
 * the loop on demand and counts itself in the registry; Cleanup() waits for that count to reach
 * zero. The registry's mutex guards both the loop pointer and the count.
 */
#include "rtc/global.hpp"

#include "logger.hpp"
#include "loop.hpp"

#include <srtp2/srtp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace rtc {
namespace impl {
namespace {

struct LoopRegistry {
    std::mutex mutex;
    std::condition_variable idle;
    shared_ptr<Loop> loop;
    int uses = 0;

    ~LoopRegistry() {
        // At process exit without Cleanup(): stop the thread so that it never outlives main.
        shared_ptr<Loop> last;
        {
            std::lock_guard lock(mutex);
            last = std::move(loop);
        }
        // Stopped outside the lock: stop() destroys leftover tasks, and a LoopUse released by one
        // of them locks the same mutex.
        if (last) last->stop();
    }
};

LoopRegistry& registry() {
    static LoopRegistry instance;
    return instance;
}

} // namespace

LoopUse::LoopUse() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (!reg.loop) reg.loop = std::make_shared<Loop>();
    mLoop = reg.loop;
    ++reg.uses;
}

LoopUse::LoopUse(shared_ptr<Loop> loop) : mLoop(std::move(loop)) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    ++reg.uses;
}

LoopUse::~LoopUse() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    --reg.uses;
    reg.idle.notify_all();
}

void initSrtpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (srtp_init() != srtp_err_status_ok) RTC_LOG(Error, "SRTP: library initialisation failed");
    });
}

} // namespace impl

std::shared_future<void> Cleanup() {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    // A separate thread does the waiting, so the caller is not blocked and may itself still hold a
    // use.
    std::thread([done] {
        auto& reg = impl::registry();
        shared_ptr<impl::Loop> loop;
        {
            std::unique_lock lock(reg.mutex);
            reg.idle.wait(lock, [&] { return reg.uses == 0; });
            // Leaves the registry empty, so a later LoopUse starts a new loop.
            loop = std::move(reg.loop);
        }
        if (loop) loop->stop();
        loop.reset();
        done->set_value();
    }).detach();
    return future;
}

} // namespace rtc
