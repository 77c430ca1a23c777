#pragma once
// Spreads a viewer's video packets over time: they leave at the pacing rate with a
// burst of a few packets, so that a key frame's dozens of packets do not arrive at a
// thin link's queue at once and overrun it. Nothing is dropped here (a packet dropped
// is a NACK and a retransmission later); when the queue would hold more than
// `maxQueueMs` at the pacing rate, it drains faster, so pacing never adds more delay
// than that. Retransmissions, sound and RTCP do not pass through a pacer: they are
// small and go at once.
//
// `Pacer<Payload>` holds the packets; any thread may push, one thread releases.
#include "base/Clock.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace tz {

// A token bucket counted in bytes: it fills at the rate up to `burstBytes`, a packet
// leaves whenever the bucket is not in debt and takes its size from it (so the debt
// is at most one packet and the long-run rate is exact).
class PacingBudget {
public:
    PacingBudget(const IClock& clock, uint32_t kbps, uint32_t burstBytes);

    void setRate(uint32_t kbps);
    uint32_t rateKbps() const { return kbps_; }

    // Whether a packet may leave at `now`.
    bool ready(int64_t now);
    // A packet of `bytes` left.
    void spend(size_t bytes);
    // When the bucket is out of debt (`now` when it is already).
    int64_t readyAt(int64_t now);

private:
    void fill(int64_t now);

    const IClock& clock_;
    uint32_t kbps_;
    const int64_t burst_;
    int64_t level_; // negative: in debt
    int64_t filledAt_ = 0;
};

template <typename Payload>
class Pacer {
public:
    struct Settings {
        uint32_t kbps = 1000;
        uint32_t burstBytes = 4 * 1250; // a few packets
        uint32_t maxQueueMs = 250;
    };

    Pacer(const IClock& clock, Settings settings)
        : clock_(clock), budget_(clock, settings.kbps, settings.burstBytes), rateKbps_(settings.kbps),
          maxQueueMs_(settings.maxQueueMs) {}

    void setRate(uint32_t kbps) {
        std::lock_guard lock(mutex_);
        rateKbps_ = kbps;
        budget_.setRate(std::max(kbps, drainKbpsLocked()));
    }
    uint32_t rateKbps() const {
        std::lock_guard lock(mutex_);
        return rateKbps_;
    }

    void push(Payload payload, size_t bytes) {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(payload), bytes, clock_.ticksNow()});
        queuedBytes_ += bytes;
    }

    // Moves the packets due now to `out` in their order; returns when the next one is
    // due (ticks), 0 when the queue is empty.
    int64_t takeDue(std::vector<Payload>& out) {
        const int64_t now = clock_.ticksNow();
        std::lock_guard lock(mutex_);
        // More queued than the pacing rate sends within maxQueueMs: drain it within that.
        const uint32_t effective = std::max(rateKbps_, drainKbpsLocked());
        if (effective != budget_.rateKbps()) budget_.setRate(effective);
        while (!queue_.empty() && budget_.ready(now)) {
            Item& item = queue_.front();
            budget_.spend(item.bytes);
            queuedBytes_ -= item.bytes;
            out.push_back(std::move(item.payload));
            queue_.pop_front();
        }
        return queue_.empty() ? 0 : budget_.readyAt(now);
    }

    size_t queuedPackets() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    size_t queuedBytes() const {
        std::lock_guard lock(mutex_);
        return queuedBytes_;
    }
    // How long the oldest queued packet has waited, in ms (0 when none waits).
    int64_t oldestWaitMs() const {
        std::lock_guard lock(mutex_);
        return queue_.empty() ? 0 : clock_.ticksToMs(clock_.ticksNow() - queue_.front().queuedAt);
    }

    // Everything still queued (the connection goes away).
    void clear() {
        std::lock_guard lock(mutex_);
        queue_.clear();
        queuedBytes_ = 0;
    }

private:
    uint32_t drainKbpsLocked() const {
        return uint32_t(std::min<uint64_t>(uint64_t(queuedBytes_) * 8 / std::max<uint32_t>(1, maxQueueMs_), UINT32_MAX));
    }

    struct Item {
        Payload payload;
        size_t bytes;
        int64_t queuedAt;
    };

    const IClock& clock_;
    mutable std::mutex mutex_;
    PacingBudget budget_;
    uint32_t rateKbps_;
    const uint32_t maxQueueMs_;
    std::deque<Item> queue_;
    size_t queuedBytes_ = 0;
};

} // namespace tz
