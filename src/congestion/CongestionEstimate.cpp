#include "congestion/CongestionEstimate.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace tz {

namespace {

constexpr int64_t kGroupUs = 5000;         // packets that left this close form a group
constexpr int64_t kBurstArrivalUs = 5000;  // ... or that arrived this close, having queued together
constexpr int64_t kBurstMaxUs = 100000;
constexpr size_t kTrendWindow = 20;        // groups in the line's fit
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr int kTrendMaxDeltas = 60;
constexpr double kResetDelayMs = 3000;     // a jump this large is a clock's, not a queue's
constexpr double kThresholdStartMs = 12.5, kThresholdMinMs = 6, kThresholdMaxMs = 600;
constexpr double kThresholdUp = 0.0087, kThresholdDown = 0.039, kThresholdSpikeMs = 15;
constexpr double kOveruseMs = 10;

constexpr double kBeta = 0.85;             // on overuse, this share of what arrived
constexpr double kIncreasePerSecond = 0.08;
constexpr double kTriedFactor = 1.5, kTriedExtraKbps = 10;
constexpr double kPacketBits = 1200 * 8;
constexpr double kMinAdditiveKbpsPerSecond = 4;
constexpr double kNearMaxShare = 0.05;
constexpr double kDefaultRttMs = 100;
constexpr double kCapacityAlpha = 0.05;

constexpr int64_t kArrivalWindowUs = 500000; // what arrived is measured over this
constexpr int64_t kMinArrivalSpanUs = 100000;

constexpr int kLossMinPackets = 20;
constexpr double kLossHigh = 0.10, kLossLow = 0.02;
constexpr int64_t kLossGuardExtraUs = 300000;

constexpr int kTrainMinPackets = 5;
constexpr double kTrainMinReceived = 0.8;
constexpr double kTrainSpread = 0.8; // arrived at less than this share of the rate they left at
constexpr int64_t kTrainMinSpanUs = 1000;
constexpr double kTrainAckedMargin = 1.1;

constexpr double kMaxStepDown = 0.1; // a decrease keeps at least this share
constexpr double kDrainFall = 1.5;   // a fall from more than this times the new rate: drain
constexpr int64_t kMaxDrainUs = 1000000;

constexpr int64_t kDelayFloorSeconds = 30;

// What a viewer's feedback may make the estimate keep, whatever its times say: each list
// holds a window of time (half a second of packets, 30 s of delay floors, a second of
// loss) and never more than this many entries, which is far more than any stream we send
// fills the window with (1,000 packets a second; a browser's feedback every 50-100 ms).
constexpr size_t kMaxPacketsHeld = 4096;      // arrivals, sends, a frame's arrivals
constexpr size_t kMaxLossSamples = 1024;      // feedback messages over a second
constexpr size_t kKeptFeedbackArrivals = 1024; // the scratch list keeps no more room than this
constexpr int64_t kStandingQueueUs = 60000;
constexpr int64_t kStandingGuardUs = 1000000;
// A link that just shrank: the least delayed packet of the last 20 ms of a feedback
// queued this much longer than the least delayed of the one before, and this long in all.
constexpr int64_t kTailUs = 20000;
constexpr int64_t kQueueJumpUs = 25000;
constexpr int64_t kJumpQueueUs = 25000;
constexpr double kJumpShare = 1.25; // ... while the estimate is this far above what got through
constexpr int64_t kBusyQueueUs = 20000;       // a queue this long keeps the link busy
constexpr int64_t kQueuedUs = 10000;          // a packet that waited this long found the link busy
constexpr int64_t kMinFeedbackSpanUs = 40000; // arrivals over less, or fewer,
constexpr int kMinFeedbackPackets = 6;        // say little of a rate

double slopeOf(const std::deque<std::pair<double, double>>& points) {
    double sx = 0, sy = 0;
    for (const auto& [x, y] : points) {
        sx += x;
        sy += y;
    }
    const double mx = sx / double(points.size()), my = sy / double(points.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : points) {
        num += (x - mx) * (y - my);
        den += (x - mx) * (x - mx);
    }
    return den == 0 ? std::numeric_limits<double>::quiet_NaN() : num / den;
}

} // namespace

