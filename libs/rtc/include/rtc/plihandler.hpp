#pragma once

#include "mediahandler.hpp"

namespace rtc {

// Calls onPli when the remote side asks for a new picture: a picture loss indication
// (payload-specific feedback, format 1) or a full intra request (format 4) whose
// command sequence number has not been seen before.
class PliHandler final : public MediaHandler {
public:
    explicit PliHandler(std::function<void()> onPli);

    void incoming(message_vector& messages, const message_callback& send) override;

private:
    const std::function<void()> mOnPli;
    std::mutex mMutex;
    std::optional<uint8_t> mLastFirSeqNo;
};

} // namespace rtc
