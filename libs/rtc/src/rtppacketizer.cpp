#include "rtc/rtppacketizer.hpp"
#include "rtc/rtp.hpp"

#include <cstring>

namespace rtc {

RtpPacketizer::RtpPacketizer(shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {}

std::vector<binary> RtpPacketizer::fragment(binary data) {
    std::vector<binary> result;
    result.push_back(std::move(data));
    return result;
}

message_ptr RtpPacketizer::packetize(const binary& payload, bool marker) {
    return packetize(nullptr, 0, payload.data(), payload.size(), marker);
}

message_ptr RtpPacketizer::packetize(const byte* prefix, size_t prefixSize, const byte* data, size_t size,
                                     bool marker) {
    auto message = make_message(sizeof(RtpHeader) + prefixSize + size, Message::Binary, rtpConfig->ssrc);
    auto header = reinterpret_cast<RtpHeader*>(message->data());
    header->prepareHeader();
    header->_payloadType = 0;
    header->setMarker(marker);
    header->setPayloadType(rtpConfig->payloadType);
    header->setSeqNumber(rtpConfig->sequenceNumber++);
    header->setTimestamp(rtpConfig->timestamp);
    header->setSsrc(rtpConfig->ssrc);
    if (prefixSize) std::memcpy(message->data() + sizeof(RtpHeader), prefix, prefixSize);
    if (size) std::memcpy(message->data() + sizeof(RtpHeader) + prefixSize, data, size);
    return message;
}

void RtpPacketizer::packetizeFrame(message_ptr frame, message_vector& out) {
    auto payloads = fragment(std::move(static_cast<binary&>(*frame)));
    out.reserve(out.size() + payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) out.push_back(packetize(payloads[i], i + 1 == payloads.size()));
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    message_vector result;
    result.reserve(messages.size());
    for (auto& message : messages) {
        if (!message || message->type == Message::Control) {
            if (message) result.push_back(std::move(message));
            continue;
        }
        if (message->type != Message::Binary) continue;
        if (const auto& info = message->frameInfo) {
            if (info->payloadType != 0 && info->payloadType != rtpConfig->payloadType) continue;
            rtpConfig->timestamp = info->timestamp;
        }
        packetizeFrame(std::move(message), result);
    }
    messages.swap(result);
}

} // namespace rtc