CongestionEstimate::CongestionEstimate(double startKbps, double floorKbps, double ceilingKbps)
    : floorKbps_(floorKbps), ceilingKbps_(std::max(ceilingKbps, floorKbps)), rate_(startKbps),
      thresholdMs_(kThresholdStartMs) {
    clamp();
}

void CongestionEstimate::setCeiling(double kbps) {
    ceilingKbps_ = std::max(kbps, floorKbps_);
    // Until the path pushes back, the estimate is the share, up or down.
    if (!limited_) rate_ = ceilingKbps_;
    clamp();
}

void CongestionEstimate::clamp() { rate_ = std::clamp(rate_, floorKbps_, ceilingKbps_); }

double CongestionEstimate::estimateKbps() const {
    const double limit = lossLimit_ ? std::min(rate_, *lossLimit_) : rate_;
    return std::clamp(limit, floorKbps_, ceilingKbps_);
}

std::optional<double> CongestionEstimate::ackedKbps() const {
    if (!firstArrivalUs_ || !latestArrivalUs_) return std::nullopt;
    const int64_t span = std::min(kArrivalWindowUs, *latestArrivalUs_ - *firstArrivalUs_);
    if (span < kMinArrivalSpanUs) return std::nullopt;
    return double(arrivalBytes_) * 8.0 * 1000.0 / double(span);
}

std::optional<double> CongestionEstimate::lossFraction() const {
    if (lossTotal_ < kLossMinPackets) return std::nullopt;
    return std::clamp(double(lossLost_) / double(lossTotal_), 0.0, 1.0);
}

void CongestionEstimate::onFeedback(const std::vector<Packet>& packets, int64_t nowUs, std::optional<double> rttMs) {
    const double entryKbps = estimateKbps();
    previousFeedbackLowest_ = feedbackLowest_;
    feedbackLowest_.reset();
    feedbackArrivals_.clear();
    int lost = 0, total = 0;
    for (const Packet& p : packets) {
        if (!p.received) {
            ++lost;
            ++total;
        } else if (p.reportedLostBefore) {
            --lost; // counted lost before; it came after all
        } else {
            ++total;
        }
        onPacket(p);
    }
    losses_.push_back({nowUs, lost, total});
    lossLost_ += lost;
    lossTotal_ += total;
    while (!losses_.empty() && (losses_.size() > kMaxLossSamples || nowUs - losses_.front().atUs > 1000000)) {
        lossLost_ -= losses_.front().lost;
        lossTotal_ -= losses_.front().total;
        losses_.pop_front();
    }
    std::sort(feedbackArrivals_.begin(), feedbackArrivals_.end(),
              [](const FeedbackArrival& a, const FeedbackArrival& b) { return a.arrivalUs < b.arrivalUs; });
    // A frame still arriving measures the path already: before the path has pushed back,
    // the sooner the better.
    if (!limited_ && train_.valid && int(train_.arrivals.size()) >= kTrainMinPackets)
        onTrainMeasured(spreadRate(train_));
    updateLoss(nowUs, rttMs);
    updateRate(nowUs, rttMs);
    // A fall far under the estimate with the queue standing: a link that shrank. Drain
    // until the queue is short again.
    const auto queue = tailQueueMs();
    const bool queued = queue && *queue * 1000 >= kBusyQueueUs;
    if (drainingSinceUs_ != 0 && (nowUs - drainingSinceUs_ >= kMaxDrainUs || (queue && !queued))) drainingSinceUs_ = 0;
    if (entryKbps > kDrainFall * estimateKbps() && queued) drainingSinceUs_ = std::max<int64_t>(nowUs, 1);
    // Read only while a feedback is: a large one's room goes back.
    if (feedbackArrivals_.capacity() > kKeptFeedbackArrivals) {
        feedbackArrivals_.clear();
        feedbackArrivals_.shrink_to_fit();
    }
}

size_t CongestionEstimate::heldEntries() const {
    return window_.size() + delayFloors_.size() + feedbackArrivals_.size() + arrivals_.size() + losses_.size() +
           train_.arrivals.size() + sends_.size();
}

