#pragma once

#include "mediahandler.hpp"

namespace rtc {

// Calls onPli once for a compound that asks for a new picture, as libdatachannel's does:
// a picture loss indication (payload-specific feedback, format 1) or a packet of the old
// full intra request type 196. The full intra request of payload-specific feedback
// (format 4) is not one of them there, nor here.
class PliHandler final : public MediaHandler {
public:
    explicit PliHandler(std::function<void()> onPli);

    void incoming(message_vector& messages, const message_callback& send) override;

private:
    const std::function<void()> mOnPli;
};

} // namespace rtc
