#include "congestion/RateEstimator.h"

#include <algorithm>
#include <cmath>

namespace tz {

namespace {

constexpr double kDecreaseLoss = 0.10; // above: drop by half the loss
constexpr double kProbeLoss = 0.02;    // below: probe up
constexpr double kProbePerSecond = 0.10;
constexpr double kQueueMs = 250;       // round trip above the lowest seen that means a queue
constexpr int kQueueReports = 2;       // in this many reports in a row (one is a stall, not a queue)
constexpr double kMaxStepDown = 0.25;  // a decrease keeps at least this share of the estimate
constexpr int64_t kLimitedMemoryMs = 30000; // a decrease this recent still counts as a limit
constexpr int64_t kReceivedWindowMs = 500;  // reports at least this far apart measure what arrived
constexpr int64_t kReceivedFreshMs = 2000;  // a measure of what arrived counts this long
constexpr int64_t kGuardExtraMs = 300; // a decrease waits a round trip + this for its effect
constexpr int64_t kDefaultRttMs = 100;
constexpr uint64_t kNackMinPackets = 20;
constexpr int64_t kNackMaxWindowMs = 1000;
constexpr int64_t kRateWindowMs = 500;
constexpr double kBelowDelivered = 0.92;   // after loss, settle this far under what got through
constexpr double kNearPerSecond = 0.02;    // probing just under the rate that last met loss
constexpr double kNearMinKbps = 5;
constexpr double kNearBelow = 0.15, kNearAbove = 0.02;
constexpr int64_t kReportGuardMs = 1000; // a report covers about the last second
constexpr double kTriedFactor = 1.5, kTriedExtraKbps = 100;
constexpr int64_t kLossPointMemoryMs = 20000;
constexpr int64_t kNackGuardMs = 1000; // NACKs count a packet each time it is asked for again
// A browser's first REMBs follow what it has received so far, not the path (Chromium
// settles its first estimate about five seconds into a stream): until then they count
// only as the untrusted kind does, together with loss.
constexpr int64_t kRembSettleMs = 5000;
// A REMB under what is sent caps by itself only while that is at least this share of the estimate.
constexpr double kRembMinSentShare = 0.5;
constexpr double kMediaShareFeedback = 0.95, kMediaShareReports = 0.9;
constexpr size_t kKeptFeedback = 1024; // entries the feedback scratch list keeps room for

} // namespace

const char* rateChangeName(RateEstimator::Change change) {
    switch (change) {
    case RateEstimator::Change::Start: return "início";
    case RateEstimator::Change::Loss: return "perda";
    case RateEstimator::Change::Queue: return "fila";
    case RateEstimator::Change::Remb: return "REMB";
    case RateEstimator::Change::Probe: return "subindo";
    case RateEstimator::Change::Hold: return "estável";
    case RateEstimator::Change::Ceiling: return "no teto";
    case RateEstimator::Change::Measured: return "medida";
    }
    return "?";
}

RateEstimator::RateEstimator(const IClock& clock, uint32_t startKbps, uint32_t floorKbps)
    : clock_(clock), floorKbps_(floorKbps), estimate_(std::max(startKbps, floorKbps)),
      ceiling_(std::max(startKbps, floorKbps)) {}

void RateEstimator::setCeiling(uint32_t kbps) {
    std::lock_guard lock(mutex_);
    ceiling_ = std::max(kbps, floorKbps_);
    if (congestion_) {
        congestion_->setCeiling(ceiling_);
        followCongestionLocked(clock_.ticksNow());
        return;
    }
    // Never limited by the path so far: the estimate is the ceiling, up or down. Once the
    // path has limited it, a higher ceiling (a viewer moving up to the high track) is no
    // news about the path: the estimate probes up from what it carried.
    if (!pathEverLimited_ && (change_ == Change::Start || change_ == Change::Ceiling)) estimate_ = ceiling_;
    clampLocked();
}

void RateEstimator::setRembTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    rembTrusted_ = trusted;
}

bool RateEstimator::mayDecreaseLocked(int64_t now) const {
    const int64_t rttMs = rtt_ ? int64_t(*rtt_) : kDefaultRttMs;
    return lastDecrease_ == 0 || now - lastDecrease_ >= clock_.msToTicks(rttMs + kGuardExtraMs);
}