void CongestionEstimate::onPacket(const Packet& p) {
    // Frames: every packet in sequence order, lost ones too (a frame mostly lost measures nothing).
    if (!train_.valid || p.frame != train_.frame) {
        if (train_.valid) onTrainMeasured(spreadRate(train_));
        train_.valid = true;
        train_.frame = p.frame;
        train_.firstSentUs = train_.lastSentUs = p.sentUs;
        train_.sentBytes = train_.lastSentBytes = 0;
        train_.arrivals.clear();
        train_.sent = 0;
    }
    ++train_.sent;
    train_.lastSentUs = std::max(train_.lastSentUs, p.sentUs);
    // What was sent, lost packets too, over the last half second by when it left (a
    // packet reported long after those sent since, lost then found, is past that).
    const bool firstSent = sends_.empty();
    if (firstSent || p.sentUs > latestSentUs_ - kArrivalWindowUs) {
        sends_.emplace_back(p.sentUs, p.bytes);
        sentBytes_ += p.bytes;
    }
    latestSentUs_ = firstSent ? p.sentUs : std::max(latestSentUs_, p.sentUs);
    while (sends_.size() > 1 &&
           (sends_.size() > kMaxPacketsHeld || sends_.front().first <= latestSentUs_ - kArrivalWindowUs)) {
        sentBytes_ -= sends_.front().second;
        sends_.pop_front();
    }
    train_.sentBytes += p.bytes;
    train_.lastSentBytes = p.bytes;
    if (!p.received) return;

    // What arrived, over the last half second of arrivals (one that arrived before that,
    // reported after later ones, is past it).
    if (!latestArrivalUs_ || p.arrivalUs > *latestArrivalUs_ - kArrivalWindowUs) {
        arrivals_.emplace_back(p.arrivalUs, p.bytes);
        arrivalBytes_ += p.bytes;
    }
    if (!firstArrivalUs_) firstArrivalUs_ = p.arrivalUs;
    latestArrivalUs_ = latestArrivalUs_ ? std::max(*latestArrivalUs_, p.arrivalUs) : p.arrivalUs;
    while (!arrivals_.empty() &&
           (arrivals_.size() > kMaxPacketsHeld || arrivals_.front().first <= *latestArrivalUs_ - kArrivalWindowUs)) {
        arrivalBytes_ -= arrivals_.front().second;
        arrivals_.pop_front();
    }
    // What arrived since the last feedback, resent copies too (they took the link's time).
    feedbackArrivals_.push_back({p.arrivalUs, p.arrivalUs - p.sentUs, p.bytes, p.resent});
    if (p.resent) return; // when the first copy arrived is not known

    if (train_.arrivals.size() < kMaxPacketsHeld) train_.arrivals.emplace_back(p.arrivalUs, p.bytes);
    onDelay(p.arrivalUs - p.sentUs, p.arrivalUs);

    // Groups.
    if (!group_.valid) {
        group_ = Group{p.sentUs, p.sentUs, p.arrivalUs, p.arrivalUs, true};
        return;
    }
    if (p.sentUs < group_.firstSentUs) return; // reordered: an earlier group's
    const int64_t arrivalDelta = p.arrivalUs - group_.lastArrivalUs;
    const int64_t sendDelta = p.sentUs - group_.lastSentUs;
    const bool sameSend = p.sentUs - group_.firstSentUs <= kGroupUs;
    // Packets that queued together arrive back to back, however far apart they left.
    const bool burst = sendDelta == 0 || (arrivalDelta - sendDelta < 0 && arrivalDelta <= kBurstArrivalUs &&
                                          p.arrivalUs - group_.firstArrivalUs < kBurstMaxUs);
    if (sameSend || burst) {
        group_.lastSentUs = std::max(group_.lastSentUs, p.sentUs);
        group_.lastArrivalUs = std::max(group_.lastArrivalUs, p.arrivalUs);
        return;
    }
    if (previous_.valid)
        onGroupDelta(double(group_.lastArrivalUs - previous_.lastArrivalUs) / 1000.0,
                     double(group_.lastSentUs - previous_.lastSentUs) / 1000.0, double(group_.lastArrivalUs) / 1000.0);
    previous_ = group_;
    group_ = Group{p.sentUs, p.sentUs, p.arrivalUs, p.arrivalUs, true};
}

