#pragma once
// What a viewer's path carries, from the browser's transport feedback: which of our
// packets arrived, and when.
//
// - Delay: packets that left within 5 ms of each other form a group. The change of the
//   one-way delay from one group to the next, summed and smoothed, is fitted with a line
//   over the last 20 groups; its slope (queue gained per unit of time), scaled by how
//   much it rests on, is held against a threshold that adapts to the path's own jitter.
//   Above it for 10 ms and rising: the path's queue grows (overuse). Under its negative:
//   the queue drains (underuse).
// - A standing queue: a queue that filled and stays full has no slope, and a full queue
//   that drops what overflows it shows only steady loss. So the one-way delay is also
//   held against the lowest seen over the last 30 s (the path with its queue empty):
//   60 ms above it in two feedbacks in a row, while not draining, is overuse too (at
//   most once a second, so that the encoder has time to follow). So is a feedback whose
//   last packets queued 25 ms longer than the least delayed of the one before while the
//   estimate is over 1.25 times what got through meanwhile: a link that shrank under
//   what we send, found before its queue overflows.
// - Rate: on overuse, 85 % of what arrived over the last half second, or of what arrived
//   since the last feedback (six packets or more over 40 ms or more) when less and the
//   queue stood 20 ms over the path's own delay meanwhile (the link was busy, so that is its rate: a link that just shrank is found
//   in one step); once per round trip, sooner when that fell to half. Then it
//   holds while the queue drains; then it
//   grows, by 8 % a second while far from the rate at which the queue last grew, and by
//   about a packet per round trip + 100 ms near it (at most 5 % a second). Never beyond 1.5 times what arrives: encoders
//   often send less than asked, and an estimate far above anything tried is paid for by
//   the next busy picture.
// - Loss: above 10 % of the packets of the last second, a limit of (1 - loss / 2) of the
//   estimate, once per round trip + 300 ms; under 2 % the limit grows by 8 % a second and
//   lifts once it passes the delay's estimate.
// - Frames as probes: the pacer lets a frame's packets out faster than the path's rate; a
//   frame whose packets arrived further apart than they left measured the rate of the
//   path's narrowest link. Until the path first pushes back (a new viewer's estimate starts
//   at its share of the upload budget, which says nothing of the path), such a measure
//   takes an estimate above it there at once, as long as no more than it arrived over the
//   last half second and more than it was sent (a browser short of CPU stamps packets late
//   and in bunches, which spreads a frame out too; from such a measure the estimate climbs
//   back at 8 % a second).
// - Draining: a feedback that took the estimate under two thirds of itself while the
//   queue stood 20 ms or more found a link that shrank (or a first frame that overran a
//   thin one); until the queue is under 20 ms again (a second at most) `draining` says
//   so, and the owner sends well under the estimate.
//
// Not thread-safe: its owner feeds it under a lock of its own.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tz {

class CongestionEstimate {
public:
    enum class Reason {
        Start,    // nothing learnt yet
        Overuse,  // a growing queue
        Loss,     // loss above 10 %
        Measured, // a frame's packets measured the path
        Increase, // growing
        Hold,     // the queue drains, or loss between 2 and 10 %
    };

    // One packet of a feedback message, with what we noted when it left.
    struct Packet {
        int64_t sentUs = 0;    // our clock
        int64_t arrivalUs = 0; // the receiver's clock; when received
        uint32_t bytes = 0;    // on the wire
        uint32_t frame = 0;    // the packets of one frame share it
        bool received = false;
        bool resent = false;          // a copy was resent: its arrival is not the first copy's
        bool reportedLostBefore = false; // an earlier feedback reported it lost
    };

    CongestionEstimate(double startKbps, double floorKbps, double ceilingKbps);

    void setCeiling(double kbps);

    // One feedback message: the packets it reports that we know of, in sequence order.
    void onFeedback(const std::vector<Packet>& packets, int64_t nowUs, std::optional<double> rttMs);

    double estimateKbps() const;
    Reason reason() const { return reason_; }
    // What arrived over the last half second (none before a tenth of a second of arrivals).
    std::optional<double> ackedKbps() const;
    // How long the latest feedback's least delayed packet queued on the path, in ms (the
    // one-way delay above the lowest of the last 30 s); none before two feedbacks.
    std::optional<double> queueMs() const;
    // Lost share of the packets reported over the last second (none before 20 were).
    std::optional<double> lossFraction() const;
    // The path pushed back at least once (a growing queue, loss, or a frame's measure).
    bool pathLimited() const { return limited_; }
    // A feedback found the path far narrower than the estimate while its queue stood (a
    // link that shrank under what we send: its queue is full and drops what comes), and
    // the queue has not emptied since (for a second at most). Meanwhile what is sent
    // should stay well under the path, so that the queue empties soon and what it dropped
    // can come again.
    bool draining() const { return drainingSinceUs_ != 0; }
    // Entries its lists hold: bounded, whatever the feedback says (a few thousand).
    size_t heldEntries() const;

private:
    enum class Signal { Normal, Overuse, Underuse };
    struct Group {
        int64_t firstSentUs = 0, lastSentUs = 0;
        int64_t firstArrivalUs = 0, lastArrivalUs = 0;
        bool valid = false;
    };
    struct Train {
        uint32_t frame = 0;
        int64_t firstSentUs = 0, lastSentUs = 0;
        uint64_t sentBytes = 0, lastSentBytes = 0; // every packet, and the last to leave
        std::vector<std::pair<int64_t, uint32_t>> arrivals; // (arrival µs, bytes) of those that arrived
        int sent = 0;
        bool valid = false;
    };
    struct LossSample {
        int64_t atUs;
        int lost;
        int total;
    };