void RateEstimator::decreaseLocked(double kbps, Change why, int64_t now) {
    if (kbps >= estimate_) return;
    // At most to a quarter in one step: a burst (a key frame into a thin link) can make
    // almost everything of one interval late or lost, which says more about the burst
    // than the path; a link that shrank to a third of the rate is still left in one step.
    estimate_ = std::max(kbps, estimate_ * kMaxStepDown);
    pathEverLimited_ = true;
    // What the path carried when it pushed back; probing slows down just under it.
    if (why == Change::Loss || why == Change::Queue)
        lossPoint_ = receivedFreshLocked(now) ? std::max(estimate_, receivedKbps_) : estimate_ / kBelowDelivered;
    change_ = why;
    lastDecrease_ = now;
    lastProbe_ = now;
    clampLocked();
}

void RateEstimator::clampLocked() {
    estimate_ = std::clamp(estimate_, double(floorKbps_), double(ceiling_));
    if (estimate_ >= ceiling_ && change_ != Change::Start) change_ = Change::Ceiling;
}

void RateEstimator::probeLocked(int64_t now) {
    if (lastProbe_ == 0) lastProbe_ = now;
    const double dt = std::min(1.0, double(now - lastProbe_) / double(clock_.ticksPerSecond()));
    lastProbe_ = now;
    if (dt <= 0 || estimate_ >= ceiling_) return;
    // A loss long past says little about the path now.
    if (lossPoint_ > 0 && now - lastDecrease_ > clock_.msToTicks(kLossPointMemoryMs)) lossPoint_ = 0;
    // Near a recent loss, an estimate above that rate has not been tried unless that much
    // was really sent: encoders often send less than asked, and an untried estimate is
    // paid for with loss by the next busy picture.
    const double untried = lossPoint_ > 0
                               ? std::max((1 + kNearAbove) * lossPoint_, kTriedFactor * sentKbps_ + kTriedExtraKbps)
                               : double(ceiling_);
    if (estimate_ >= untried) return;
    double next;
    if (lossPoint_ > 0 && estimate_ > (1 - kNearBelow) * lossPoint_) {
        // Near the rate that last met loss: creep, so that loss comes back seldom.
        next = estimate_ + std::max(kNearMinKbps, estimate_ * kNearPerSecond) * dt;
    } else {
        next = estimate_ * std::pow(1 + kProbePerSecond, dt);
    }
    estimate_ = std::min(next, untried);
    change_ = Change::Probe;
    // Sent past that rate without loss: the path grew.
    if (lossPoint_ > 0 && sentKbps_ >= (1 + kNearAbove) * lossPoint_) lossPoint_ = 0;
    clampLocked();
}

bool reportCountsConsistent(const RateEstimator::ReportCounts& before, const RateEstimator::ReportCounts& after) {
    const uint32_t expected = after.highestSequence - before.highestSequence;
    const int64_t lost = int64_t(after.cumulativeLost) - before.cumulativeLost;
    return expected <= 0x7FFFFFFFu && lost <= int64_t(expected);
}

RateEstimator::Measure RateEstimator::noteReceivedLocked(int64_t now, const ReportCounts& counts) {
    if (!receivedFrom_) {
        // The first report measures from the first packet sent (once: after a report
        // that could not follow the one before, the next one starts a new measure).
        const bool fromFirst = firstSent_ && reportCountsConsistent(*firstSent_, counts);
        receivedFrom_ = fromFirst ? *firstSent_ : counts;
        receivedFromAt_ = fromFirst ? firstSentFrameAt_ : now;
        measuringFromFirst_ = fromFirst;
        firstSent_.reset();
        if (!fromFirst) return Measure::None;
    }
    const int64_t elapsed = now - receivedFromAt_;
    if (elapsed < clock_.msToTicks(kReceivedWindowMs)) return Measure::None;
    const bool sinceFirst = measuringFromFirst_;
    measuringFromFirst_ = false;
    const uint32_t expected = counts.highestSequence - receivedFrom_->highestSequence;
    const int64_t lost = int64_t(counts.cumulativeLost) - receivedFrom_->cumulativeLost;
    receivedFrom_ = counts;
    receivedFromAt_ = now;
    if (expected == 0 || sentPackets_ == 0) return Measure::None; // nothing new
    const double received = double(std::clamp<int64_t>(int64_t(expected) - lost, 0, int64_t(expected)));
    const double packetBytes = double(sentBytes_) / double(sentPackets_);
    receivedKbps_ = received * packetBytes * 8.0 / 1000.0 / (double(elapsed) / double(clock_.ticksPerSecond()));
    receivedAt_ = now;
    return sinceFirst ? Measure::SinceFirstPacket : Measure::SinceLast;
}