void CongestionEstimate::onGroupDelta(double arrivalDeltaMs, double sendDeltaMs, double arrivalMs) {
    const double variation = arrivalDeltaMs - sendDeltaMs;
    if (std::fabs(variation) > kResetDelayMs) {
        // The receiver's clock jumped (or the stream stalled for seconds): start over.
        accumulatedMs_ = smoothedMs_ = 0;
        deltas_ = 0;
        firstArrivalMs_.reset();
        window_.clear();
        previousTrend_ = 0;
        signal_ = Signal::Normal;
        return;
    }
    deltas_ = std::min(deltas_ + 1, 1000);
    accumulatedMs_ += variation;
    smoothedMs_ = kSmoothing * smoothedMs_ + (1 - kSmoothing) * accumulatedMs_;
    if (!firstArrivalMs_) firstArrivalMs_ = arrivalMs;
    window_.emplace_back(arrivalMs - *firstArrivalMs_, smoothedMs_);
    if (window_.size() > kTrendWindow) window_.pop_front();
    double trend = previousTrend_;
    if (window_.size() == kTrendWindow) {
        const double slope = slopeOf(window_);
        if (!std::isnan(slope)) trend = slope;
    }
    detect(trend, sendDeltaMs, arrivalMs);
}

void CongestionEstimate::detect(double trend, double sendDeltaMs, double nowMs) {
    if (deltas_ < 2) {
        signal_ = Signal::Normal;
        return;
    }
    const double modified = std::min(deltas_, kTrendMaxDeltas) * trend * kTrendGain;
    if (modified > thresholdMs_) {
        overusingMs_ = overusingMs_ < 0 ? sendDeltaMs / 2 : overusingMs_ + sendDeltaMs;
        ++overuseCount_;
        if (overusingMs_ > kOveruseMs && overuseCount_ > 1 && trend >= previousTrend_) {
            overusingMs_ = 0;
            overuseCount_ = 0;
            signal_ = Signal::Overuse;
            overuseNew_ = true;
        }
    } else if (modified < -thresholdMs_) {
        overusingMs_ = -1;
        overuseCount_ = 0;
        signal_ = Signal::Underuse;
    } else {
        overusingMs_ = -1;
        overuseCount_ = 0;
        signal_ = Signal::Normal;
    }
    previousTrend_ = trend;
    updateThreshold(modified, nowMs);
}

void CongestionEstimate::updateThreshold(double modified, double nowMs) {
    if (!thresholdUpdatedMs_) thresholdUpdatedMs_ = nowMs;
    const double magnitude = std::fabs(modified);
    if (magnitude > thresholdMs_ + kThresholdSpikeMs) {
        // A spike (a stall, a burst) says nothing of the path's usual jitter.
        thresholdUpdatedMs_ = nowMs;
        return;
    }
    const double k = magnitude < thresholdMs_ ? kThresholdDown : kThresholdUp;
    const double dt = std::clamp(nowMs - *thresholdUpdatedMs_, 0.0, 100.0);
    thresholdMs_ = std::clamp(thresholdMs_ + k * (magnitude - thresholdMs_) * dt, kThresholdMinMs, kThresholdMaxMs);
    thresholdUpdatedMs_ = nowMs;
}

