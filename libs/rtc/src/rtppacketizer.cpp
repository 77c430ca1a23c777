#include "rtc/rtppacketizer.hpp"
#include "rtc/rtp.hpp"

#include <cstring>

namespace rtc {

namespace {
// Room for the largest packet the packetizers make (1200-byte payloads by default),
// so that pooled packets never grow.
constexpr size_t kPooledPacketBytes = 1500;
} // namespace

RtpPacketizer::RtpPacketizer(shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)), mPool(kPooledPacketBytes) {}

message_ptr RtpPacketizer::packetize(const binary& payload, bool marker) {
    return packetize(nullptr, 0, payload.data(), payload.size(), marker);
}

message_ptr RtpPacketizer::startPacket(size_t payloadCapacity) {
    return mPool.acquire(sizeof(RtpHeader) + payloadCapacity, Message::Binary, rtpConfig->ssrc);
}

byte* RtpPacketizer::packetPayload(Message& packet) { return packet.data() + sizeof(RtpHeader); }

void RtpPacketizer::finishPacket(Message& packet, size_t payloadSize, bool marker) {
    packet.resize(sizeof(RtpHeader) + payloadSize);
    auto header = reinterpret_cast<RtpHeader*>(packet.data());
    header->prepareHeader();
    header->_payloadType = 0;
    header->setMarker(marker);
    header->setPayloadType(rtpConfig->payloadType);
    header->setSeqNumber(rtpConfig->sequenceNumber++);
    header->setTimestamp(rtpConfig->timestamp);
    header->setSsrc(rtpConfig->ssrc);
}

message_ptr RtpPacketizer::packetize(const byte* prefix, size_t prefixSize, const byte* data, size_t size,
                                     bool marker) {
    auto message = startPacket(prefixSize + size);
    byte* payload = packetPayload(*message);
    if (prefixSize) std::memcpy(payload, prefix, prefixSize);
    if (size) std::memcpy(payload + prefixSize, data, size);
    finishPacket(*message, prefixSize + size, marker);
    return message;
}

void RtpPacketizer::packetizeFrame(message_ptr frame, message_vector& out) {
    out.push_back(packetize(*frame, true));
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    mBatch.clear();
    for (auto& message : messages) {
        if (!message || message->type == Message::Control) {
            if (message) mBatch.push_back(std::move(message));
            continue;
        }
        if (message->type != Message::Binary) continue;
        if (const auto& info = message->frameInfo) {
            if (info->payloadType != 0 && info->payloadType != rtpConfig->payloadType) continue;
            rtpConfig->timestamp = info->timestamp;
        }
        packetizeFrame(std::move(message), mBatch);
    }
    // Both vectors keep their capacity: the caller's comes back as our next batch.
    messages.swap(mBatch);
    mBatch.clear();
}

} // namespace rtc
