/*
 * Counts the RTP packets and payload bytes on their way out and appends a sender report with an
 * SDES to the batch, at most once a second. Traffic drives it: a batch without RTP adds no report,
 * however long ago the last one was. It parses RTP headers, so it must run on packets that are
 * already packetized.
 */
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"

#include "messagepool.hpp"

#include <algorithm>
#include <chrono>

namespace rtc {

uint64_t currentNtpTime() {
    using namespace std::chrono;
    constexpr uint64_t kNtpToUnixSeconds = 2208988800ull;
    const auto sinceEpoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const uint64_t ns = sinceEpoch > 0 ? uint64_t(sinceEpoch) : 0;
    const uint64_t seconds = ns / 1'000'000'000ull + kNtpToUnixSeconds;
    // The remainder is below 2^30, so the shift by 32 fits in 64 bits. Half a second, 500,000,000
    // ns, becomes 2^31.
    const uint64_t fraction = ((ns % 1'000'000'000ull) << 32) / 1'000'000'000ull;
    return seconds << 32 | fraction;
}

RtcpSrReporter::RtcpSrReporter(shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)), mReports(std::make_unique<impl::MessagePool>(64)) {}

RtcpSrReporter::~RtcpSrReporter() = default;

std::chrono::steady_clock::time_point RtcpSrReporter::now() const { return std::chrono::steady_clock::now(); }

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
    std::lock_guard lock(mMutex);
    return mLastReportedTimestamp;
}

// Reads the counters without locking, so the caller must hold mMutex, as outgoing does.
message_ptr RtcpSrReporter::makeReport(uint32_t rtpTimestamp) {
    // SR without report blocks, then SDES with one chunk holding the CNAME (RFC 3550
    // requires it in every compound).
    const std::string& cname = rtpConfig->cname;
    // The item's length field is a single byte, hence the cut at 255.
    const size_t cnameLength = std::min<size_t>(cname.size(), 255);
    const size_t chunk = 4 + 2 + cnameLength + 1; // SSRC, item type and length, text, end
    // A six-character name makes a chunk of 13 bytes, padded to 16. With its header the SDES is 20
    // bytes, and its length field, in words minus one, is 20 / 4 - 1 = 4.
    const size_t chunkPadded = (chunk + 3) / 4 * 4;
    const size_t sdesSize = 4 + chunkPadded;
    auto message = mReports->acquire(RtcpSr::Size(0) + sdesSize, Message::Control, rtpConfig->ssrc);
    std::fill(message->begin(), message->end(), byte{0});

    auto sr = reinterpret_cast<RtcpSr*>(message->data());
    sr->preparePacket(rtpConfig->ssrc, 0);
    sr->setNtpTimestamp(currentNtpTime());
    sr->setRtpTimestamp(rtpTimestamp);
    sr->setPacketCount(mPacketCount);
    sr->setOctetCount(mPayloadOctets);

    auto sdes = reinterpret_cast<RtcpHeader*>(message->data() + RtcpSr::Size(0));
    sdes->prepareHeader(202, 1, uint16_t(sdesSize / 4 - 1));
    uint8_t* p = reinterpret_cast<uint8_t*>(sdes) + 4;
    const uint32_t ssrc = rtpConfig->ssrc;
    p[0] = uint8_t(ssrc >> 24);
    p[1] = uint8_t(ssrc >> 16);
    p[2] = uint8_t(ssrc >> 8);
    p[3] = uint8_t(ssrc);
    p[4] = 1; // CNAME
    p[5] = uint8_t(cnameLength);
    std::copy_n(cname.data(), cnameLength, reinterpret_cast<char*>(p + 6));
    return message; // the end item and the padding are the zeros already there
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard lock(mMutex);
    bool sawRtp = false;
    for (const auto& message : messages) {
        if (!message || message->type == Message::Control) continue;
        if (message->size() < sizeof(RtpHeader)) continue;
        auto rtp = reinterpret_cast<const RtpHeader*>(message->data());
        size_t headerSize = rtp->getSize();
        if (rtp->extension() && message->size() >= headerSize + 4) {
            const auto* e = message->data() + headerSize; // RFC 3550 5.3.1: part of the header
            // The length counts 32-bit words after the extension's own four bytes, so a length of
            // 1 adds 8 bytes to the header.
            headerSize += 4 + 4 * (size_t(std::to_integer<unsigned>(e[2])) << 8 | std::to_integer<unsigned>(e[3]));
        }
        ++mPacketCount;
        // A header that claims to reach past the packet counts as no payload, which keeps the
        // unsigned subtraction from wrapping.
        mPayloadOctets += uint32_t(message->size() > headerSize ? message->size() - headerSize : 0);
        sawRtp = true;
    }
    if (!sawRtp) return;
    const auto t = now();
    // The first batch with RTP is reported at once. Later the counters above still advance when no
    // report is due, so the next one includes everything since.
    if (mLastReportTime && t < *mLastReportTime + std::chrono::seconds(1)) return;
    mLastReportTime = t;
    mLastReportedTimestamp = rtpConfig->timestamp;
    messages.push_back(makeReport(mLastReportedTimestamp));
}

} // namespace rtc
