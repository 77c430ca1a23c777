#pragma once
// The pipeline's tallies: those of the second being measured (published as
// PipelineStats) and those of the whole transmission (its summary at stopCapture).
// Both count the same things, a second in 32 bits, a transmission in 64.
#include "video/EncoderTypes.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tz {

// Source frames, and the frames whose output went to the sink.
template <typename Count>
struct FrameTally {
    Count sourceFrames = 0;
    Count repeatedFrames = 0;
    Count encodedFrames = 0;
    double scaleSumMs = 0;
    double bitstreamSumMs = 0;
    double sendSumMs = 0;

    void arrived(bool repeated) { ++(repeated ? repeatedFrames : sourceFrames); }
    void sent(double scaleMs, double bitstreamMs, double sendMs) {
        ++encodedFrames;
        scaleSumMs += scaleMs;
        bitstreamSumMs += bitstreamMs;
        sendSumMs += sendMs;
    }
};

// One track's encoded pictures.
template <typename Count>
struct TrackTally {
    Count frames = 0;
    Count idrFrames = 0;
    uint64_t bytes = 0;
    double encodeSumMs = 0;
    double encodeMaxMs = 0;

    void encoded(const EncodedFrame& f, double encodeMs) {
        ++frames;
        if (f.keyframe) ++idrFrames;
        bytes += f.size;
        encodeSumMs += encodeMs;
        encodeMaxMs = std::max(encodeMaxMs, encodeMs);
    }
};

struct PeriodTrack : TrackTally<uint32_t> {
    uint64_t qpSum = 0;
    uint32_t qpFrames = 0; // the frames that reported a QP

    void encoded(const EncodedFrame& f, double encodeMs) {
        TrackTally::encoded(f, encodeMs);
        if (f.qp != 0) {
            qpSum += f.qp;
            ++qpFrames;
        }
    }
};

// The second being measured.
struct PeriodCounters : FrameTally<uint32_t> {
    std::array<PeriodTrack, kTrackCount> tracks{};
    int64_t start = 0; // 0: not started
};

struct RunTrack : TrackTally<uint64_t> {
    uint32_t sessions = 0;
};

// The whole transmission.
struct RunCounters : FrameTally<uint64_t> {
    uint64_t failures = 0;
    std::array<RunTrack, kTrackCount> tracks{};
};

} // namespace tz
