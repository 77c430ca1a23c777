#pragma once
// What one viewer's path carries, estimated from the feedback its browser sends anyway:
// reception reports (loss and round-trip time), NACKs and REMB.
//
// - Loss: above 10 % the estimate drops to (1 - loss / 2) of itself or a little under
//   what got through (the rate the reports count as received, which stays true while
//   stale losses of packets queued before a decrease are still being reported), but
//   never below a quarter of itself in one step (a report whose counters cannot follow
//   the previous one's, from a receiver that took a late retransmission for a restarted
//   stream and counted the gap as lost, is passed over), and at most once per
//   round trip + 300 ms (a second for reports, which sum up about the last second), so
//   one burst of loss is answered once. NACKs answer within a
//   round trip, before the next report comes (a report may be a second away); the
//   report's figure confirms or clears it.
// - Queueing: a round-trip time 250 ms above the lowest seen in two reports in a row
//   means our packets wait in a queue on the path (one such report is as likely a
//   stalled receiver); the estimate drops below what was sent while it grew.
// - REMB: the browser's own delay-based estimate brings ours down when it is trustworthy
//   (the browser timed our packets with abs-send-time) and under what we send (it grows
//   only so far above what arrives, so above that it says nothing of the path's end).
//   Without that header extension Chromium times them by their RTP timestamps, and the
//   time a frame spends being encoded reads as path delay, so then REMB only moves the
//   estimate down when loss confirms it. The first five seconds of a stream count as
//   untrusted too: a browser's first REMBs follow what it has received so far.
// - Probing up: while loss stays under 2 % and the round trip flat, 10 % a second.
//   For 20 s after a loss (or until more than its rate went through without loss: the
//   path grew), 2 % a second near that rate and no further than 2 % above it, or 1.5
//   times what is sent + 100 kbit/s when more is sent: encoders often send less than
//   asked, and an estimate far above anything tried is paid for by the next busy
//   picture. So the estimate settles just under the path instead of swinging across it. It does
//   not wait for the encoder to fill it: at low rates encoders often send less than
//   asked, and an estimate held to what they send would never rise again.
// - Never above the ceiling (the upload budget's share), never below the floor. It
//   follows the ceiling up only while the path has never limited it.
//
//
// Where the browser sends transport feedback (the connection carries transport sequence
// numbers: a viewer whose browser kept the extension), that feedback takes over from the
// first message on: CongestionEstimate estimates the path from when each packet arrived,
// and reports, NACKs and REMB then only give the round trip and the figures shown.
//
// Any thread may feed it and read it; the clock stamps every input.
#include "base/Clock.h"
#include "congestion/CongestionEstimate.h"
#include "congestion/PathChange.h"
#include "congestion/TransportFeedback.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tz {

class RateEstimator {
public:
    using Change = PathChange;
    // While a full queue drains, what is sent (the pacer's rate, the encoder's) stays at
    // this share of the estimate.
    static constexpr double kDrainShare = 0.5;

    struct Snapshot {
        uint32_t estimateKbps = 0;
        Change change = Change::Start;
        std::optional<double> lossPercent; // the last figure that counted (report or NACKs)
        std::optional<double> rttMs;
        std::optional<uint32_t> rembKbps;
        double sentKbps = 0; // what was sent over the last second or so
        // The path holds it under its ceiling, or brought it down within the last 30 s.
        bool pathLimited = false;
        bool transportFeedback = false; // the browser's transport feedback drives it
        // What an encoder may send within the estimate: room for packet headers and
        // resends. An estimate from transport feedback counts what arrived on the wire,
        // headers included, and stays under the point where packets queue: 95 % of it.
        // One from reports and REMB counts RTP bytes and finds the path by its loss: 90 %.
        uint32_t mediaKbps = 0;
        // A link that shrank under what was sent has a full queue: until it empties, the
        // pacer and the encoder keep well under the estimate (`mediaKbps` says so too).
        bool draining = false;
    };

