#pragma once
// The once-per-second status lines of a transmission.
#include "video/EncoderTypes.h"
#include "video/PipelineStats.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tz {

std::string trackDescription(const TrackStats& t);
// The pipeline line for a snapshot and the number of entries of the last per-viewer
// statistics.
std::string pipelineLine(const PipelineStats& p, size_t peers);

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
