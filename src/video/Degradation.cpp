#include "video/Degradation.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace tz {
namespace {

constexpr uint32_t kSecondsToStepDown = 3;
constexpr uint32_t kSecondsToStepUp = 5;
constexpr uint32_t kSecondsToChangeKind = 3;
// A step back up needs half again the rate at which it was left.
constexpr double kUpRateFactor = 1.5;
// Or when the quantiser the rung above would have stays this far under the step down:
// six steps for each halving of the bits a pixel, fewer for each halving of a picture of
// detail's frame rate (only what changed is coded: each of half the frames carries about
// as much; the desktop showed 28 at 15 fps, 32 at 60). An up step that came back down
// within 15 s is not made that way again.
constexpr double kQpPerHalving = 6.0;
constexpr double kDetailQpPerFrameHalving = 3.0;
constexpr double kUpMarginQp = 2.0;
constexpr uint32_t kFailedUpSeconds = 15;
// A P frame at half its share or more counts as a full one; at the top quantiser and
// under a fifth of its share as a starved one.
constexpr double kFullShare = 0.5;
constexpr double kBoundShare = 0.9;
constexpr double kStarvedShare = 0.2;
constexpr double kFullFramesForMotion = 0.6;
constexpr double kStarvedFramesForStepNow = 0.5;
// Without a reported quantiser, detail: from 23 with no frame at its share, past the step
// down (37) once half of them are.
constexpr double kDetailQpPerBoundShare = 30.0;
// libx264's quantiser on a moving picture at its bits a pixel (the game scene: 36 at
// 0.061, 32 at 0.108; six steps halve the bits).
constexpr double kMotionQpAtOneBit = 12.0;

uint32_t even(double v, uint32_t least) { return std::max(least, uint32_t(v / 2) * 2); }

} // namespace

DegradedFormat degradedFormat(uint32_t width, uint32_t height, const DegradationStep& step) {
    if (step.sizeEighths >= 8) return {width, height, step.fps};
    return {even(width * step.sizeEighths / 8.0, 64), even(height * step.sizeEighths / 8.0, 36), step.fps};
}

// Rungs in order, each different from the one before; the last repeats to fill.
template <size_t N>
std::array<DegradationStep, N> ladderOf(std::initializer_list<DegradationStep> rungs) {
    std::array<DegradationStep, N> out{};
    size_t n = 0;
    for (const DegradationStep& r : rungs)
        if (n < N && (n == 0 || !(r == out[n - 1]))) out[n++] = r;
    for (size_t i = n; i < N; ++i) out[i] = out[n - 1];
    return out;
}

void Degradation::reset(uint32_t fps, bool mayResize) {
    fps = std::max<uint32_t>(fps, 5);
    const uint32_t half = std::max<uint32_t>(5, fps / 2);
    auto atMost = [&](uint32_t f) { return std::min(fps, f); };
    // Detail: the size stays while the frame rate goes down to 5 a second; a smaller
    // picture only after that.
    detail_ = ladderOf<kRungs>({{8, fps}, {8, half}, {8, atMost(15)}, {8, atMost(10)}, {8, 5}, {6, 5}, {4, 5}});
    // Motion: the frame rate stays while the size goes down to a quarter; only then 30.
    const uint32_t floorFps = atMost(30);
    motion_ = ladderOf<kRungs>({{8, fps}, {6, fps}, {4, fps}, {3, fps}, {2, fps}, {2, floorFps}});
    highQpDetail_ = mayResize ? kHighQpDetail : kHighQpDetailFixedSize;
    if (!mayResize) {
        detail_ = ladderOf<kRungs>({{8, fps}, {8, half}, {8, atMost(15)}, {8, atMost(10)}, {8, 5}});
        motion_ = ladderOf<kRungs>({{8, fps}});
    }
    kind_ = ContentKind::Detail;
    kindKnown_ = false;
    judgedSeconds_ = motionSeconds_ = 0;
    level_ = 0;
    forgetSecond();
    recentQp_ = {};
    recentSeconds_ = otherKindSeconds_ = recentKbps_ = 0;
    settling_ = false;
    leftAtKbps_ = {};
    upFailed_ = {};
    seconds_ = upAt_ = 0;
    lastQp_ = lastFill_ = 0;
    lastChanged_.reset();
    pixels_ = 0;
}

void Degradation::forgetSecond() {
    frames_ = pFrames_ = fullFrames_ = boundFrames_ = starvedFrames_ = qpCount_ = changedCount_ = 0;
    qpSum_ = changedSum_ = 0;
    bytes_ = 0;
}

