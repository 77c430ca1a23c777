#pragma once
// Pacing of a viewer's video on either WebRTC layer. A `PacingHandler` sits right after
// the packetizer: it takes the frame's RTP packets out of the batch into its pacer, and
// the `PacingThread` hands each one back to the track when it is due, through the
// track's public `send` (a packet without frame information, which the packetizer lets
// pass). So the rest of the chain (sender reports, the NACK history, the byte counter)
// sees each packet when it really leaves, and RTCP, retransmissions and sound, which do
// not pass this handler, never wait behind video.
#include "base/Clock.h"
#include "congestion/Pacer.h"
#include "congestion/TransportFeedback.h"

#include <rtc/rtc.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tz {

class PacingHandler final : public rtc::MediaHandler {
public:
    using Settings = Pacer<rtc::message_ptr>::Settings;

    PacingHandler(const IClock& clock, Settings settings);

    void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

    // Called (without locks) whenever packets were queued.
    void setOnQueued(std::function<void()> onQueued);

    // Hands the packets due now to `release`, marked so that they pass this handler on
    // their way through the chain again; returns when the next is due (0: none queued).
    int64_t releaseDue(const std::function<void(const rtc::message_ptr&)>& release);

    Pacer<rtc::message_ptr>& pacer() { return pacer_; }

    // The header extension id under which each packet gets the time it really leaves
    // (abs-send-time), from which the browser estimates the path's delay; 0: none.
    void setAbsSendTimeId(uint8_t id) { absSendTimeId_ = id; }

    // Where each packet that carries a transport sequence number is noted as it leaves.
    // Set before the handler joins the pacing thread.
    void setSentPackets(std::shared_ptr<SentPackets> sent) { sent_ = std::move(sent); }
    // The header extension id under which each packet carries its transport sequence
    // number (0: none; needs the record of sent packets). Packets then carry no send time.
    void setTransportCcId(uint8_t id) { transportCcId_ = sent_ ? id : 0; }

private:
    const IClock& clock_;
    Pacer<rtc::message_ptr> pacer_;
    std::atomic<uint8_t> absSendTimeId_{0};
    std::atomic<uint8_t> transportCcId_{0};
    std::shared_ptr<SentPackets> sent_; // set before the pacing thread sees the handler
    std::vector<rtc::message_ptr> due_; // the releasing thread's only
    std::mutex callbackMutex_;
    std::function<void()> onQueued_;
};

// abs-send-time: seconds in 6.18 fixed point, 24 bits (it wraps every 64 s).
uint32_t absSendTime24(int64_t ticks, int64_t ticksPerSecond);

// Adds a one-byte header extension element `id` with the 24-bit `value` to an RTP
// packet: appended to its extension block, or in a block of its own when it has none.
// Leaves anything that is not a whole RTP packet as it is.
void addAbsSendTime(rtc::binary& packet, uint8_t id, uint32_t value);

// The thread that releases every viewer's paced packets on time.
class PacingThread {
public:
    explicit PacingThread(const IClock& clock);
    ~PacingThread();
    PacingThread(const PacingThread&) = delete;
    PacingThread& operator=(const PacingThread&) = delete;

    // A viewer's handler and its video track; packets go out while both live.
    void add(const std::shared_ptr<PacingHandler>& handler, const std::shared_ptr<rtc::Track>& track);
    void wake();

private:
    struct Entry {
        std::weak_ptr<PacingHandler> handler;
        std::weak_ptr<rtc::Track> track;
    };
    void run();

    const IClock& clock_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool woken_ = false;
    bool stopping_ = false;
    std::vector<Entry> entries_;
    std::thread thread_;
};

} // namespace tz