bool RateEstimator::receivedFreshLocked(int64_t now) const {
    return receivedAt_ != 0 && now - receivedAt_ <= clock_.msToTicks(kReceivedFreshMs);
}

double RateEstimator::deliveredLocked(int64_t now, double loss) const {
    if (receivedFreshLocked(now)) return receivedKbps_ * kBelowDelivered;
    return (sentKbps_ > 0 ? sentKbps_ * (1 - loss) : estimate_) * kBelowDelivered;
}

double RateEstimator::lossTargetLocked(int64_t now, double loss) const {
    // What arrived is the path's rate whatever the reports still count as lost from
    // before a decrease; without it, the loss takes its share off the estimate too.
    const double delivered = deliveredLocked(now, loss);
    return receivedFreshLocked(now) ? delivered : std::min(estimate_ * (1 - loss / 2), delivered);
}

void RateEstimator::onReport(uint8_t fractionLost, std::optional<double> rttMs, std::optional<ReportCounts> counts) {
    const int64_t now = clock_.ticksNow();
    std::lock_guard lock(mutex_);
    if (rttMs) {
        rtt_ = *rttMs;
        minRtt_ = minRtt_ == 0 ? *rttMs : std::min(minRtt_, *rttMs);
    }
    if (congestion_) return; // the transport feedback knows better
    Measure measured = Measure::None;
    if (counts) {
        // A receiver that takes a late retransmission for a restarted stream counts the
        // gap to it as lost: more lost since the last report than were expected, or a
        // highest sequence number that went back. Such a report says nothing of the path.
        const bool consistent = !lastCounts_ || reportCountsConsistent(*lastCounts_, *counts);
        lastCounts_ = counts;
        if (!consistent) {
            receivedFrom_.reset();
            measuringFromFirst_ = false;
            return;
        }
        measured = noteReceivedLocked(now, *counts);
    }
    const double p = fractionLost / 256.0;
    loss_ = p;
    queueReports_ = rtt_ && *rtt_ > minRtt_ + kQueueMs ? queueReports_ + 1 : 0;
    const bool queueing = queueReports_ >= kQueueReports;
    // A report sums up about the last second: one sent right after a decrease still
    // counts what was lost before it. The first measure of what arrived since the first
    // packet goes to that at once: a decrease by NACKs before the first report, with
    // nothing better than half the loss to go by, is not left standing for a second.
    const bool mayDecrease = mayDecreaseLocked(now) &&
                             (lastDecrease_ == 0 || measured == Measure::SinceFirstPacket ||
                              now - lastDecrease_ >= clock_.msToTicks(kReportGuardMs));
    const double delivered = deliveredLocked(now, p);
    if (p > kDecreaseLoss) {
        if (mayDecrease) decreaseLocked(lossTargetLocked(now, p), Change::Loss, now);
        return;
    }
    if (queueing) {
        if (mayDecrease && sentKbps_ > 0) decreaseLocked(std::min(estimate_, sentKbps_ * 0.85), Change::Queue, now);
        return;
    }
    if (!rembCapsLocked(now) && remb_ && *remb_ < estimate_ && p >= kProbeLoss && mayDecrease) {
        decreaseLocked(std::max(double(*remb_), delivered), Change::Remb, now);
        return;
    }
    if (p >= kProbeLoss) {
        // Loss while sending well below the estimate says little about the path (a
        // lossy radio, not a full queue): hold.
        if (mayDecrease && sentKbps_ >= 0.8 * estimate_ && delivered < estimate_)
            decreaseLocked(delivered, Change::Loss, now);
        else if (estimate_ < ceiling_)
            change_ = Change::Hold;
        lastProbe_ = now;
        return;
    }
    probeLocked(now);
    if (rembCapsLocked(now) && remb_) capByRembLocked(now);
}