    void onPacket(const Packet& p);
    void onGroupDelta(double arrivalDeltaMs, double sendDeltaMs, double arrivalMs);
    void detect(double trend, double sendDeltaMs, double nowMs);
    void updateThreshold(double modifiedTrend, double nowMs);
    // The rate a frame's packets arrived at, when the path spread them out.
    std::optional<double> spreadRate(Train& t) const;
    void onTrainMeasured(std::optional<double> kbps);
    // What the packets reported lately were sent at (over half a second by send time).
    std::optional<double> sentKbps() const;
    void onDelay(int64_t offsetUs, int64_t arrivalUs);
    // The lowest one-way delay of the last 30 s: the path with its queue empty.
    std::optional<int64_t> delayFloor() const;
    // What arrived over the last feedback while the link stayed busy (each packet queued
    // 10 ms or more: that is the link's rate), when it spans enough to say.
    std::optional<double> busyFeedbackKbps() const;
    // The lowest one-way delay among the last 20 ms of the feedback's arrivals, and how
    // long that queued: the queue as the feedback ends.
    std::optional<int64_t> tailOffset() const;
    std::optional<double> tailQueueMs() const;
    bool standingQueue(int64_t nowUs) const;
    void updateRate(int64_t nowUs, std::optional<double> rttMs);
    void updateLoss(int64_t nowUs, std::optional<double> rttMs);
    void decreaseTo(double kbps, Reason why, int64_t nowUs);
    void clamp();

    const double floorKbps_;
    double ceilingKbps_;
    double rate_;
    Reason reason_ = Reason::Start;
    bool limited_ = false;

    // Groups and the delay's trend.
    Group group_, previous_;
    double accumulatedMs_ = 0, smoothedMs_ = 0;
    int deltas_ = 0;
    std::optional<double> firstArrivalMs_;
    std::deque<std::pair<double, double>> window_; // (arrival ms, smoothed delay ms)
    double previousTrend_ = 0;
    // The detector.
    double thresholdMs_;
    std::optional<double> thresholdUpdatedMs_;
    double overusingMs_ = -1;
    int overuseCount_ = 0;
    Signal signal_ = Signal::Normal;
    bool overuseNew_ = false; // an overuse signalled since the rate last looked

    // The one-way delay (arrival minus sending time, on two clocks): its lowest per second
    // over the last 30 s, and the lowest of the feedback just read and of the one before.
    std::deque<std::pair<int64_t, int64_t>> delayFloors_; // (second of arrival, lowest offset)
    std::optional<int64_t> feedbackLowest_, previousFeedbackLowest_;
    // What arrived since the last feedback, by arrival.
    struct FeedbackArrival {
        int64_t arrivalUs;
        int64_t offsetUs; // the one-way delay on the two clocks; not for a resent copy
        uint32_t bytes;
        bool resent;
    };
    std::vector<FeedbackArrival> feedbackArrivals_;
    bool holdOnce_ = false; // a measure just set the rate: no increase in the same update
    int64_t standingDecreasedUs_ = 0;
    int64_t drainingSinceUs_ = 0; // 0: not draining

    // Rate control.
    enum class State { Hold, Increase, Decrease };
    State state_ = State::Hold;
    int64_t changedUs_ = 0; // 0: never
    int64_t decreasedUs_ = 0;
    std::optional<double> capacity_; // the rate at which the queue grew, smoothed
    double capacityVariance_ = 0.4;  // relative

    // What arrived.
    std::deque<std::pair<int64_t, uint32_t>> arrivals_; // (arrival µs, bytes)
    uint64_t arrivalBytes_ = 0;
    std::optional<int64_t> firstArrivalUs_;
    std::optional<int64_t> latestArrivalUs_;

    // Loss.
    std::deque<LossSample> losses_;
    int lossLost_ = 0, lossTotal_ = 0;
    std::optional<double> lossLimit_;
    int64_t lossChangedUs_ = 0;
    int64_t lossDecreasedUs_ = 0;

    // Frames as probes.
    Train train_;
    std::deque<std::pair<int64_t, uint32_t>> sends_; // (sent µs, bytes) of the packets reported
    uint64_t sentBytes_ = 0;
    int64_t latestSentUs_ = 0; // the latest of sends_
};

} // namespace tz
