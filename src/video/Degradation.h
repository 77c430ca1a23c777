#pragma once
// What a track gives up when its rate is too low for its size and frame rate. A screen
// of fine detail that changes little (text, a slide, a code editor) keeps its size and
// gives up frames, down to 5 a second; a moving picture (a game) keeps 30 frames a
// second or more and gives up size.
//
// Which kind a picture is: where the capture tells how much of the picture changed
// between frames, a moving one changes over half of it (a game, a video full screen), a
// desktop less, even while a page scrolls; otherwise the encoder's output tells: a
// moving picture fills nearly every frame's share of the rate, a still one leaves most
// frames far below it (only what changed is coded). At a rate far too low every picture
// fills its share, which is why the changed area, where known, decides.
//
// When the rate is too low: a quantiser near the top of its range says the rate does not
// carry the picture (above 37 for a picture of detail: on a page that scrolls, fewer
// frames cost the viewer more than finer text gains; above 36 for a moving one), and
// frames of nearly nothing at the top of it (the encoder skipped the picture) say so at
// once. An encoder that reports no quantiser is judged by what it spends: a picture of
// detail whose frames hit their share is short of rate; a moving one whose frames stay
// under half of it has rate to spare, and one that fills them says nothing (its bits a
// pixel cannot tell an easy picture from a hard one), so it keeps its size.
//
// Decided once a second, with hysteresis. A step down after 3 s of a high quantiser,
// never in a second whose own quantiser is low; two rungs in a second at the top of the
// range or starved (a moving picture: as far as the size that would carry it, by its
// quantiser or the rate's bits a pixel), but not in the one right after a change (its key
// frame sits there whatever the rung). A step up after 5 s of a quantiser that the rung above would keep
// under the step down, once per rung: a rung left again within 15 s of such a step needs
// a low quantiser and half again the rate at which it was left. Seconds at a rate half
// again above or below the one the last seconds had say nothing about it and are
// forgotten. The kind is first judged over 3 s (nothing is given up before, unless the
// picture is starved), and changes after 3 s of the other kind's evidence.
#include <array>
#include <cstdint>
#include <optional>

namespace tz {

enum class ContentKind : uint32_t { Detail, Motion };

// One rung: the size as a share of the track's own (in eighths) and the frame rate.
struct DegradationStep {
    uint32_t sizeEighths = 8;
    uint32_t fps = 60;
    bool operator==(const DegradationStep&) const = default;
};

// A track's format at a rung: `width` x `height` scaled (even, at least 64 x 36).
struct DegradedFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
};
DegradedFormat degradedFormat(uint32_t width, uint32_t height, const DegradationStep& step);

class Degradation {
public:
    // Quantisers (H.264 scale) above which the rate is too low, and under which a step
    // up may follow.
    static constexpr double kHighQpDetail = 37.0;
    // The low track's viewers are on thin or lossy paths (or see a grid tile): fewer
    // frames keep their picture whole sooner (a desktop viewer held there by loss at 10 %
    // froze 37 % of the minute at 30 fps and quantiser 32-36; 10 % once its track went to
    // 15 and 10 fps).
    static constexpr double kHighQpDetailFixedSize = 32.0;
    static constexpr double kLowQpDetail = 24.0;
    static constexpr double kHighQpMotion = 36.0;
    static constexpr double kLowQpMotion = 28.0;
    static constexpr double kStarvedQp = 46.0;
    // A moving picture changes over half of its area from one frame to the next.
    static constexpr double kMotionChangedShare = 0.5;

    // The track's own frame rate (the top of both ladders). Without `mayResize` the size
    // always stays (the low track, whose size its viewers' paths already choose): only a
    // picture of detail gives up frames, from kHighQpDetailFixedSize.
    explicit Degradation(uint32_t fps = 60, bool mayResize = true) { reset(fps, mayResize); }
    void reset(uint32_t fps, bool mayResize = true);

