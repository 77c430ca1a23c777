#include "congestion/PacedSender.h"

#include "base/Log.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <chrono>
#ifdef __linux__
#include <pthread.h>
#endif

namespace tz {

namespace {
// Set on the pacing thread while it hands a due packet back to its track.
thread_local bool tReleasing = false;
constexpr int64_t kMinWakeMs = 2;
} // namespace

PacingHandler::PacingHandler(const IClock& clock, Settings settings) : clock_(clock), pacer_(clock, settings) {
    due_.reserve(64);
}

void PacingHandler::outgoing(rtc::message_vector& messages, const rtc::message_callback& send) {
    (void)send;
    if (tReleasing) return;
    bool queued = false;
    auto keep = messages.begin();
    for (auto& message : messages) {
        if (!message) continue;
        if (message->type == rtc::Message::Control) {
            *keep++ = std::move(message);
        } else {
            const size_t bytes = message->size();
            pacer_.push(std::move(message), bytes);
            queued = true;
        }
    }
    messages.erase(keep, messages.end());
    if (queued) {
        std::function<void()> callback;
        {
            std::lock_guard lock(callbackMutex_);
            callback = onQueued_;
        }
        if (callback) callback();
    }
}

void PacingHandler::setOnQueued(std::function<void()> onQueued) {
    std::lock_guard lock(callbackMutex_);
    onQueued_ = std::move(onQueued);
}

int64_t PacingHandler::releaseDue(const std::function<void(const rtc::message_ptr&)>& release) {
    const int64_t next = pacer_.takeDue(due_);
    const int64_t now = clock_.ticksNow();
    const uint8_t transportCcId = transportCcId_.load();
    // With transport sequence numbers the browser estimates nothing itself: no send time.
    if (const uint8_t id = absSendTimeId_.load(); id != 0 && transportCcId == 0) {
        const uint32_t stamp = absSendTime24(now, clock_.ticksPerSecond());
        for (const auto& message : due_) addAbsSendTime(*message, id, stamp);
    }
    if (transportCcId != 0) {
        for (const auto& message : due_) {
            const auto rtp = rtpFields(message->data(), message->size());
            if (!rtp) continue;
            // The element and its padding take a word; a packet without a block gets one too.
            const size_t added = (std::to_integer<unsigned>((*message)[0]) & 0x10) ? 4 : 8;
            const uint16_t sequence = sent_->onSent(rtp->sequence, rtp->timestamp, message->size() + added, now);
            const uint8_t value[2] = {uint8_t(sequence >> 8), uint8_t(sequence)};
            addHeaderExtension(*message, transportCcId, value, sizeof value);
        }
    }
    tReleasing = true;
    for (const auto& message : due_) release(message);
    tReleasing = false;
    due_.clear();
    return next;
}

uint32_t absSendTime24(int64_t ticks, int64_t ticksPerSecond) {
    const int64_t wrap = 64 * ticksPerSecond;
    const int64_t within = (ticks % wrap + wrap) % wrap;
    return uint32_t(within * (int64_t(1) << 18) / ticksPerSecond) & 0xFFFFFF;
}

void addAbsSendTime(rtc::binary& packet, uint8_t id, uint32_t value) {
    const uint8_t data[3] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    addHeaderExtension(packet, id, data, sizeof data);
}

PacingThread::PacingThread(const IClock& clock) : clock_(clock), thread_([this] { run(); }) {}

PacingThread::~PacingThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeUp_.notify_all();
    thread_.join();
}

void PacingThread::add(const std::shared_ptr<PacingHandler>& handler, const std::shared_ptr<rtc::Track>& track) {
    handler->setOnQueued([this] { wake(); });
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({handler, track});
    }
    wake();
}

void PacingThread::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wakeUp_.notify_one();
}

void PacingThread::run() {
#ifdef __linux__
    // Named, so that a profile or `top -H` tells its work from the sending thread's.
    pthread_setname_np(pthread_self(), "tz-pacing");
#endif
    std::vector<Entry> entries;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            woken_ = false;
            // Viewers that went away leave the list here.
            std::erase_if(entries_, [](const Entry& e) { return e.handler.expired() || e.track.expired(); });
            entries = entries_;
        }
        int64_t next = 0;
        for (const Entry& e : entries) {
            auto handler = e.handler.lock();
            auto track = e.track.lock();
            if (!handler || !track) continue;
            const int64_t due = handler->releaseDue([&](const rtc::message_ptr& m) {
                try {
                    track->send(reinterpret_cast<const rtc::byte*>(m->data()), m->size());
                } catch (const std::exception&) {
                    // The track closed under us: the connection's own state says so.
                }
            });
            if (due != 0) next = next == 0 ? due : std::min(next, due);
        }
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        if (woken_) continue;
        if (next == 0) {
            wakeUp_.wait(lock, [this] { return woken_ || stopping_; });
        } else {
            // Not sooner than every 2 ms: what fell due meanwhile leaves in one wake (the
            // bucket has earned it, so the rate holds), and a fast path costs a few wakes
            // per frame instead of one per packet.
            const int64_t wait = std::max<int64_t>(clock_.msToTicks(kMinWakeMs), next - clock_.ticksNow());
            const auto ns = std::chrono::nanoseconds(int64_t(double(wait) * 1e9 / double(clock_.ticksPerSecond())));
            wakeUp_.wait_for(lock, ns, [this] { return woken_ || stopping_; });
        }
    }
}

} // namespace tz
