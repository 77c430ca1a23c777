#include "rtc/plihandler.hpp"
#include "rtc/rtp.hpp"

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli) : mOnPli(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
    size_t requests = 0;
    {
        std::lock_guard lock(mMutex);
        for (const auto& message : messages) {
            if (!message || message->type != Message::Control) continue;
            bool requested = false;
            forEachRtcpPacket(message->data(), message->size(), [&](const RtcpHeader* header, size_t size) {
                if (header->payloadType() != 206) return;
                if (header->reportCount() == 1) {
                    requested = true;
                } else if (header->reportCount() == 4 && size >= RtcpFir::Size(1)) {
                    auto fir = reinterpret_cast<const RtcpFir*>(header);
                    for (size_t i = 0; i < fir->partCount(size); ++i) {
                        const uint8_t seqNo = fir->part(i)->seqNo;
                        if (mLastFirSeqNo != seqNo) {
                            mLastFirSeqNo = seqNo;
                            requested = true;
                        }
                    }
                }
            });
            if (requested) ++requests; // one request per compound
        }
    }
    if (!mOnPli) return;
    for (size_t i = 0; i < requests; ++i) mOnPli();
}

} // namespace rtc
