#pragma once
// The pipeline's once-a-second snapshot (the status line and the window show it).
#include "video/EncoderTypes.h"

#include <array>
#include <cstdint>

namespace tz {

struct TrackStats {
    uint32_t sessionOpen = 0; // bool
    uint32_t width = 0;
    uint32_t height = 0;
    Codec codec = Codec::H264;
    double encodedFps = 0;
    double avgEncodeMs = 0;
    double maxEncodeMs = 0;
    double kbps = 0;
    double avgQp = 0; // 0 when no frame reported one
    uint64_t idrFrames = 0;
    uint32_t pacedFps = 0; // the frame rate the track is let through at (its degradation's)
};

struct PipelineStats {
    uint64_t sequence = 0; // +1 per published second; 0 = nothing published yet
    double sourceFps = 0;
    double repeatedFps = 0;
    double avgScaleMs = 0;
    double avgArrivalToBitstreamMs = 0;
    double avgSendMs = 0;
    std::array<TrackStats, kTrackCount> tracks{}; // indexed by TrackId
};

} // namespace tz
