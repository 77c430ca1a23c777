// A frame from the encoder through the video chain's packetizers. The first byte picks
// the codec; the rest is the frame (Annex B H.264 or an AV1 temporal unit).
#include "FuzzSupport.h"
#include "peers/ByteCounter.h"
#include "peers/CodecPacketizer.h"

#include <rtc/rtc.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x01020304, "vazezizidar", 96, 90000);
    config->sequenceNumber = 65530; // crosses the wrap-around within one frame
    auto head = std::make_shared<tz::CodecPacketizer>(config);
    head->setPayloadTypes(97, 45);
    head->setCodec((data[0] & 1) ? tz::Codec::AV1 : tz::Codec::H264);
    auto counter = std::make_shared<tz::ByteCounter>();
    head->addToChain(counter);

    rtc::binary frame(reinterpret_cast<const std::byte*>(data + 1), reinterpret_cast<const std::byte*>(data + size));
    rtc::message_vector batch{rtc::make_message(std::move(frame), std::make_shared<rtc::FrameInfo>(uint32_t(90000)))};
    const uint16_t firstSeq = config->sequenceNumber;
    head->outgoingChain(batch, [](rtc::message_ptr) {});

    const uint8_t expectedType = (data[0] & 1) ? 45 : 97;
    uint16_t seq = firstSeq;
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& m = batch[i];
        FUZZ_CHECK(m && m->size() > 12);
        FUZZ_CHECK(m->size() <= 12 + tz::CodecPacketizer::kMaxFragmentSize);
        const auto* b = reinterpret_cast<const uint8_t*>(m->data());
        FUZZ_CHECK((b[0] >> 6) == 2);
        FUZZ_CHECK((b[1] & 0x7F) == expectedType);
        // The marker bit is on the frame's last packet only.
        FUZZ_CHECK(bool(b[1] & 0x80) == (i + 1 == batch.size()));
        FUZZ_CHECK(uint16_t(b[2] << 8 | b[3]) == seq);
        ++seq;
    }
    FUZZ_CHECK(config->sequenceNumber == seq);
    return 0;
}