void Degradation::onFrame(uint64_t bytes, uint32_t qp, bool keyframe, double budgetBytes, uint32_t pixels,
                          std::optional<double> changed) {
    ++frames_;
    bytes_ += bytes;
    if (pixels) pixels_ = pixels;
    if (qp != 0) {
        qpSum_ += qp;
        ++qpCount_;
    }
    if (changed) {
        changedSum_ += std::clamp(*changed, 0.0, 1.0);
        ++changedCount_;
    }
    if (budgetBytes <= 0) return;
    if (qp >= kStarvedQp && double(bytes) < kStarvedShare * budgetBytes) ++starvedFrames_;
    if (keyframe) return;
    ++pFrames_;
    if (double(bytes) >= kFullShare * budgetBytes) ++fullFrames_;
    if (double(bytes) >= kBoundShare * budgetBytes) ++boundFrames_;
}

size_t Degradation::closestRung(const Ladder& to, const DegradationStep& from) const {
    auto pixelRate = [](const DegradationStep& s) { return double(s.sizeEighths * s.sizeEighths) * s.fps; };
    size_t best = 0;
    for (size_t i = 1; i < to.size(); ++i)
        if (std::abs(std::log(pixelRate(to[i]) / pixelRate(from))) <
            std::abs(std::log(pixelRate(to[best]) / pixelRate(from))))
            best = i;
    return best;
}

double Degradation::quantiserAt(double qp, const DegradationStep& from, const DegradationStep& to) const {
    const double pixels = double(to.sizeEighths * to.sizeEighths) / double(from.sizeEighths * from.sizeEighths);
    const double frames = double(to.fps) / double(from.fps);
    const double perFrames = kind_ == ContentKind::Detail ? kDetailQpPerFrameHalving : kQpPerHalving;
    return qp + kQpPerHalving * std::log2(pixels) + perFrames * std::log2(frames);
}

double Degradation::topQuantiserAt(double qp, uint32_t kbps, const DegradationStep& to) const {
    const double byQp = quantiserAt(qp, step(), to);
    if (pixels_ == 0 || kbps == 0) return byQp;
    const double scale = double(to.sizeEighths) / double(step().sizeEighths);
    const double bitsPerPixel = kbps * 1000.0 / (double(to.fps) * pixels_ * scale * scale);
    return std::min(byQp, kMotionQpAtOneBit - kQpPerHalving * std::log2(bitsPerPixel));
}

std::optional<double> Degradation::estimatedQp(uint32_t pFrames) const {
    if (pFrames == 0) return std::nullopt; // key frames alone say nothing
    if (kind_ == ContentKind::Detail) {
        // Only what changed is coded: frames that hit their share say the rate is short.
        const double bound = double(boundFrames_) / pFrames;
        return std::min(kStarvedQp - 1, kLowQpDetail - 1 + kDetailQpPerBoundShare * bound);
    }
    // A moving picture under half of whose frames fill their share has rate to spare. One
    // that fills them says no more: its bits a pixel cannot tell an easy picture from a
    // hard one (the Windows test sender's recorded stream of moving bands, 0.05 bits a
    // pixel at 1280x720, went to 960x540 whenever its path bound it under 3.3 Mbit/s).
    if (double(fullFrames_) < kFullShare * pFrames) return kLowQpMotion - 1;
    return std::nullopt;
}

