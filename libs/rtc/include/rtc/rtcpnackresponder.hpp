#pragma once

#include "mediahandler.hpp"

namespace rtc {

// Keeps the last maxSize outgoing RTP packets and resends, through `send`, those that
// an incoming generic NACK (RFC 4585) lists and that are still kept.
class RtcpNackResponder final : public MediaHandler {
public:
    static constexpr size_t DefaultMaxSize = 512;

    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

    void outgoing(message_vector& messages, const message_callback& send) override;
    void incoming(message_vector& messages, const message_callback& send) override;

private:
    message_ptr find(uint32_t ssrc, uint16_t sequenceNumber) const;

    mutable std::mutex mMutex;
    std::vector<message_ptr> mRing; // in sending order, oldest overwritten first
    size_t mNext = 0;               // slot of the next packet
    size_t mCount = 0;              // packets kept
};

} // namespace rtc