std::optional<double> CongestionEstimate::spreadRate(Train& t) const {
    const int received = int(t.arrivals.size());
    if (received < kTrainMinPackets || double(received) < kTrainMinReceived * double(t.sent)) return std::nullopt;
    std::sort(t.arrivals.begin(), t.arrivals.end());
    // A link shaped by a token bucket lets the start of a burst through at full speed;
    // from the middle of a long train on, the packets arrive at the link's own rate.
    const size_t from = received >= 2 * kTrainMinPackets ? size_t(received / 2) : 0;
    const int64_t recvSpan = t.arrivals.back().first - t.arrivals[from].first;
    if (recvSpan < kTrainMinSpanUs) return std::nullopt;
    uint64_t bytes = 0;
    for (size_t i = from + 1; i < t.arrivals.size(); ++i) bytes += t.arrivals[i].second;
    const double recvKbps = double(bytes) * 8.0 * 1000.0 / double(recvSpan);
    const int64_t sendSpan = t.lastSentUs - t.firstSentUs;
    // Sent all at once, or faster than they arrived: the path spread them out.
    const bool spread =
        sendSpan <= 0 || recvKbps < kTrainSpread * double(t.sentBytes - t.lastSentBytes) * 8.0 * 1000.0 / double(sendSpan);
    if (!spread) return std::nullopt;
    return recvKbps;
}

void CongestionEstimate::onTrainMeasured(std::optional<double> recvKbps) {
    // Only before the path pushed back: later the delay knows better, and a frame
    // measures the path only as far as other traffic leaves it alone.
    if (!recvKbps || limited_ || *recvKbps >= estimateKbps()) return;
    // A browser short of CPU stamps packets late and in bunches, which spreads a frame
    // out too. The path's narrowest link would also hold back what arrives in all, and
    // matters only when more than it is sent.
    if (const auto acked = ackedKbps(); acked && *acked > kTrainAckedMargin * *recvKbps) return;
    if (const auto sent = sentKbps(); sent && *sent <= *recvKbps) return;
    // Not taken for the rate where the queue grows: should the receiver have spread the
    // frame after all, the estimate climbs back at the quick rate.
    decreaseTo(*recvKbps, Reason::Measured, 0);
    state_ = State::Hold;
    holdOnce_ = true;
}

std::optional<double> CongestionEstimate::sentKbps() const {
    if (sends_.size() < 2) return std::nullopt;
    const int64_t span = sends_.back().first - sends_.front().first;
    if (span < kMinArrivalSpanUs) return std::nullopt;
    return double(sentBytes_) * 8.0 * 1000.0 / double(span);
}

void CongestionEstimate::onDelay(int64_t offsetUs, int64_t arrivalUs) {
    feedbackLowest_ = feedbackLowest_ ? std::min(*feedbackLowest_, offsetUs) : offsetUs;
    const int64_t second = arrivalUs / 1000000;
    // The floors are kept by second of arrival, in order, one per second of the last 30
    // (so 31 at most). An arrival further back than that is a receiver's clock that
    // jumped back: the floor starts over.
    if (!delayFloors_.empty() && second <= delayFloors_.back().first - kDelayFloorSeconds) delayFloors_.clear();
    auto at = delayFloors_.end();
    while (at != delayFloors_.begin() && std::prev(at)->first > second) --at;
    if (at != delayFloors_.begin() && std::prev(at)->first == second) {
        std::prev(at)->second = std::min(std::prev(at)->second, offsetUs);
    } else {
        delayFloors_.emplace(at, second, offsetUs);
    }
    const int64_t latest = delayFloors_.back().first;
    while (delayFloors_.size() > 1 && delayFloors_.front().first <= latest - kDelayFloorSeconds) delayFloors_.pop_front();
}

std::optional<int64_t> CongestionEstimate::delayFloor() const {
    if (delayFloors_.empty()) return std::nullopt;
    int64_t floor = delayFloors_.front().second;
    for (const auto& [second, lowest] : delayFloors_) floor = std::min(floor, lowest);
    return floor;
}

std::optional<double> CongestionEstimate::queueMs() const {
    const auto floor = delayFloor();
    if (!feedbackLowest_ || !floor) return std::nullopt;
    return double(*feedbackLowest_ - *floor) / 1000.0;
}

