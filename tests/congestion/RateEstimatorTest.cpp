#include "congestion/RateEstimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace {

using tz::ManualClock;
using tz::RateEstimator;
using Change = RateEstimator::Change;

// Feeds the estimator what a sender at `kbps` would have sent over `ms`.
struct Sending {
    RateEstimator& estimator;
    ManualClock& clock;
    uint64_t packets = 0, bytes = 0;

    void send(double kbps, int64_t ms) {
        for (int64_t t = 0; t < ms; t += 10) {
            const double b = kbps * 125.0 * 0.010;
            bytes += uint64_t(b);
            packets += uint64_t(std::max(1.0, b / 1200));
            clock.advanceMs(10);
            estimator.onSent(packets, bytes);
        }
    }
};

uint8_t fraction(double loss) { return uint8_t(std::lround(loss * 256)); }

TEST(RateEstimator, FollowsTheCeilingUntilThePathLimitsItAndNeverExceedsIt) {
    ManualClock clock;
    RateEstimator e(clock, 4000);
    EXPECT_EQ(e.estimateKbps(), 4000u);
    e.setCeiling(2500);
    EXPECT_EQ(e.estimateKbps(), 2500u);
    e.setCeiling(3000);
    EXPECT_EQ(e.estimateKbps(), 3000u);

    Sending s{e, clock};
    s.send(3000, 1000);
    e.onReport(fraction(0.30), 40.0);
    const uint32_t limited = e.estimateKbps();
    EXPECT_LT(limited, 3000u);
    // Limited by the path, a new ceiling no longer drags the estimate up.
    e.setCeiling(5000);
    EXPECT_EQ(e.estimateKbps(), limited);
    // Clean reports probe up, but a lower ceiling wins at once.
    for (int i = 0; i < 30; ++i) {
        s.send(e.estimateKbps(), 1000);
        e.onReport(0, 40.0);
    }
    e.setCeiling(2000);
    EXPECT_EQ(e.estimateKbps(), 2000u);
    s.send(2000, 1000);
    e.onReport(0, 40.0);
    EXPECT_EQ(e.estimateKbps(), 2000u);
    EXPECT_EQ(e.snapshot().change, Change::Ceiling);
}

// A viewer on the low track whose estimate sits at that track's ceiling moves up to the
// high track: the higher ceiling drags the estimate along only if its path never pushed
// back; otherwise the estimate probes up from what the path carried.
TEST(RateEstimator, AHigherCeilingDragsTheEstimateUpOnlyIfThePathNeverLimitedIt) {
    struct Case {
        const char* what;
        double sent;    // kbps over the first second
        double loss;    // in the report after it
        uint32_t remb;  // trusted REMB then, kbps (0: none)
        bool followsUp; // to the new ceiling at once
    } cases[] = {
        {"clean path", 1500, 0.0, 0, true},
        {"REMB under the estimate but above what is sent (still ramping)", 1000, 0.0, 1200, true},
        {"loss once", 1500, 0.30, 0, false},
        {"REMB under what is sent", 1500, 0.0, 1000, false},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        RateEstimator e(clock, 1500);
        e.setRembTrusted(true);
        Sending s{e, clock};
        s.send(c.sent, 6000); // past the stream's first seconds, when a REMB counts alone
        if (c.remb) e.onRemb(uint64_t(c.remb) * 1000);
        e.onReport(fraction(c.loss), 40.0);
        // Back up to the low track's ceiling with clean reports and a REMB above it.
        e.onRemb(5'000'000);
        for (int i = 0; i < 60 && e.estimateKbps() < 1500; ++i) {
            s.send(e.estimateKbps(), 1000);
            e.onReport(0, 40.0);
        }
        ASSERT_EQ(e.estimateKbps(), 1500u) << c.what;
        e.setCeiling(4000);
        if (c.followsUp) {
            EXPECT_EQ(e.estimateKbps(), 4000u) << c.what;
            continue;
        }
        EXPECT_EQ(e.estimateKbps(), 1500u) << c.what;
        s.send(1500, 1000);
        e.onReport(0, 40.0);
        EXPECT_GT(e.estimateKbps(), 1500u) << c.what; // probing on
        EXPECT_LE(e.estimateKbps(), 1650u) << c.what;
    }
}