bool RateEstimator::rembCapsLocked(int64_t now) const {
    return rembTrusted_ && firstSentAt_ != 0 && now - firstSentAt_ >= clock_.msToTicks(kRembSettleMs);
}

// A browser's estimate grows only so far above what it receives: one above what we send
// says the path carries at least that, not where it ends. One under what we send says
// its queue grows: the estimate comes down to it (never below a quarter of itself in
// one step). But not while we send less than half the estimate (a picture that needs
// little): a browser short of CPU times such a trickle as a growing queue too, and each
// REMB under it would take the estimate further down (seen: a low-track viewer's REMB at
// 64-106 kbit/s under the ~190 its picture needed, and the track held at its floor on an
// idle path able to carry 1.5 Mbit/s). A path that cannot carry even that trickle loses
// packets, and loss acts by itself.
void RateEstimator::capByRembLocked(int64_t now) {
    if (*remb_ >= estimate_ || *remb_ >= sentKbps_ || sentKbps_ < kRembMinSentShare * estimate_) return;
    decreaseLocked(*remb_, Change::Remb, now);
}

void RateEstimator::onNacks(uint64_t packets) {
    const int64_t now = clock_.ticksNow();
    std::lock_guard lock(mutex_);
    if (congestion_) return;
    if (nackWindowStart_ == 0 || now - nackWindowStart_ > clock_.msToTicks(kNackMaxWindowMs)) {
        nackWindowStart_ = now;
        nackWindowPackets_ = sentPackets_;
        nackedInWindow_ = 0;
    }
    nackedInWindow_ += packets;
    const uint64_t sent = sentPackets_ - nackWindowPackets_;
    const int64_t rttMs = rtt_ ? int64_t(*rtt_) : kDefaultRttMs;
    if (sent < kNackMinPackets || now - nackWindowStart_ < clock_.msToTicks(std::max<int64_t>(rttMs, 100))) return;
    const double ratio = std::min(0.5, double(nackedInWindow_) / double(sent));
    nackWindowStart_ = 0;
    if (ratio <= kDecreaseLoss) return;
    loss_ = ratio;
    if (mayDecreaseLocked(now) && (lastDecrease_ == 0 || now - lastDecrease_ >= clock_.msToTicks(kNackGuardMs))) {
        decreaseLocked(lossTargetLocked(now, ratio), Change::Loss, now);
    }
}

void RateEstimator::onRemb(uint64_t bitsPerSecond) {
    const int64_t now = clock_.ticksNow();
    std::lock_guard lock(mutex_);
    remb_ = uint32_t(std::min<uint64_t>(bitsPerSecond / 1000, UINT32_MAX));
    if (congestion_) return;
    if (rembCapsLocked(now)) capByRembLocked(now);
}

void RateEstimator::onSent(uint64_t totalPackets, uint64_t totalBytes) {
    const int64_t now = clock_.ticksNow();
    std::lock_guard lock(mutex_);
    sentPackets_ = totalPackets;
    sentBytes_ = totalBytes;
    if (firstSentAt_ == 0 && totalPackets != 0) firstSentAt_ = now;
    if (rateSince_ == 0) {
        rateSince_ = now;
        rateBytes_ = totalBytes;
        return;
    }
    const int64_t elapsed = now - rateSince_;
    if (elapsed < clock_.msToTicks(kRateWindowMs)) return;
    sentKbps_ = double(totalBytes - rateBytes_) * 8.0 / 1000.0 / (double(elapsed) / double(clock_.ticksPerSecond()));
    rateSince_ = now;
    rateBytes_ = totalBytes;
}

void RateEstimator::onFirstSequence(uint16_t sequence) {
    const int64_t now = clock_.ticksNow();
    std::lock_guard lock(mutex_);
    if (firstSequenceNoted_) return;
    firstSequenceNoted_ = true;
    firstSentFrameAt_ = now;
    // A receiver's extended highest sequence number is the sequence number itself until
    // it first wraps (then 65536 more each time): counted from the number just before
    // ours (0xFFFFFFFF before 0), the difference is what was expected.
    firstSent_ = ReportCounts{uint32_t(sequence) - 1u, 0};
    if (lastCounts_) firstSent_.reset(); // reports already came: they measure
}