    RateEstimator(const IClock& clock, uint32_t startKbps, uint32_t floorKbps = 60);

    // The upload budget's share for this viewer's track; the estimate never exceeds it.
    void setCeiling(uint32_t kbps);

    // Whether the browser's REMB comes from abs-send-time (true) or RTP timestamps.
    void setRembTrusted(bool trusted);

    // The counters of a reception report: the extended highest sequence number and the
    // packets lost in all (their differences between reports give what arrived).
    struct ReportCounts {
        uint32_t highestSequence = 0;
        int32_t cumulativeLost = 0;
    };

    // A reception report about our stream: its fraction lost (0-255), when the report
    // allowed one the round-trip time, and its counters.
    void onReport(uint8_t fractionLost, std::optional<double> rttMs, std::optional<ReportCounts> counts = {});

    // NACKed packets the browser asked for in one RTCP compound.
    void onNacks(uint64_t packets);

    // The browser's estimate, bits per second.
    void onRemb(uint64_t bitsPerSecond);

    // Counters of what left for this viewer so far (RTP packets and their bytes);
    // called whenever convenient (each frame, each statistics pass).
    void onSent(uint64_t totalPackets, uint64_t totalBytes);

    // The sequence number of the first video packet the viewer is sent, when its first
    // frame is handed over (later calls change nothing). The first report then measures
    // what arrived since that moment, so that a start above a thin path comes down to the
    // path at once instead of by half the reported loss.
    void onFirstSequence(uint16_t sequence);

    // The browser's transport feedback: the packets one message reports, in sequence order.
    void onTransportFeedback(const std::vector<FeedbackPacket>& packets);
    // Called (without the estimator's lock, on the thread that fed the feedback) whenever
    // transport feedback brought the estimate down, with the new snapshot: the pacer and
    // the encoder need not wait for the next look. Set before the track opens.
    void setOnFall(std::function<void(const Snapshot&)> onFall) { onFall_ = std::move(onFall); }
    // Called the same way when the path's queue emptied after such a fall (`draining` went
    // false): what it dropped and was not resent in time is past repair, and the pacer may
    // go back to its rate.
    void setOnDrained(std::function<void(const Snapshot&)> onDrained) { onDrained_ = std::move(onDrained); }
    // Where the pacer notes each packet that leaves with a transport sequence number, and
    // the NACK gate each resend.
    const std::shared_ptr<SentPackets>& sentPackets() const { return sent_; }

    uint32_t estimateKbps() const;
    // How long the latest transport feedback's packets queued on the path (0 without).
    uint32_t queueMs() const;
    Snapshot snapshot() const;
    // Entries kept from the viewer's feedback (its scratch list's room included): bounded
    // by what the estimate's lists hold, whatever the viewer sends.
    size_t heldEntries() const;

private:
    void probeLocked(int64_t now);
    void decreaseLocked(double kbps, Change why, int64_t now);
    bool mayDecreaseLocked(int64_t now) const;
    void clampLocked();
    void capByRembLocked(int64_t now);
    // Whether a trusted REMB caps the estimate by itself now.
    bool rembCapsLocked(int64_t now) const;
    // What a report measured of what arrived: nothing (less than half a second since the
    // last measure), what arrived since the last measure, or since the first packet.
    enum class Measure { None, SinceLast, SinceFirstPacket };
    Measure noteReceivedLocked(int64_t now, const ReportCounts& counts);
    // What got through: the rate the reports count as received when it is recent,
    // otherwise what was sent less the share `loss` lost.
    double deliveredLocked(int64_t now, double loss) const;
    bool receivedFreshLocked(int64_t now) const;
    // Where loss `loss` takes the estimate.
    double lossTargetLocked(int64_t now, double loss) const;

    // Follows the estimate from transport feedback; true when it came down.
    bool followCongestionLocked(int64_t now);
    Snapshot snapshotLocked() const;