TEST(RateEstimator, HeavyLossHalvesTheExcessOncePerRoundTripAndNacksActBeforeTheReport) {
    ManualClock clock;
    RateEstimator e(clock, 3000);
    Sending s{e, clock};
    s.send(3000, 1000);
    // 30 % lost: a little under what got through (2100), below 3000 * (1 - 0.15).
    e.onReport(fraction(0.30), 100.0);
    EXPECT_NEAR(e.estimateKbps(), 2100 * 0.92, 30);
    // Nearly everything of an interval lost (a burst into a thin link): a quarter, not nothing.
    {
        ManualClock c;
        RateEstimator burst(c, 4000);
        Sending b{burst, c};
        b.send(4000, 1000);
        burst.onReport(255, 100.0);
        EXPECT_EQ(burst.estimateKbps(), 1000u);
    }
    // A link that shrank to a third: 70 % of 2800 lost, down to what got through in one step.
    {
        ManualClock c;
        RateEstimator shrunk(c, 2800);
        Sending b{shrunk, c};
        b.send(2800, 1000);
        shrunk.onReport(fraction(0.70), 100.0);
        EXPECT_NEAR(shrunk.estimateKbps(), 2800 * 0.30 * 0.92, 20);
    }
    EXPECT_EQ(e.snapshot().change, Change::Loss);
    const uint32_t first = e.estimateKbps();
    // The same loss reported again within a second is the same event (a report sums up
    // about the last second, from before the decrease).
    clock.advanceMs(500);
    e.onReport(fraction(0.30), 100.0);
    EXPECT_EQ(e.estimateKbps(), first);
    clock.advanceMs(500);
    e.onReport(fraction(0.30), 100.0);
    EXPECT_LT(e.estimateKbps(), first);

    // A fresh estimator: NACKs for a fifth of the packets of the last round trip bring
    // it down before any report arrives.
    ManualClock clock2;
    RateEstimator n(clock2, 3000);
    Sending s2{n, clock2};
    s2.send(3000, 1000);
    n.onNacks(1);
    s2.send(3000, 150);
    const uint64_t sentInWindow = uint64_t(3000 * 125.0 * 0.15 / 1200);
    n.onNacks(sentInWindow / 5);
    EXPECT_LT(n.estimateKbps(), 2800u);
    EXPECT_EQ(n.snapshot().change, Change::Loss);
    // A few NACKs (a packet here and there) change nothing.
    ManualClock clock3;
    RateEstimator q(clock3, 3000);
    Sending s3{q, clock3};
    s3.send(3000, 1000);
    q.onNacks(1);
    s3.send(3000, 300);
    q.onNacks(2);
    EXPECT_EQ(q.estimateKbps(), 3000u);
}

TEST(RateEstimator, ModerateLossComesDownToWhatGotThroughAndHoldsThere) {
    ManualClock clock;
    RateEstimator e(clock, 3000);
    Sending s{e, clock};
    s.send(3000, 1000);
    e.onReport(fraction(0.05), 50.0);
    EXPECT_NEAR(e.estimateKbps(), 2850 * 0.92, 20);
    // Sending at the estimate with the same 5 %: it holds rather than probing or sinking.
    for (int i = 0; i < 5; ++i) {
        s.send(e.estimateKbps(), 1000);
        const uint32_t before = e.estimateKbps();
        e.onReport(fraction(0.05), 50.0);
        EXPECT_LE(e.estimateKbps(), before);
    }
    s.send(1000, 1000); // sending well below it: the loss says nothing about the estimate
    const uint32_t before = e.estimateKbps();
    e.onReport(fraction(0.05), 50.0);
    EXPECT_EQ(e.estimateKbps(), before);
    EXPECT_EQ(e.snapshot().change, Change::Hold);
}

