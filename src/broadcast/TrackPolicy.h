#pragma once
// The broadcast's decisions about tracks: which viewers the network limits to the
// low track, how large the low track is, and how much of the upload budget the high
// track gets. Pure rules here; the Broadcast feeds them and acts on the results.
#include "broadcast/UploadBudget.h"
#include "video/EncoderTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tz {

// Why a viewer is held to the low track.
enum NetworkCap : uint32_t { CapNone = 0, CapTurn = 1, CapLoss = 2 };

// What the broadcast remembers of one viewer's network, second by second.
struct NetworkRecord {
    uint32_t cap = CapNone;
    bool limited = false;
    bool limitedBefore = false;
    uint32_t badSeconds = 0;
    uint32_t goodSeconds = 0;
    uint32_t sinceRelease = 0;
    uint32_t returnDelay = 10;
};

// One second of a connected viewer: moves the loss counters (only when a loss
// figure exists) and returns the cap that follows. Does not store it in `cap`.
uint32_t updateNetworkRecord(NetworkRecord& record, std::optional<double> nackLossPercent,
                             bool viaTurn);

// The text after "Peer {}: rede " for a cap.
std::string networkCapText(uint32_t cap, uint32_t returnDelay);

// The tier the rules allow right now, before hysteresis.
int lowTierFor(uint32_t largestScreenHeight, const EncoderConfig& high, uint32_t budgetNoSound,
               uint64_t lowViewers);

// The low-track tier with its hysteresis: upgrades at once, downgrades after 10 s.
class LowTierDecision {
public:
    // Returns the tier to apply when it differs from the applied one; `apply` runs
    // under the decision's lock so that concurrent deciders post in order.
    void decide(int64_t nowMs, uint32_t largestScreenHeight, const EncoderConfig& high,
                uint32_t budgetNoSound, uint64_t lowViewers,
                const std::function<void(int tier)>& apply);
    void reset();
    int applied() const { return applied_.load(); }

private:
    std::mutex mutex_;
    int chosen_ = 0;
    int64_t pendingSinceMs_ = -1;
    std::atomic<int> applied_{0};
};

} // namespace tz
