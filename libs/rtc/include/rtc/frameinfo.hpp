#pragma once

#include "common.hpp"

namespace rtc {

struct FrameInfo {
    FrameInfo(uint32_t timestamp) : timestamp(timestamp) {}
    uint32_t timestamp = 0;
    uint8_t payloadType = 0; // 0: any; another value than the packetizer's makes it skip the frame
    bool isKeyFrame = false;
};

} // namespace rtc
