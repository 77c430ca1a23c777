#pragma once
// The once-per-second status lines of a transmission.
#include "audio/SoundCapture.h"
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

// A connected viewer's second.
struct NetworkPartFigures {
    std::string id;
    std::optional<TrackId> sendingTrack; // none: it receives nothing
    std::optional<TrackId> routedTrack;
    double videoKbps = 0;
    std::optional<double> nackLossPercent;
    bool nackLossFresh = true;
    std::optional<double> reportLossPercent;
    std::optional<double> rembKbps;
    std::optional<double> rttMs;
};

// "Rede: ..." from the connected viewers; empty when there is none.
std::optional<std::string> networkLine(const std::vector<NetworkPartFigures>& parts);

// "Som: ..." for the sound counters of the last `dtSeconds` (> 0).
std::string soundLine(const SoundStats& s, uint64_t listeners, double dtSeconds);

} // namespace tz