TEST(RateEstimator, ProbesUpTenPercentASecondAndGentlyJustUnderARecentLoss) {
    ManualClock clock;
    RateEstimator e(clock, 3000);
    Sending s{e, clock};
    s.send(3000, 1000);
    e.onReport(fraction(0.5), 50.0); // the path carried about 1500: half in one step
    const double start = e.estimateKbps();
    ASSERT_LT(start, 1600);
    // Far from any rate that saw loss (here held down by the browser's estimate, which
    // then lifts): about 10 % a second.
    ManualClock c2;
    RateEstimator far(c2, 8000);
    far.setRembTrusted(true);
    Sending s2{far, c2};
    s2.send(8000, 6000);
    far.onRemb(1'000'000); // to a quarter of 8000 in one step, then the rest
    far.onRemb(1'000'000);
    far.onRemb(9'000'000);
    const double low = far.estimateKbps();
    for (int i = 0; i < 5; ++i) {
        s2.send(far.estimateKbps(), 1000);
        far.onReport(0, 50.0);
    }
    EXPECT_GT(far.estimateKbps(), low * 1.45);
    EXPECT_LT(far.estimateKbps(), low * 1.7);

    // Just under the rate that met loss it creeps: about 2 % a second.
    for (int i = 0; i < 4; ++i) {
        s.send(e.estimateKbps(), 1000);
        e.onReport(0, 50.0);
    }
    EXPECT_GT(e.estimateKbps(), start * 1.05);
    EXPECT_LT(e.estimateKbps(), start * 1.10);

    // Once more than that rate went through without loss the path has grown: the full
    // pace again.
    for (int i = 0; i < 10 && e.estimateKbps() < start / 0.92 * 1.02; ++i) {
        s.send(e.estimateKbps(), 1000);
        e.onReport(0, 50.0);
    }
    s.send(e.estimateKbps(), 1000);
    e.onReport(0, 50.0);
    const double past = e.estimateKbps();
    s.send(past, 1000);
    e.onReport(0, 50.0);
    EXPECT_GT(e.estimateKbps(), past * 1.08);

    // After a loss, an encoder sending far less than asked (a quiet picture, or one that
    // undershoots) leaves the estimate just above the rate that met loss, untried; twenty
    // seconds later it probes on.
    ManualClock c3;
    RateEstimator quiet(c3, 3000);
    Sending s3{quiet, c3};
    s3.send(3000, 1000);
    quiet.onReport(fraction(0.5), 50.0); // 1500, the loss met at about 1630
    for (int i = 0; i < 18; ++i) {
        s3.send(300, 1000);
        quiet.onReport(0, 50.0);
        EXPECT_LE(quiet.estimateKbps(), 1664u) << i;
    }
    for (int i = 0; i < 4; ++i) {
        s3.send(300, 1000);
        quiet.onReport(0, 50.0);
    }
    EXPECT_GT(quiet.estimateKbps(), 1800u);
}

TEST(RateEstimator, AGrowingRoundTripMeansAQueueAndBringsItBelowWhatWasSent) {
    ManualClock clock;
    RateEstimator e(clock, 3000);
    Sending s{e, clock};
    s.send(2000, 1000);
    e.onReport(0, 30.0);
    s.send(2000, 1000);
    e.onReport(0, 150.0); // 120 ms more: not yet a queue worth acting on
    EXPECT_EQ(e.estimateKbps(), 3000u);
    s.send(2000, 1000);
    e.onReport(0, 400.0); // one report: as likely a receiver that stalled
    e.onReport(0, 30.0);
    EXPECT_EQ(e.estimateKbps(), 3000u);
    s.send(2000, 1000);
    e.onReport(0, 400.0);
    EXPECT_EQ(e.estimateKbps(), 3000u);
    e.onReport(0, 420.0); // the second in a row: a queue
    EXPECT_NEAR(e.estimateKbps(), 1700, 20);
    EXPECT_EQ(e.snapshot().change, Change::Queue);
}