    // Each encoded picture: its size, its quantiser (0: not reported) and whether it is a
    // key frame; `budgetBytes` the share of the rate one frame has, `pixels` the picture's
    // (0: unknown), `changed` the share of it that changed since the track's previous
    // picture, where the capture can tell.
    void onFrame(uint64_t bytes, uint32_t qp, bool keyframe, double budgetBytes, uint32_t pixels = 0,
                 std::optional<double> changed = std::nullopt);
    // Once a second: `askedKbps` the rate the encoder was given. Returns the new rung when
    // it changes.
    std::optional<DegradationStep> onSecond(uint32_t askedKbps);

    ContentKind kind() const { return kind_; }
    const DegradationStep& step() const { return ladder()[level_]; }
    // The last second's figures, for the log line of a change: its quantiser (the
    // estimate, for an encoder that reports none), the share of the rate it used, and
    // the share of the picture that changed (none where the capture cannot tell).
    double lastQp() const { return lastQp_; }
    double lastFill() const { return lastFill_; }
    std::optional<double> lastChanged() const { return lastChanged_; }

private:
    // This second's frames are judged: the next second starts empty.
    void forgetSecond();
    static constexpr size_t kRungs = 6;
    using Ladder = std::array<DegradationStep, kRungs>;
    const Ladder& ladder() const { return kind_ == ContentKind::Detail ? detail_ : motion_; }
    // The rung of the other ladder closest to the current one in pixels a second.
    size_t closestRung(const Ladder& to, const DegradationStep& from) const;
    // The quantiser a picture at `qp` on rung `from` would have on rung `to`.
    double quantiserAt(double qp, const DegradationStep& from, const DegradationStep& to) const;
    // The same for a moving picture at the top of the range, where the quantiser no longer
    // follows the rate (a first key frame, a rate control that starts far above it): the
    // bits a pixel `kbps` gives at `to` may say it fits sooner (libx264's quantiser for them).
    double topQuantiserAt(double qp, uint32_t kbps, const DegradationStep& to) const;
    // The quantiser of a second whose encoder reported none, from what it spent.
    std::optional<double> estimatedQp(uint32_t pFrames) const;

    Ladder detail_{};
    Ladder motion_{};
    double highQpDetail_ = kHighQpDetail;
    ContentKind kind_ = ContentKind::Detail;
    // Until the first seconds have shown the kind, nothing is given up (unless starved).
    bool kindKnown_ = false;
    uint32_t judgedSeconds_ = 0;
    uint32_t motionSeconds_ = 0;
    size_t level_ = 0;
    // This second's frames.
    uint32_t pixels_ = 0; // the rung's picture, as its frames last told (0: unknown)
    uint32_t frames_ = 0;
    uint32_t pFrames_ = 0;
    uint32_t fullFrames_ = 0;    // P frames at half their share or more
    uint32_t boundFrames_ = 0;   // P frames at 90 % of their share or more
    uint32_t starvedFrames_ = 0; // frames at the top quantiser that carry next to nothing
    double qpSum_ = 0;
    uint32_t qpCount_ = 0;
    uint64_t bytes_ = 0;
    double changedSum_ = 0;
    uint32_t changedCount_ = 0;
    // Hysteresis: the quantiser of the last seconds since the last change of rung, and
    // the rate they were spent at.
    std::array<double, 5> recentQp_{};
    uint32_t recentSeconds_ = 0;
    uint32_t recentKbps_ = 0;
    bool settling_ = false; // the second after a change of rung
    uint32_t otherKindSeconds_ = 0;
    std::array<uint32_t, kRungs> leftAtKbps_{}; // the rate at which each rung was left downwards
    std::array<bool, kRungs> upFailed_{};       // stepped up into by its fit, and left again soon
    uint32_t seconds_ = 0;                      // seconds judged
    uint32_t upAt_ = 0;                         // when the last step up by fit was made (0: none since)
    double lastQp_ = 0;
    double lastFill_ = 0;
    std::optional<double> lastChanged_;
};

} // namespace tz
