/*
 * Keeps the most recently sent RTP packets in a ring and answers generic NACKs by sending the
 * stored packets again. The outgoing pass fills the ring and the incoming pass searches it through
 * find, which takes no lock itself and relies on its caller holding mMutex.
 */
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtp.hpp"

#include <algorithm>

namespace rtc {

// A ring needs at least one slot, because every index is taken modulo its size.
RtcpNackResponder::RtcpNackResponder(size_t maxSize) : mRing(std::max<size_t>(maxSize, 1)) {}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard lock(mMutex);
    for (const auto& message : messages) {
        // The size check here is what lets find read an RTP header from any filled slot without
        // checking again.
        if (!message || message->type == Message::Control || message->size() < sizeof(RtpHeader)) continue;
        mRing[mNext] = message;
        mNext = (mNext + 1) % mRing.size();
        mCount = std::min(mCount + 1, mRing.size());
    }
}

// Packets are kept in sending order and their sequence numbers follow each other, so
// the slot of a sequence number is found by its distance from the newest packet; the
// packet found there must still carry that number and stream.
message_ptr RtcpNackResponder::find(uint32_t ssrc, uint16_t sequenceNumber) const {
    if (mCount == 0) return nullptr;
    const size_t newestSlot = (mNext + mRing.size() - 1) % mRing.size();
    const auto& newest = mRing[newestSlot];
    const uint16_t newestSeq = reinterpret_cast<const RtpHeader*>(newest->data())->seqNumber();
    // The 16-bit cast carries the distance over a wraparound: newest 2 and wanted 65534 give 4, so
    // the packet lies four slots back. A number ahead of the newest, such as 3, gives 65535 and is
    // refused unless the ring holds more packets than that.
    const size_t distance = uint16_t(newestSeq - sequenceNumber);
    if (distance >= mCount) return nullptr;
    const auto& candidate = mRing[(newestSlot + mRing.size() - distance) % mRing.size()];
    if (!candidate) return nullptr;
    auto header = reinterpret_cast<const RtpHeader*>(candidate->data());
    if (header->seqNumber() != sequenceNumber || header->ssrc() != ssrc) return nullptr;
    return candidate;
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    message_vector resend;
    {
        std::lock_guard lock(mMutex);
        for (const auto& message : messages) {
            if (!message || message->type != Message::Control) continue;
            forEachRtcpPacket(message->data(), message->size(), [&](const RtcpHeader* header, size_t size) {
                if (header->payloadType() != 205 || header->reportCount() != 1) return;
                if (size < sizeof(RtcpFbHeader)) return;
                auto nack = reinterpret_cast<const RtcpNack*>(header);
                const uint32_t media = nack->header.mediaSourceSSRC();
                for (size_t i = 0; i < nack->partCount(size); ++i) {
                    nack->part(i)->forEachSequenceNumber([&](uint16_t seq) {
                        if (auto packet = find(media, seq)) resend.push_back(std::move(packet));
                    });
                }
            });
        }
    }
    if (!send) return;
    // Sending waits until the lock is released, so a send that leads back into this handler does
    // not block on mMutex.
    for (auto& packet : resend) send(packet);
}

} // namespace rtc