// What the pacing follows: the path limits the estimate while it holds it under its
// ceiling (loss, a trusted REMB), and for 30 s after a decrease also at the ceiling.
TEST(RateEstimator, ThePathLimitsItUnderTheCeilingAndForThirtySecondsAfterADecrease) {
    ManualClock clock;
    RateEstimator e(clock, 2000);
    EXPECT_FALSE(e.snapshot().pathLimited);
    Sending s{e, clock};
    s.send(2000, 1000);
    e.onReport(fraction(0.3), 40.0);
    EXPECT_TRUE(e.snapshot().pathLimited);
    for (int i = 0; i < 28; ++i) {
        s.send(e.estimateKbps(), 1000);
        e.onReport(0, 40.0);
    }
    EXPECT_EQ(e.snapshot().change, Change::Ceiling);
    EXPECT_TRUE(e.snapshot().pathLimited);
    s.send(e.estimateKbps(), 2000);
    EXPECT_FALSE(e.snapshot().pathLimited);

    RateEstimator capped(clock, 2000);
    capped.setRembTrusted(true);
    Sending s3{capped, clock};
    s3.send(2000, 6000);
    capped.onRemb(1'500'000);
    EXPECT_TRUE(capped.snapshot().pathLimited);
}

// A link that shrank under the rate: the first decrease goes to what the reports count
// as received, and the losses still reported afterwards for packets queued before it
// take it no lower than that.
TEST(RateEstimator, LossTakesItToWhatArrivedAndStaleLossNoLower) {
    ManualClock clock;
    RateEstimator e(clock, 2800);
    uint64_t packets = 0;
    RateEstimator::ReportCounts counts{1000, 0};
    // Half a second at `kbps` in packets of 1200 bytes, of which `arrivedKbps` arrive;
    // then the report about it.
    auto halfSecond = [&](double kbps, double arrivedKbps, double reportedLoss) {
        const uint64_t sent = uint64_t(kbps * 1000 / 8 / 1200 / 2);
        const uint64_t arrived = uint64_t(arrivedKbps * 1000 / 8 / 1200 / 2);
        for (int t = 0; t < 50; ++t) {
            packets += sent / 50;
            clock.advanceMs(10);
            e.onSent(packets, packets * 1200);
        }
        counts.highestSequence += uint32_t(sent / 50 * 50);
        counts.cumulativeLost += int32_t(sent / 50 * 50 - std::min(arrived, sent / 50 * 50));
        e.onReport(fraction(reportedLoss), 40.0, counts);
    };
    halfSecond(2800, 2800, 0);
    halfSecond(2800, 860, 0);
    halfSecond(2800, 860, 0.69);
    EXPECT_NEAR(e.estimateKbps(), 860 * 0.92, 40);
    const uint32_t first = e.estimateKbps();
    for (int i = 0; i < 4; ++i) halfSecond(e.estimateKbps(), 860, 0.5); // stale loss keeps coming
    EXPECT_GE(e.estimateKbps(), first * 0.95);
}