std::optional<DegradationStep> Degradation::onSecond(uint32_t askedKbps) {
    const DegradationStep before = step();
    const uint32_t frames = frames_;
    const bool hadQp = qpCount_ != 0;
    const double reportedQp = hadQp ? qpSum_ / qpCount_ : 0.0;
    const std::optional<double> changed =
        changedCount_ ? std::optional<double>(changedSum_ / changedCount_) : std::nullopt;
    const bool starved = frames > 0 && double(starvedFrames_) >= kStarvedFramesForStepNow * frames;
    // Where the capture tells the changed area, it decides; a picture far short of rate
    // fills every frame's share whatever it shows.
    const bool motion = changed ? *changed >= kMotionChangedShare
                                : starved || (frames > 0 && double(fullFrames_) >= kFullFramesForMotion * frames);
    lastFill_ = askedKbps ? double(bytes_) * 8.0 / 1000.0 / askedKbps : 0.0;
    lastChanged_ = changed;
    if (frames == 0) { // a still source: nothing to judge
        forgetSecond();
        return std::nullopt;
    }

    const ContentKind seen = motion ? ContentKind::Motion : ContentKind::Detail;
    if (!kindKnown_) {
        ++judgedSeconds_;
        if (motion) ++motionSeconds_;
        // The first seconds also let the rate settle: a new viewer's first estimate, the
        // encoder's first key frames.
        if (starved || judgedSeconds_ >= kSecondsToChangeKind) {
            kindKnown_ = true;
            kind_ = (starved && !changed) || motionSeconds_ * 2 > judgedSeconds_ ? ContentKind::Motion
                                                                                  : ContentKind::Detail;
        }
        if (!kindKnown_) {
            lastQp_ = reportedQp;
            forgetSecond();
            return std::nullopt;
        }
    }
    // The kind, after a few seconds of the other's evidence; the rung follows to the
    // closest one of the other ladder.
    otherKindSeconds_ = seen == kind_ ? 0 : otherKindSeconds_ + 1;
    if (otherKindSeconds_ >= kSecondsToChangeKind) {
        otherKindSeconds_ = 0;
        const DegradationStep now = step();
        kind_ = seen;
        level_ = closestRung(ladder(), now);
        leftAtKbps_ = {};
        upFailed_ = {};
        recentSeconds_ = 0;
    }

    const std::optional<double> estimate = hadQp ? std::optional<double>(reportedQp) : estimatedQp(pFrames_);
    forgetSecond();
    lastQp_ = estimate.value_or(0.0);
    if (!estimate && !starved) return std::nullopt; // nothing to go by
    const double qp = estimate.value_or(kStarvedQp);
    const bool detail = kind_ == ContentKind::Detail;
    const double highQp = detail ? highQpDetail_ : kHighQpMotion;
    const double lowQp = detail ? kLowQpDetail : kLowQpMotion;
    // Seconds spent at another rate say nothing about this one.
    if (recentSeconds_ > 0 && (uint64_t(askedKbps) * 2 > uint64_t(recentKbps_) * 3 ||
                               uint64_t(askedKbps) * 3 < uint64_t(recentKbps_) * 2))
        recentSeconds_ = 0;
    if (recentSeconds_ == 0) recentKbps_ = askedKbps;
    // The mean quantiser over the last `n` seconds at this rung (the newest first).
    for (size_t i = recentQp_.size() - 1; i > 0; --i) recentQp_[i] = recentQp_[i - 1];
    recentQp_[0] = qp;
    recentSeconds_ = std::min<uint32_t>(recentSeconds_ + 1, uint32_t(recentQp_.size()));
    auto meanOf = [&](uint32_t n) {
        double sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum += recentQp_[i];
        return sum / n;
    };
    // At the top of the range the rate is far short: two rungs at once (each new size
    // costs a key frame, which a thin path pays for). Not in the second after a change,
    // whose key frame and new rate control sit at the top of the range whatever the rung.
    const bool settling = settling_;
    settling_ = false;
    const bool now = !settling && (starved || qp >= kStarvedQp);
    const bool down =
        now || (recentSeconds_ >= kSecondsToStepDown && meanOf(kSecondsToStepDown) > highQp && qp >= lowQp);
    ++seconds_;
    const bool settled = recentSeconds_ >= kSecondsToStepUp;
    const bool upByRate = settled && level_ > 0 && meanOf(kSecondsToStepUp) < lowQp &&
                          double(askedKbps) >= kUpRateFactor * leftAtKbps_[level_ - 1];
    const bool upByFit = settled && level_ > 0 && !upFailed_[level_ - 1] &&
                         quantiserAt(meanOf(kSecondsToStepUp), step(), ladder()[level_ - 1]) < highQp - kUpMarginQp;
    if (down && level_ + 1 < kRungs) {
        if (upAt_ != 0 && seconds_ - upAt_ <= kFailedUpSeconds) upFailed_[level_] = true;
        upAt_ = 0;
        size_t to = std::min(kRungs - 1, level_ + (now ? 2 : 1));
        // A moving picture at the top of the range goes at once to the rung whose size its
        // quantiser, or the rate's bits a pixel there, says would carry it: every size on the
        // way is a key frame that a thin path pays for (a 10 % game went 640x360, 320x180 in
        // two seconds, and its viewer to the low track for the loss).
        if (now && kind_ == ContentKind::Motion)
            while (to + 1 < kRungs && topQuantiserAt(qp, askedKbps, ladder()[to]) >= highQp - kUpMarginQp) ++to;
        for (; level_ < to; ++level_) leftAtKbps_[level_] = askedKbps;
        recentSeconds_ = 0;
        settling_ = true;
    } else if (!down && (upByRate || upByFit)) {
        --level_;
        upAt_ = upByRate ? 0 : seconds_;
        recentSeconds_ = 0;
        settling_ = true;
    }
    if (step() == before) return std::nullopt;
    return step();
}

} // namespace tz
