/*
 * Turns outgoing frames into RTP packets whose header values come from the shared config. A packet
 * is built in three steps: startPacket takes a pooled buffer, the payload is written at
 * packetPayload, and finishPacket trims the buffer and fills in the header. All three derive the
 * header size from the config, so the playout delay id must not be switched on or off between
 * them.
 */
#include "rtc/rtppacketizer.hpp"
#include "rtc/rtp.hpp"

#include "messagepool.hpp"

#include <algorithm>
#include <cstring>

namespace rtc {

namespace {
// Room for the largest packet the packetizers make (1200-byte payloads by default),
// so that pooled packets never grow.
constexpr size_t kPooledPacketBytes = 1500;
// RFC 8285 one-byte header: the 0xBEDE profile and a length of one word, then the
// element (id, length - 1) with 12 bits of minimum and 12 of maximum delay.
constexpr size_t kPlayoutDelayBlockBytes = 8;

// The one-byte form allows ids 1 to 14, since 0 marks padding and 15 is reserved; any other value
// leaves the extension out.
bool playoutDelayOn(const RtpPacketizationConfig& config) {
    return config.playoutDelayId >= 1 && config.playoutDelayId <= 14;
}
} // namespace

RtpPacketizer::RtpPacketizer(shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)), mPool(std::make_unique<impl::MessagePool>(kPooledPacketBytes)) {}

RtpPacketizer::~RtpPacketizer() = default;

message_ptr RtpPacketizer::packetize(const binary& payload, bool marker) {
    return packetize(nullptr, 0, payload.data(), payload.size(), marker);
}

// The capacity is an upper bound: finishPacket cuts the packet down to the payload really written.
message_ptr RtpPacketizer::startPacket(size_t payloadCapacity) {
    return mPool->acquire(headerSize() + payloadCapacity, Message::Binary, rtpConfig->ssrc);
}

size_t RtpPacketizer::headerSize() const {
    return sizeof(RtpHeader) + (playoutDelayOn(*rtpConfig) ? kPlayoutDelayBlockBytes : 0);
}

byte* RtpPacketizer::packetPayload(Message& packet) const { return packet.data() + headerSize(); }

void RtpPacketizer::finishPacket(Message& packet, size_t payloadSize, bool marker) {
    packet.resize(headerSize() + payloadSize);
    auto header = reinterpret_cast<RtpHeader*>(packet.data());
    header->prepareHeader();
    if (playoutDelayOn(*rtpConfig)) {
        // This is the X bit, which tells the receiver that an extension follows the fixed header.
        header->_first |= 0x10;
        const unsigned min = std::min<unsigned>(rtpConfig->playoutDelayMin, 0xFFF);
        const unsigned max = std::min<unsigned>(rtpConfig->playoutDelayMax, 0xFFF);
        byte* e = packet.data() + sizeof(RtpHeader);
        e[0] = byte{0xBE};
        e[1] = byte{0xDE};
        e[2] = byte{0};
        e[3] = byte{1};
        e[4] = byte(rtpConfig->playoutDelayId << 4 | 2);
        // The low half is the data length minus one, so 2 stands for three bytes; id 5 gives 0x52.
        e[5] = byte(min >> 4);
        // The two 12-bit values share the middle byte: min 10 (0x00A) and max 300 (0x12C) are
        // written as 00 A1 2C.
        e[6] = byte((min & 0xF) << 4 | max >> 8);
        e[7] = byte(max & 0xFF);
    }
    // Marker and payload type share this byte, so it is cleared before either is set, whatever a
    // reused buffer held.
    header->_payloadType = 0;
    header->setMarker(marker);
    header->setPayloadType(rtpConfig->payloadType);
    // Each finished packet uses up a number, so one that is finished but not sent looks like a
    // loss to the receiver.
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
            // This must come before packetizeFrame, because finishPacket reads the timestamp from
            // the config. A frame without info goes out with the timestamp already there.
            rtpConfig->timestamp = info->timestamp;
        }
        packetizeFrame(std::move(message), mBatch);
    }
    // Both vectors keep their capacity: the caller's comes back as our next batch.
    messages.swap(mBatch);
    mBatch.clear();
}

} // namespace rtc