std::optional<double> CongestionEstimate::busyFeedbackKbps() const {
    const auto floor = delayFloor();
    if (!floor || feedbackArrivals_.empty()) return std::nullopt;
    // The packets since the last one that found no queue, up to the last to arrive: while
    // each of them queued, the link never idled.
    size_t first = feedbackArrivals_.size();
    for (size_t i = feedbackArrivals_.size(); i-- > 0;) {
        const FeedbackArrival& a = feedbackArrivals_[i];
        if (a.resent) continue;
        if (a.offsetUs - *floor < kQueuedUs) break;
        first = i;
    }
    if (first == feedbackArrivals_.size() || feedbackArrivals_.size() - first < size_t(kMinFeedbackPackets))
        return std::nullopt;
    const int64_t span = feedbackArrivals_.back().arrivalUs - feedbackArrivals_[first].arrivalUs;
    if (span < kMinFeedbackSpanUs) return std::nullopt;
    uint64_t bytes = 0; // the first one's bytes had left the link before the span began
    for (size_t i = first + 1; i < feedbackArrivals_.size(); ++i) bytes += feedbackArrivals_[i].bytes;
    return double(bytes) * 8.0 * 1000.0 / double(span);
}

std::optional<int64_t> CongestionEstimate::tailOffset() const {
    std::optional<int64_t> tail;
    for (auto a = feedbackArrivals_.rbegin(); a != feedbackArrivals_.rend(); ++a) {
        if (feedbackArrivals_.back().arrivalUs - a->arrivalUs > kTailUs) break;
        if (!a->resent) tail = tail ? std::min(*tail, a->offsetUs) : a->offsetUs;
    }
    return tail;
}

std::optional<double> CongestionEstimate::tailQueueMs() const {
    const auto floor = delayFloor();
    const auto tail = tailOffset();
    if (!floor || !tail) return std::nullopt;
    return double(*tail - *floor) / 1000.0;
}

bool CongestionEstimate::standingQueue(int64_t nowUs) const {
    const auto floor = delayFloor();
    if (!feedbackLowest_ || !previousFeedbackLowest_ || !floor) return false;
    if (standingDecreasedUs_ != 0 && nowUs - standingDecreasedUs_ < kStandingGuardUs) return false;
    if (std::min(*feedbackLowest_, *previousFeedbackLowest_) - *floor > kStandingQueueUs) return true;
    // A link that shrank under what we send: the feedback's last packets queued far longer
    // than any of the one before, and what got through meanwhile is well under the
    // estimate. Found a feedback sooner than by the whole feedback's delay, that is
    // before the queue overflows.
    const auto tail = tailOffset();
    if (!tail || *tail - *floor <= kJumpQueueUs || *tail - *previousFeedbackLowest_ <= kQueueJumpUs) return false;
    const auto busy = busyFeedbackKbps();
    return busy && estimateKbps() > kJumpShare * *busy;
}

void CongestionEstimate::decreaseTo(double kbps, Reason why, int64_t nowUs) {
    const double current = estimateKbps();
    if (kbps >= current) return;
    rate_ = std::max({kbps, current * kMaxStepDown, floorKbps_});
    if (lossLimit_ && *lossLimit_ > rate_) lossLimit_.reset();
    limited_ = true;
    reason_ = why;
    if (nowUs != 0) decreasedUs_ = nowUs;
    clamp();
}

void CongestionEstimate::updateLoss(int64_t nowUs, std::optional<double> rttMs) {
    const auto loss = lossFraction();
    if (!loss) return;
    const double rtt = rttMs.value_or(kDefaultRttMs);
    const double dt = lossChangedUs_ == 0 ? 0 : std::min(1.0, double(nowUs - lossChangedUs_) / 1e6);
    lossChangedUs_ = nowUs;
    if (*loss > kLossHigh) {
        if (lossDecreasedUs_ != 0 && nowUs - lossDecreasedUs_ < int64_t(rtt * 1000) + kLossGuardExtraUs) return;
        const double current = estimateKbps();
        lossLimit_ = std::max({floorKbps_, current * (1 - *loss / 2), current * kMaxStepDown});
        lossDecreasedUs_ = nowUs;
        limited_ = true;
        reason_ = Reason::Loss;
        // Packets queued before the decrease are still lost for a while: count afresh.
        losses_.clear();
        lossLost_ = lossTotal_ = 0;
    } else if (*loss < kLossLow && lossLimit_) {
        *lossLimit_ *= std::pow(1 + kIncreasePerSecond, dt);
        if (*lossLimit_ >= rate_) lossLimit_.reset();
    }
}