void RateEstimator::onTransportFeedback(const std::vector<FeedbackPacket>& packets) {
    const int64_t now = clock_.ticksNow();
    const int64_t tps = clock_.ticksPerSecond();
    auto us = [tps](int64_t ticks) { return ticks / tps * 1'000'000 + ticks % tps * 1'000'000 / tps; };
    std::optional<Snapshot> fell, drained;
    {
        std::lock_guard lock(mutex_);
        feedback_.clear();
        sent_->report(packets, [&](const FeedbackPacket& p, const SentPackets::Sent& sent) {
            feedback_.push_back(CongestionEstimate::Packet{us(sent.sentAt), p.arrivalUs, sent.bytes, sent.frame,
                                                           p.received, sent.resent, sent.reportedLostBefore});
        });
        if (feedback_.empty()) return;
        if (!congestion_) congestion_.emplace(estimate_, double(floorKbps_), double(ceiling_));
        const bool wasDraining = congestion_->draining();
        congestion_->onFeedback(feedback_, us(now), rtt_);
        // What a large feedback took goes back (a browser's fills a few hundred entries).
        if (feedback_.capacity() > kKeptFeedback) std::vector<CongestionEstimate::Packet>().swap(feedback_);
        if (followCongestionLocked(now)) fell = snapshotLocked();
        if (wasDraining && !congestion_->draining()) drained = snapshotLocked();
    }
    if (fell && onFall_) onFall_(*fell);
    if (drained && onDrained_) onDrained_(*drained);
}

bool RateEstimator::followCongestionLocked(int64_t now) {
    const double before = estimate_;
    estimate_ = congestion_->estimateKbps();
    if (const auto loss = congestion_->lossFraction()) loss_ = *loss;
    if (congestion_->pathLimited()) pathEverLimited_ = true;
    if (estimate_ < before && congestion_->reason() != CongestionEstimate::Reason::Increase) lastDecrease_ = now;
    switch (congestion_->reason()) {
    case CongestionEstimate::Reason::Start: change_ = Change::Start; break;
    case CongestionEstimate::Reason::Overuse: change_ = Change::Queue; break;
    case CongestionEstimate::Reason::Loss: change_ = Change::Loss; break;
    case CongestionEstimate::Reason::Measured: change_ = Change::Measured; break;
    case CongestionEstimate::Reason::Increase: change_ = Change::Probe; break;
    case CongestionEstimate::Reason::Hold: change_ = Change::Hold; break;
    }
    clampLocked();
    return estimate_ < before;
}

uint32_t RateEstimator::estimateKbps() const {
    std::lock_guard lock(mutex_);
    return uint32_t(estimate_);
}

size_t RateEstimator::heldEntries() const {
    std::lock_guard lock(mutex_);
    return feedback_.capacity() + (congestion_ ? congestion_->heldEntries() : 0);
}

uint32_t RateEstimator::queueMs() const {
    std::lock_guard lock(mutex_);
    const auto queue = congestion_ ? congestion_->queueMs() : std::nullopt;
    return queue ? uint32_t(std::max(0.0, *queue)) : 0;
}

RateEstimator::Snapshot RateEstimator::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshotLocked();
}

RateEstimator::Snapshot RateEstimator::snapshotLocked() const {
    Snapshot s;
    s.estimateKbps = uint32_t(estimate_);
    s.change = change_;
    if (loss_) s.lossPercent = *loss_ * 100.0;
    s.rttMs = rtt_;
    s.rembKbps = remb_;
    s.sentKbps = sentKbps_;
    s.transportFeedback = congestion_.has_value();
    s.draining = congestion_ && congestion_->draining();
    s.mediaKbps = uint32_t(estimate_ * (congestion_ ? kMediaShareFeedback : kMediaShareReports) *
                           (s.draining ? kDrainShare : 1.0));
    s.pathLimited = (change_ != Change::Start && estimate_ < ceiling_) ||
                    (lastDecrease_ != 0 && clock_.ticksNow() - lastDecrease_ < clock_.msToTicks(kLimitedMemoryMs));
    return s;
}

} // namespace tz
