#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

#include <chrono>

namespace rtc {

namespace impl {
class MessagePool;
}

// Counts the outgoing RTP packets and their payload octets and, on the first packet
// and then about once a second, appends a sender report (with the stream's CNAME)
// carrying the current NTP time and the RTP time of the frame being sent.
class RtcpSrReporter : public MediaHandler {
public:
    explicit RtcpSrReporter(shared_ptr<RtpPacketizationConfig> rtpConfig);
    ~RtcpSrReporter() override;

    void outgoing(message_vector& messages, const message_callback& send) override;

    uint32_t lastReportedTimestamp() const;

    const shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    virtual std::chrono::steady_clock::time_point now() const;

private:
    message_ptr makeReport(uint32_t rtpTimestamp);

    mutable std::mutex mMutex;
    uint32_t mPacketCount = 0;
    uint32_t mPayloadOctets = 0;
    uint32_t mLastReportedTimestamp = 0;
    std::optional<std::chrono::steady_clock::time_point> mLastReportTime;
    const std::unique_ptr<impl::MessagePool> mReports;
};

} // namespace rtc