// A viewer whose path is far thinner than its track's share. NACKs 0.35 s in bring the
// estimate down by half their share (nothing has measured the path yet); the first report
// comes 0.8 s in: of the 4000 kbit/s sent, 1120 arrived, the last 150 ms still wait in the
// link's queue (not yet counted), and the fraction lost (49 %) understates what the path
// let through. Knowing the first packet's sequence number, that report takes the estimate
// at once to what arrived since then (across the wrap of the sequence numbers too);
// without it, the NACKs' decrease stands for a second.
TEST(RateEstimator, TheFirstReportMeasuresWhatArrivedSinceTheFirstPacket) {
    struct Case {
        const char* what;
        std::optional<uint16_t> first;
        double low, high; // where the estimate ends, kbps
    } cases[] = {
        {"first sequence known", 1000, 0.85 * 1120, 1120},
        {"first sequence 65500: the report's count has wrapped", 65500, 0.85 * 1120, 1120},
        {"first sequence 0: counted from 0xFFFFFFFF", 0, 0.85 * 1120, 1120},
        {"first sequence unknown", std::nullopt, 2500, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        RateEstimator e(clock, 4000);
        clock.advanceMs(100);
        if (c.first) e.onFirstSequence(*c.first);
        Sending s{e, clock};
        s.send(4000, 200);
        e.onNacks(1);
        const uint64_t before = s.packets;
        s.send(4000, 150);
        e.onNacks((s.packets - before) * 6 / 10);
        EXPECT_LT(e.estimateKbps(), 4000u);
        s.send(4000, 300);
        const uint64_t counted = s.packets; // what left before the last 150 ms
        s.send(4000, 150);
        const double perPacket = double(s.bytes) / double(s.packets);
        const uint64_t arrived = uint64_t(1120 * 125.0 * 0.8 / perPacket);
        const uint32_t base = c.first ? uint32_t(*c.first) - 1u : 5000u;
        const RateEstimator::ReportCounts counts{base + uint32_t(counted), int32_t(counted - arrived)};
        e.onReport(fraction(0.49), 20.0, counts);
        EXPECT_GE(e.estimateKbps(), c.low);
        EXPECT_LE(e.estimateKbps(), c.high);
        EXPECT_EQ(e.snapshot().change, Change::Loss);
    }
}

// Chromium takes a retransmission far behind the newest packet for a restarted stream
// and counts the gap as lost: more lost than expected since the last report, with a
// fraction lost to match. Such reports move nothing; the next sound one counts again.
TEST(RateEstimator, AReportWhoseCountersCannotFollowThePreviousIsPassedOver) {
    using Counts = RateEstimator::ReportCounts;
    EXPECT_TRUE(tz::reportCountsConsistent(Counts{100, 5}, Counts{200, 50}));
    EXPECT_TRUE(tz::reportCountsConsistent(Counts{0xFFFFFFF0u, 5}, Counts{0x10, 9})); // across the wrap
    EXPECT_FALSE(tz::reportCountsConsistent(Counts{100, 5}, Counts{200, 600}));    // lost more than expected
    EXPECT_FALSE(tz::reportCountsConsistent(Counts{200, 5}, Counts{100, 5}));      // went back

    ManualClock clock;
    RateEstimator e(clock, 3000);
    Sending s{e, clock};
    s.send(3000, 1000);
    e.onReport(0, 40.0, Counts{1000, 10});
    s.send(3000, 1000);
    e.onReport(242, 40.0, Counts{1300, 1010});
    e.onReport(127, 40.0, Counts{900, 1010});
    EXPECT_EQ(e.estimateKbps(), 3000u);
    s.send(3000, 1000);
    e.onReport(fraction(0.3), 40.0, Counts{1600, 1100});
    EXPECT_LT(e.estimateKbps(), 3000u);
}

// A fall to half or less of the highest rate of the last second wants a key frame once the
// queues drained: at the first look 400 ms later; a slower slide, or a rise, wants none.
TEST(PathCollapse, AFallToHalfWithinASecondWantsAKeyFrameOnceTheQueuesDrained) {
    tz::PathCollapse c;
    constexpr int64_t kTick = 250, kDrain = 400, kWindow = 1000;
    struct Look {
        uint32_t kbps;
        bool keyFrame;
    } looks[] = {
        // A step down as the estimate follows it, a look at a time (seen: 4000, 2398, 1597):
        {4000, false}, {2400, false}, {1600, false}, {1500, false}, {1500, true},
        // a slow slide, half in more than a second, is none; a rise starts afresh:
        {1400, false}, {1200, false}, {1000, false}, {900, false}, {800, false}, {3000, false},
        // a fall at once, and a further fall during the drain restarts the wait:
        {1500, false}, {1500, false}, {700, false}, {700, false}, {700, true}, {700, false},
    };
    int64_t now = 0;
    for (const Look& l : looks) {
        EXPECT_EQ(c.onRate(l.kbps, now, kDrain, kWindow), l.keyFrame) << l.kbps << " at " << now;
        now += kTick;
    }
}

// A REMB brings the estimate down by itself only when trusted (abs-send-time), past the
// stream's first seconds, and under what was sent; otherwise only together with loss.
TEST(RateEstimator, RembCapsWhenTrustedSettledAndUnderWhatIsSentOrWithLoss) {
    struct Case {
        const char* what;
        bool trusted;
        int64_t sentMs;
        double sentKbps;
        double loss;
        bool capped;
        uint32_t rembKbps = 1000;
    } cases[] = {
        {"trusted, settled, under what is sent", true, 6000, 1200, 0.0, true},
        {"trusted, above what is sent", true, 6000, 800, 0.0, false},
        {"trusted, in the stream's first second", true, 1000, 1200, 0.0, false},
        {"untrusted", false, 6000, 1200, 0.0, false},
        {"untrusted, with loss", false, 6000, 1200, 0.03, true},
        // A picture that needs little sends a trickle; a browser short of CPU reports a REMB under it.
        {"trusted, under what is sent, which is a sixth of the estimate", true, 6000, 300, 0.0, false, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock;
        RateEstimator e(clock, 1800);
        e.setRembTrusted(c.trusted);
        Sending s{e, clock};
        s.send(c.sentKbps, c.sentMs);
        e.onRemb(uint64_t(c.rembKbps) * 1000);
        e.onReport(fraction(c.loss), 40.0);
        if (c.capped) EXPECT_LE(e.estimateKbps(), c.rembKbps * 1.08);
        else EXPECT_GT(e.estimateKbps(), 1500u);
        EXPECT_EQ(e.snapshot().rembKbps, c.rembKbps);
    }
}

// A path of fixed capacity: whatever is sent above it is lost; reports every second.
// The estimate must settle under the capacity and stay there, without swinging.
TEST(RateEstimator, SettlesUnderAFixedBottleneckWithoutOscillating) {
    for (const double capacity : {900.0, 1700.0}) {
        ManualClock clock;
        RateEstimator e(clock, 4000);
        Sending s{e, clock};
        std::vector<double> history;
        int decreases = 0;
        for (int second = 0; second < 60; ++second) {
            const double sent = e.estimateKbps();
            s.send(sent, 1000);
            const double loss = sent > capacity ? (sent - capacity) / sent : 0.0;
            const uint32_t before = e.estimateKbps();
            e.onReport(fraction(loss), 60.0);
            if (second >= 20 && e.estimateKbps() < before) ++decreases;
            history.push_back(e.estimateKbps());
        }
        const auto last = std::vector<double>(history.begin() + 20, history.end());
        const auto [lo, hi] = std::minmax_element(last.begin(), last.end());
        EXPECT_GE(*lo, 0.8 * capacity) << capacity;
        EXPECT_LE(*hi, 1.1 * capacity) << capacity;
        EXPECT_LE(decreases, 6) << capacity;
        // It got there fast: within 5 s of the start it is below 1.1 x the capacity.
        EXPECT_LE(history[5], 1.1 * capacity) << capacity;
    }
}

// From the first transport feedback on, the estimate follows it alone: reports, NACKs and
// REMB no longer move it, though the reports still give the round trip; a feedback about
// numbers never sent changes nothing. A fall with the queue standing drains it first.
TEST(RateEstimator, TransportFeedbackTakesOverFromItsFirstMessage) {
    ManualClock clock;
    RateEstimator e(clock, 4000);
    std::vector<uint32_t> falls; // the estimates the fall callback heard of
    e.setOnFall([&](const RateEstimator::Snapshot& path) { falls.push_back(path.estimateKbps); });
    std::vector<RateEstimator::Snapshot> drains;
    e.setOnDrained([&](const RateEstimator::Snapshot& path) { drains.push_back(path); });
    e.setRembTrusted(true);
    Sending s{e, clock};
    s.send(3000, 6000);
    e.onTransportFeedback({{500, true, 1000}, {501, false, 0}});
    EXPECT_FALSE(e.snapshot().transportFeedback);
    // An estimate from reports leaves resends and headers a tenth; one from transport
    // feedback, which counts the wire, a twentieth.
    EXPECT_EQ(e.snapshot().mediaKbps, e.estimateKbps() * 9 / 10);

    // Eight frames of six packets, 17 ms apart, each sent at once, arriving 10 ms apart:
    // the path carries about 1000 kbit/s, and its queue grew to a third of a second.
    std::vector<tz::FeedbackPacket> packets;
    const int64_t firstSent = clock.ticksNow();
    auto arrivalUs = [&](int64_t sentTicks) {
        return 5'000'000 + (sentTicks - firstSent) * 1'000'000 / clock.ticksPerSecond();
    };
    for (uint16_t i = 0; i < 48; ++i) {
        if (i % 6 == 0 && i != 0) clock.advanceMs(17);
        const uint16_t number = e.sentPackets()->onSent(i, 90 + i / 6, 1250 - tz::SentPackets::kWireOverheadBytes,
                                                        clock.ticksNow());
        packets.push_back({number, true, 5'000'000 + 10'000 * int64_t(i)});
    }
    clock.advanceMs(400);
    e.onTransportFeedback(packets);
    const auto measured = e.snapshot();
    EXPECT_TRUE(measured.transportFeedback);
    EXPECT_EQ(measured.change, Change::Measured);
    EXPECT_STREQ(tz::rateChangeName(measured.change), "medida");
    EXPECT_NEAR(measured.estimateKbps, 1000, 20);
    EXPECT_TRUE(measured.pathLimited);
    // Until that queue is gone, half of what may be sent otherwise.
    EXPECT_TRUE(measured.draining);
    EXPECT_EQ(measured.mediaKbps, uint32_t(measured.estimateKbps * 0.95 * 0.5));
    EXPECT_EQ(falls, std::vector<uint32_t>{measured.estimateKbps});
    EXPECT_TRUE(drains.empty());
    // Packets that met no queue: drained, once.
    for (int round = 0; round < 2; ++round) {
        packets.clear();
        for (uint16_t i = 0; i < 10; ++i) {
            clock.advanceMs(10);
            const uint16_t number = e.sentPackets()->onSent(uint16_t(100 + 10 * round + i), 200 + round * 10 + i,
                                                            600, clock.ticksNow());
            packets.push_back({number, true, arrivalUs(clock.ticksNow())});
        }
        e.onTransportFeedback(packets);
    }
    ASSERT_EQ(drains.size(), 1u);
    EXPECT_FALSE(drains[0].draining);
    EXPECT_FALSE(e.snapshot().draining);
    const auto settled = e.snapshot();
    EXPECT_NEAR(settled.mediaKbps, settled.estimateKbps * 0.95, 1);

    e.onReport(fraction(0.5), 80.0);
    for (int i = 0; i < 5; ++i) e.onNacks(100);
    e.onRemb(100'000);
    const auto after = e.snapshot();
    EXPECT_EQ(after.estimateKbps, settled.estimateKbps);
    EXPECT_EQ(after.rttMs, 80.0);
    EXPECT_EQ(after.rembKbps, 100u);
    // The ceiling still holds it (the budget's doing, not the path's: no fall to report).
    e.setCeiling(800);
    EXPECT_EQ(e.estimateKbps(), 800u);
    EXPECT_EQ(falls.size(), 1u);
}

} // namespace
