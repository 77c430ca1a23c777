/*
 * Counts the key frame requests found in a batch of incoming RTCP, then calls the callback once
 * for each message that held one, leaving the batch itself unchanged.
 */
#include "rtc/plihandler.hpp"
#include "rtc/rtp.hpp"

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli) : mOnPli(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
    size_t requests = 0;
    for (const auto& message : messages) {
        if (!message || message->type != Message::Control) continue;
        bool requested = false;
        forEachRtcpPacket(message->data(), message->size(), [&](const RtcpHeader* header, size_t) {
            // For 206 the count field holds the feedback format, where 1 means PLI; 196 is the
            // older full intra request.
            if (header->payloadType() == 196 || (header->payloadType() == 206 && header->reportCount() == 1))
                requested = true;
        });
        if (requested) ++requests; // one request per compound
    }
    if (!mOnPli) return;
    for (size_t i = 0; i < requests; ++i) mOnPli();
}

} // namespace rtc
