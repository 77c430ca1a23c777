#pragma once
// The once-per-second status lines of a transmission.
#include "video/EncoderTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tz {

// One track's second, as the pipeline line shows it.
struct TrackLineFigures {
    bool open = false;
    uint32_t width = 0;
    uint32_t height = 0;
    Codec codec = Codec::H264;
    double fps = 0;
    double encodeAvgMs = 0;
    double encodeMaxMs = 0;
    double kbps = 0;
    double qpAvg = 0;
    uint64_t idr = 0;
};

struct PipelineLineFigures {
    double sourceFps = 0;
    double repeatFps = 0;
    double scaleMs = 0;
    double arrivalToBitstreamMs = 0;
    double sendMs = 0;
    TrackLineFigures tracks[kTrackCount];
    size_t peers = 0;
};

std::string trackDescription(const TrackLineFigures& t);
std::string pipelineLine(const PipelineLineFigures& p);

// A connected viewer's second. Tracks are -1 (none), 0 (Alta) or 1 (Baixa).
struct NetworkPartFigures {
    std::string id;
    int sendingTrack = -1;
    int routedTrack = -1;
    double videoKbps = 0;
    std::optional<double> nackLossPercent;
    bool nackLossFresh = true;
    std::optional<double> reportLossPercent;
    std::optional<double> rembKbps;
    std::optional<double> rttMs;
};

// "Rede: ..." from the connected viewers; empty when there is none.
std::optional<std::string> networkLine(const std::vector<NetworkPartFigures>& parts);

struct SoundLineFigures {
    uint64_t listeners = 0;
    uint64_t frames = 0;
    uint64_t silentFrames = 0;
    uint64_t encodedBytes = 0;
    uint64_t discontinuities = 0;
    uint64_t jumps = 0;
    uint64_t encodeMicrosTotal = 0;
    uint32_t encodeMicrosMax = 0;
    float peak = 0;
};

// "Som: ..." for the counters of the last `dtSeconds` (> 0).
std::string soundLine(const SoundLineFigures& s, double dtSeconds);

} // namespace tz
