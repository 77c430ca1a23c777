#pragma once
// One viewer's measurements of the last second, as the statistics pass hands them out.
#include <cstdint>
#include <optional>
#include <string>

namespace tz {

struct PeerStats {
    std::string id;
    std::string name;
    int32_t state = 0; // 0 connecting, 1 connected (at least once), 2 failed
    bool viaTurn = false;
    std::optional<int32_t> wish;
    int32_t networkCap = 0;
    std::optional<int32_t> routedTrack;
    std::optional<int32_t> sendingTrack;
    double videoKbps = 0;
    double audioKbps = 0;
    bool wantsSound = false;
    std::optional<double> nackLossPercent;
    bool nackLossFresh = false;
    std::optional<double> reportLossPercent;
    std::optional<double> rembKbps;
    std::optional<double> rttMs;
};

} // namespace tz
