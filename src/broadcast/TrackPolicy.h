#pragma once
// The broadcast's decisions about tracks: which track each viewer receives, which
// viewers the network limits to the low track, how large the low track is, and how much
// of the upload budget the high track gets. Pure rules here; the Broadcast feeds them and
// acts on the results, and the peer manager routes every viewer by routeViewer.
#include "broadcast/UploadBudget.h"
#include "peers/Routing.h"
#include "video/EncoderTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tz {

// The track a viewer receives: none while it hides this sender; the low track when it
// wishes so or its network holds it there, else the high one (also before its first
// wish); the other track while that one is unavailable, unless both are.
std::optional<TrackId> routeViewer(const RouteInputs& viewer);

// A hold to the low track, second by second: three bad seconds in a row hold the
// viewer; `returnDelay` good seconds in a row release it, 10 s, or twice the last delay
// (160 s at most) when it is held again within a minute of a release.
struct LowTrackHold {
    bool held = false;
    bool heldBefore = false;
    uint32_t badSeconds = 0;
    uint32_t goodSeconds = 0;
    uint32_t sinceRelease = 0;
    uint32_t returnDelay = 10;

    // One second; returns whether the viewer is held.
    bool step(bool bad, bool good);
};

// What the broadcast remembers of one viewer's network, second by second: its loss
// (bad above 5 %, good under 1 %) and its path against the others' on the high track
// (bad under half of the widest other, or under the high track's floor; good when it
// carries 90 % of the low rate).
struct NetworkRecord {
    NetworkCap cap = NetworkCap::None;
    LowTrackHold loss;
    LowTrackHold path;
};

// One second of a connected viewer: moves the loss counters (only when a loss
// figure exists) and returns the cap that follows. Does not store it in `cap`.
NetworkCap updateNetworkRecord(NetworkRecord& record, std::optional<double> nackLossPercent,
                             bool viaTurn);

// One second of the path: `pathKbps` this viewer's estimate (none yet: nothing moves),
// `widestOther` the widest estimate among the other viewers of the high track (0 when
// none), `lowKbps` the low track's rate, `highFloorKbps` the high track's floor. Returns
// whether the path holds it to the low track.
bool updatePathHold(LowTrackHold& hold, std::optional<uint32_t> pathKbps, uint32_t widestOther, uint32_t lowKbps,
                    uint32_t highFloorKbps);

// Under this rate the high track's picture falls apart even at the fewest frames a second
// its degradation goes down to (about 0.012 bits a pixel at 5 fps: 55 kbit/s at
// 1280x720): a viewer whose path carries less is better served by the low track, which
// goes smaller on a thin path (ThinLowSize). Above it the track itself gives up frames or
// size for such a path (video/Degradation.h).
inline constexpr uint32_t kLeastDegradedFps = 5;
uint32_t highTrackFloorKbps(const EncoderConfig& high);

// The low track's sizes for a path too thin for its tier, smallest last, each with the
// least a path must carry for it; a tier's own size needs `kLowTierFloorKbps` of it.
struct ThinLowSize {
    uint32_t width;
    uint32_t height;
    uint32_t floorKbps;
};
inline constexpr std::array<ThinLowSize, 2> kThinLowSizes{{{640, 360, 150}, {320, 180, 0}}};
inline constexpr std::array<uint32_t, 2> kLowTierFloorKbps{350, 600};

// The low track's format at a tier and a thin level (0: the tier's own size), at `kbps`.
EncoderConfig lowTrackFormat(int tier, int thinLevel, uint32_t kbps);

// How small the low track goes for its narrowest path, look by look (each tick): a level
// further down once the path has been under the current size's floor for 3 s, a level up
// once it has carried 1.5 times the larger size's floor for 10 s; the tier's own size at
// once when nobody's path is known (no viewer on the track). A new size reopens the
// track's session, which costs a key frame: hence the waits.
class ThinLowSizeRule {
public:
    int step(int64_t nowMs, std::optional<uint32_t> pathKbps, int tier);
    void reset() { *this = ThinLowSizeRule{}; }

private:
    int level_ = 0;
    int64_t downSinceMs_ = -1;
    int64_t upSinceMs_ = -1;
};

// The text after "Peer {}: rede " for a cap.
std::string networkCapText(NetworkCap cap, uint32_t returnDelay);

// How much more than its path-bound target a track's encoder is asked for, so that it
// sends about the target: encoders send less than asked on a busy picture at low rates
// (libx264 about 80 %), and their rate is per frame, so a source slower than the
// track's frame rate sends less again. Once a second, with what the track sent: under
// 90 % of the target the factor moves half way to what would have met it, at most to
// 1.5; above the target it comes down at once by the excess.
class EncoderFill {
public:
    static constexpr double kMaxFactor = 1.5;

    // One second in which the track sent `sentKbps` against `targetKbps`.
    void onSecond(double sentKbps, uint32_t targetKbps);
    uint32_t ask(uint32_t targetKbps) const { return uint32_t(targetKbps * factor_); }
    double factor() const { return factor_; }
    void reset() { factor_ = 1.0; }

private:
    double factor_ = 1.0;
};

// The tier the rules allow right now, before hysteresis.
int lowTierFor(uint32_t largestScreenHeight, const EncoderConfig& high, uint32_t budgetNoSound,
               uint64_t lowViewers);

// The low-track tier with its hysteresis: upgrades at once, downgrades after 10 s. It
// also keeps the thin level the low track is sent at (ThinLowSizeRule), so that a new
// tier and a new size are posted in order.
class LowTierDecision {
public:
    // Calls `apply(tier, thinLevel)` when the tier to apply differs from the applied one;
    // `apply` runs under the decision's lock so that concurrent deciders post in order.
    void decide(int64_t nowMs, uint32_t largestScreenHeight, const EncoderConfig& high,
                uint32_t budgetNoSound, uint64_t lowViewers,
                const std::function<void(int tier, int thinLevel)>& apply);
    // A new thin level: `apply(tier, thinLevel)` under the lock when it changes.
    void setThinLevel(int level, const std::function<void(int tier, int thinLevel)>& apply);
    void reset();
    int applied() const { return applied_.load(); }

private:
    std::mutex mutex_;
    int chosen_ = 0;
    int64_t pendingSinceMs_ = -1;
    std::atomic<int> applied_{0};
    std::atomic<int> thinLevel_{0};
};

} // namespace tz
