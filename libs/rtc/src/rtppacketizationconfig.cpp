/*
 * Holds a sender's RTP parameters and starts its sequence number and timestamp at random values.
 */
#include "rtc/rtppacketizationconfig.hpp"

#include <mutex>
#include <random>

namespace rtc {

namespace {

uint32_t randomUint32() {
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<uint32_t>{}(generator);
}

} // namespace

// timestamp copies startTimestamp, so the class must declare startTimestamp first: members are
// initialised in declaration order, not in the order written here.
RtpPacketizationConfig::RtpPacketizationConfig(SSRC ssrc_, string cname_, uint8_t payloadType_,
                                               uint32_t clockRate_)
    : ssrc(ssrc_), cname(std::move(cname_)), payloadType(payloadType_), clockRate(clockRate_),
      sequenceNumber(uint16_t(randomUint32())), startTimestamp(randomUint32()),
      timestamp(startTimestamp) {}

} // namespace rtc