    const IClock& clock_;
    const uint32_t floorKbps_;
    const std::shared_ptr<SentPackets> sent_ = std::make_shared<SentPackets>();
    mutable std::mutex mutex_;
    std::optional<CongestionEstimate> congestion_; // from the first transport feedback on
    std::vector<CongestionEstimate::Packet> feedback_; // scratch, reused
    std::function<void(const Snapshot&)> onFall_;
    std::function<void(const Snapshot&)> onDrained_;
    double estimate_;
    uint32_t ceiling_;
    Change change_ = Change::Start;
    bool pathEverLimited_ = false; // a decrease (loss, queue, a trusted REMB under what was sent)
    bool rembTrusted_ = false;
    std::optional<uint32_t> remb_;
    std::optional<double> loss_;     // fraction 0..1 of the last report or NACK window
    std::optional<double> rtt_;
    double minRtt_ = 0;
    int queueReports_ = 0; // reports in a row whose round trip says a queue grew
    int64_t lastDecrease_ = 0;       // ticks; 0 = never
    double lossPoint_ = 0;           // kbps at which loss was last met, 0 = none
    int64_t lastProbe_ = 0;
    // NACKs since the window began, and the packets sent then.
    int64_t nackWindowStart_ = 0;
    uint64_t nackWindowPackets_ = 0;
    uint64_t nackedInWindow_ = 0;
    std::optional<ReportCounts> lastCounts_;
    // What the viewer received, between reports at least half a second apart.
    std::optional<ReportCounts> receivedFrom_;
    int64_t receivedFromAt_ = 0;
    std::optional<ReportCounts> firstSent_; // as a report would count the moment before the first packet
    int64_t firstSentFrameAt_ = 0;
    bool firstSequenceNoted_ = false;
    bool measuringFromFirst_ = false; // receivedFrom_ is firstSent_
    double receivedKbps_ = 0;
    int64_t receivedAt_ = 0; // ticks; 0 = never measured
    // Sending rate from the counters.
    uint64_t sentPackets_ = 0;
    int64_t firstSentAt_ = 0; // ticks of the first packet seen sent; 0 = none yet
    uint64_t sentBytes_ = 0;
    uint64_t rateBytes_ = 0;
    int64_t rateSince_ = 0;
    double sentKbps_ = 0;
};

// A path that lost half of its rate or more within `windowTicks` (a fall comes in steps,
// each look a little lower) lost what its queues held, and older packets are not resent:
// the viewer's picture waits for a key frame. `onRate` says, at the first look
// `drainTicks` after such a fall, that one is wanted (the queues had time to drain, so it
// gets through); a further fall meanwhile restarts the wait.
class PathCollapse {
public:
    bool onRate(uint32_t kbps, int64_t now, int64_t drainTicks, int64_t windowTicks) {
        if (peakKbps_ == 0 || kbps >= peakKbps_ || now - peakAt_ > windowTicks) {
            peakKbps_ = kbps;
            peakAt_ = now;
        } else if (uint64_t(kbps) * 2 <= peakKbps_) {
            keyFrameAt_ = now + drainTicks;
            peakKbps_ = kbps; // the next fall counts from here
            peakAt_ = now;
        }
        if (keyFrameAt_ == 0 || now < keyFrameAt_) return false;
        keyFrameAt_ = 0;
        return true;
    }

private:
    uint32_t peakKbps_ = 0; // the highest rate of the window, and when it was seen
    int64_t peakAt_ = 0;
    int64_t keyFrameAt_ = 0; // 0: none wanted
};

const char* rateChangeName(RateEstimator::Change change);

// Whether a report's counters can follow the previous one's: the highest sequence number
// did not go back, and no more packets were lost than were expected between them.
bool reportCountsConsistent(const RateEstimator::ReportCounts& before, const RateEstimator::ReportCounts& after);

} // namespace tz
