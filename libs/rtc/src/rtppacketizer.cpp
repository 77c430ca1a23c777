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
    auto message = make_message(sizeof(RtpHeader) + payload.size(), Message::Binary, rtpConfig->ssrc);
    auto header = reinterpret_cast<RtpHeader*>(message->data());
    header->prepareHeader();
    header->_payloadType = 0;
    header->setMarker(marker);
    header->setPayloadType(rtpConfig->payloadType);
    header->setSeqNumber(rtpConfig->sequenceNumber++);
    header->setTimestamp(rtpConfig->timestamp);
    header->setSsrc(rtpConfig->ssrc);
    if (!payload.empty())
        std::memcpy(message->data() + sizeof(RtpHeader), payload.data(), payload.size());
    return message;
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
        auto payloads = fragment(std::move(static_cast<binary&>(*message)));
        for (size_t i = 0; i < payloads.size(); ++i)
            result.push_back(packetize(payloads[i], i + 1 == payloads.size()));
    }
    messages.swap(result);
}

} // namespace rtc