void CongestionEstimate::updateRate(int64_t nowUs, std::optional<double> rttMs) {
    const auto acked = ackedKbps();
    const double rtt = std::max(10.0, rttMs.value_or(kDefaultRttMs));
    const bool standing = signal_ != Signal::Underuse && standingQueue(nowUs);
    if (standing) {
        standingDecreasedUs_ = nowUs;
        state_ = State::Decrease;
        decreasedUs_ = 0; // the guard of the growing queue does not hold this one back
    } else if (signal_ == Signal::Overuse) {
        if (overuseNew_ || state_ != State::Decrease) state_ = State::Decrease;
    } else if (signal_ == Signal::Underuse) {
        state_ = State::Hold;
    } else if (state_ == State::Hold) {
        state_ = State::Increase;
    }
    overuseNew_ = false;
    const double dt = changedUs_ == 0 ? 0 : std::min(1.0, double(nowUs - changedUs_) / 1e6);
    changedUs_ = nowUs;
    if (holdOnce_) {
        holdOnce_ = false;
        if (state_ == State::Increase) state_ = State::Hold;
    }

    switch (state_) {
    case State::Decrease: {
        const bool guardPassed = decreasedUs_ == 0 || nowUs - decreasedUs_ >= int64_t(std::min(rtt, 200.0) * 1000) ||
                                 (acked && *acked < 0.5 * rate_);
        if (!guardPassed) break;
        // The link stayed busy since the last feedback: what arrived meanwhile is its rate.
        const std::optional<double> recent = busyFeedbackKbps();
        const std::optional<double> carried = recent && (!acked || *recent < *acked) ? recent : acked;
        double target = carried ? kBeta * *carried : kBeta * rate_;
        if (target > rate_ && capacity_) target = kBeta * *capacity_;
        if (carried) {
            // The rate at which the queue grows, smoothed; a sample far below it means
            // the path changed: start afresh.
            if (capacity_) {
                const double deviation = std::sqrt(capacityVariance_ * *capacity_);
                if (*carried < *capacity_ - 3 * deviation) capacity_.reset();
            }
            if (!capacity_) {
                capacity_ = *carried;
            } else {
                capacity_ = (1 - kCapacityAlpha) * *capacity_ + kCapacityAlpha * *carried;
                const double error = *capacity_ - *carried;
                capacityVariance_ = std::clamp((1 - kCapacityAlpha) * capacityVariance_ +
                                                   kCapacityAlpha * error * error / std::max(*capacity_, 1.0),
                                               0.4, 2.5);
            }
        }
        if (target < rate_) {
            decreaseTo(target, Reason::Overuse, nowUs);
        } else {
            limited_ = true;
            decreasedUs_ = nowUs;
        }
        state_ = State::Hold;
        break;
    }
    case State::Increase: {
        if (!limited_) break; // at the share until the path says otherwise
        if (acked && capacity_ && *acked > *capacity_ + 3 * std::sqrt(capacityVariance_ * *capacity_))
            capacity_.reset(); // more got through than where the queue grew: the path widened
        double next;
        if (capacity_) {
            // Near where the queue grew: about a packet per round trip.
            const double bitsPerFrame = rate_ * 1000.0 / 30.0;
            const double packetsPerFrame = std::ceil(bitsPerFrame / kPacketBits);
            const double packetBits = bitsPerFrame / std::max(1.0, packetsPerFrame);
            // At low rates a packet is a large share of the rate: no faster than 5 % a second.
            const double perSecond =
                std::max(kMinAdditiveKbpsPerSecond, std::min(packetBits / (rtt + 100.0), kNearMaxShare * rate_));
            next = rate_ + perSecond * dt;
        } else {
            next = rate_ * std::pow(1 + kIncreasePerSecond, dt);
        }
        if (acked) next = std::min(next, std::max(rate_, kTriedFactor * *acked + kTriedExtraKbps));
        if (next > rate_) {
            rate_ = next;
            reason_ = Reason::Increase;
        }
        break;
    }
    case State::Hold:
        if (limited_ && reason_ == Reason::Increase) reason_ = Reason::Hold;
        break;
    }
    clamp();
}

} // namespace tz
