// The estimate from transport feedback, against a simulated path: a link of a given rate
// with a drop-tail queue, a receiver that reports every 100 ms, and a sender whose
// encoder follows the estimate and whose pacer lets each frame out at 2.5 times it (both
// at half the estimate while it says the path's queue drains).
#include "congestion/CongestionEstimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace {

using tz::CongestionEstimate;
using Reason = CongestionEstimate::Reason;

struct Path {
    double kbps = 1000;
    int64_t bufferUs = 150000;
    int64_t propagationUs = 20000;
    double randomLoss = 0; // after the queue, as a radio would lose them
    int64_t freeAtUs = 0;  // when the link has sent what it holds
    std::minstd_rand random{7};

    // When a packet sent at `sentUs` arrives; none when the queue was full or it was lost.
    std::optional<int64_t> carry(int64_t sentUs, uint32_t bytes) {
        const int64_t start = std::max(sentUs, freeAtUs);
        if (start - sentUs > bufferUs) return std::nullopt;
        freeAtUs = start + int64_t(double(bytes) * 8.0 * 1000.0 / kbps);
        if (randomLoss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < randomLoss) return std::nullopt;
        return freeAtUs + propagationUs;
    }
};

struct Sim {
    static constexpr int64_t kFrameUs = 16667;

    explicit Sim(double startKbps, double ceilingKbps = 4000) : estimate(startKbps, 60, ceilingKbps) {}

    CongestionEstimate estimate;
    Path path;
    double encoderShare = 0.95;
    std::optional<double> fixedKbps; // an encoder that does not follow the estimate
    std::function<void(CongestionEstimate::Packet&)> tamper; // changes a packet before it is reported

    int64_t feedbackUs = 100000;
    int64_t now = 0, nextFrame = 0, nextFeedback = feedbackUs, pacerFreeUs = 0;
    uint32_t frame = 0;
    struct Pending {
        CongestionEstimate::Packet packet;
        int64_t arrival; // meaningful when received
    };
    std::deque<Pending> pending;
    // Per feedback: the estimate, and the packets lost and reported.
    struct Sample {
        int64_t atUs;
        double kbps;
        int lost, reported;
        int64_t worstQueueUs;
    };
    std::vector<Sample> samples;

    void sendFrame() {
        const double drain = estimate.draining() ? 0.5 : 1.0;
        const double kbps = fixedKbps.value_or(estimate.estimateKbps() * encoderShare * drain);
        const double pacing = estimate.estimateKbps() * (estimate.draining() ? 0.5 : 2.5);
        auto bytes = uint32_t(kbps * 1000 / 8 / 60);
        if (frame == 0) bytes *= 3; // the first frame is a key frame, a few frames' worth
        ++frame;
        while (bytes > 0) {
            const uint32_t size = std::min<uint32_t>(bytes, 1200) + 50;
            bytes -= std::min<uint32_t>(bytes, 1200);
            const int64_t sent = std::max(now, pacerFreeUs);
            pacerFreeUs = sent + int64_t(double(size) * 8.0 * 1000.0 / pacing);
            const auto arrival = path.carry(sent, size);
            CongestionEstimate::Packet p{sent, arrival.value_or(0), size, frame, arrival.has_value(), false, false};
            pending.push_back({p, arrival.value_or(0)});
        }
    }

    // The receiver reports, in order, what arrived by now and what it knows is lost (a
    // gap before a packet that arrived).
    void feedback() {
        size_t reportable = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].packet.sentUs > now) break;
            if (pending[i].packet.received && pending[i].arrival <= now) reportable = i + 1;
        }
        std::vector<CongestionEstimate::Packet> packets;
        int lost = 0;
        int64_t worstQueue = 0;
        for (size_t i = 0; i < reportable; ++i) {
            CongestionEstimate::Packet p = pending.front().packet;
            pending.pop_front();
            if (tamper) tamper(p);
            lost += !p.received;
            if (p.received) worstQueue = std::max(worstQueue, p.arrivalUs - p.sentUs - path.propagationUs);
            packets.push_back(p);
        }
        if (packets.empty()) return;
        // The feedback takes the propagation delay back; the round trip includes the queue.
        estimate.onFeedback(packets, now + path.propagationUs, double(2 * path.propagationUs + worstQueue) / 1000.0);
        samples.push_back({now, estimate.estimateKbps(), lost, int(packets.size()), worstQueue});
    }

    void runUntilSeconds(double seconds) {
        const auto until = int64_t(seconds * 1e6);
        for (; now < until; now += 1000) {
            if (now >= nextFrame) {
                sendFrame();
                nextFrame += kFrameUs;
            }
            if (now >= nextFeedback) {
                feedback();
                nextFeedback += feedbackUs;
            }
        }
    }

    // Figures of the samples between two times (seconds).
    struct Figures {
        double meanKbps = 0, minKbps = 1e9, maxKbps = 0, lossShare = 0;
        int64_t worstQueueUs = 0;
    };
    Figures between(double from, double to) const {
        Figures f;
        int n = 0, lost = 0, reported = 0;
        for (const Sample& s : samples) {
            if (s.atUs < from * 1e6 || s.atUs >= to * 1e6) continue;
            f.meanKbps += s.kbps;
            f.minKbps = std::min(f.minKbps, s.kbps);
            f.maxKbps = std::max(f.maxKbps, s.kbps);
            f.worstQueueUs = std::max(f.worstQueueUs, s.worstQueueUs);
            lost += s.lost;
            reported += s.reported;
            ++n;
        }
        if (n) f.meanKbps /= n;
        if (reported) f.lossShare = double(lost) / reported;
        return f;
    }
};

// A viewer whose share (4000) is far above its path (1100): the first frame's packets,
// spread out by the narrow link, take the estimate there at once (before the delay's
// trend has groups enough to tell); it then settles just under the path, without loss
// and without swinging far.
TEST(CongestionEstimate, AThinPathIsFoundAtOnceAndHeldWithoutLoss) {
    Sim sim(4000);
    sim.path.kbps = 1100;
    sim.runUntilSeconds(0.3);
    EXPECT_LE(sim.estimate.estimateKbps(), 1.1 * 1100);
    EXPECT_GE(sim.estimate.estimateKbps(), 0.9 * 1100);
    EXPECT_TRUE(sim.estimate.pathLimited());
    sim.runUntilSeconds(30);
    const auto settled = sim.between(10, 30);
    EXPECT_GE(settled.meanKbps, 0.85 * 1100);
    EXPECT_LE(settled.meanKbps, 1.05 * 1100);
    EXPECT_GE(settled.minKbps, 0.75 * 1100);
    EXPECT_LT(settled.lossShare, 0.01);
    EXPECT_LT(settled.worstQueueUs, 100000);
}

// A wide path never pushes back: the estimate stays at the share.
TEST(CongestionEstimate, AWidePathLeavesItAtTheShare) {
    Sim sim(4000);
    sim.path.kbps = 50000;
    sim.runUntilSeconds(20);
    EXPECT_EQ(sim.estimate.estimateKbps(), 4000);
    EXPECT_EQ(sim.estimate.reason(), Reason::Start);
    EXPECT_FALSE(sim.estimate.pathLimited());
    // Until the path pushes back, a new share is the estimate, up or down.
    sim.estimate.setCeiling(2500);
    EXPECT_EQ(sim.estimate.estimateKbps(), 2500);
    sim.estimate.setCeiling(6000);
    EXPECT_EQ(sim.estimate.estimateKbps(), 6000);
}

// The link shrinks to a third and grows back: the estimate follows it down at once (the
// queue grows) and climbs back once the path is wide again.
TEST(CongestionEstimate, FollowsAStepDownAtOnceAndClimbsBackAfterAStepUp) {
    Sim sim(4000);
    sim.path.kbps = 3000;
    sim.runUntilSeconds(20);
    EXPECT_GE(sim.between(10, 20).meanKbps, 0.85 * 3000);
    sim.path.kbps = 1000;
    // The queue grows at once, and what arrived meanwhile is the new rate: a few
    // feedbacks, not the half second over which arrivals are measured.
    sim.runUntilSeconds(20.35);
    EXPECT_LE(sim.estimate.estimateKbps(), 1.2 * 1000);
    sim.runUntilSeconds(40);
    const auto narrow = sim.between(25, 40);
    EXPECT_LT(narrow.lossShare, 0.01);
    EXPECT_GE(narrow.meanKbps, 0.85 * 1000);
    sim.path.kbps = 3000;
    sim.runUntilSeconds(55);
    EXPECT_GE(sim.estimate.estimateKbps(), 2000);
    EXPECT_LE(sim.estimate.estimateKbps(), 4000);
}

// A wide path the estimate never met shrinks to a third under a 3800 kbit/s stream, 75 ms
// before a report (the receiver, a millisecond away, reports every 60 ms; the queue grows
// by 1.9 ms a ms and is full 78 ms after the step). That report's last packets queued:
// the estimate goes to the new link's rate at once and, while the queue drains, what is
// sent stays at half of that. So the 150 ms queue never overflows and is empty again
// within half a second (at 85 % of the link it would take a second and more).
TEST(CongestionEstimate, ALinkThatShrankIsFoundBeforeItsQueueOverflowsAndDrained) {
    Sim sim(4000);
    sim.feedbackUs = 60000;
    sim.nextFeedback = sim.feedbackUs;
    sim.path.kbps = 50000;
    sim.path.propagationUs = 1000;
    sim.runUntilSeconds(10.005);
    ASSERT_FALSE(sim.estimate.pathLimited());
    sim.path.kbps = 1300;
    const size_t before = sim.samples.size();
    std::optional<int64_t> drainedAt;
    bool drained = false;
    while (sim.now < 11'000'000) {
        sim.runUntilSeconds(double(sim.now + 1000) / 1e6);
        if (sim.estimate.draining()) drainedAt = sim.now;
        else if (drainedAt) drained = true;
    }
    ASSERT_TRUE(drainedAt) << "never drained";
    EXPECT_TRUE(drained);
    EXPECT_LE(*drainedAt, 10'500'000);
    // At the report 75 ms after the step (the one before came 15 ms after it), near the
    // new rate.
    ASSERT_GE(sim.samples.size(), before + 2);
    EXPECT_EQ(sim.samples[before + 1].atUs, 10'080'000);
    EXPECT_LE(sim.samples[before + 1].kbps, 1.05 * 1300);
    EXPECT_GE(sim.samples[before + 1].kbps, 0.7 * 1300);
    EXPECT_EQ(sim.between(10, 11).lossShare, 0);
    EXPECT_LT(sim.between(10.5, 11).worstQueueUs, 20000);
    sim.runUntilSeconds(20);
    EXPECT_GE(sim.between(12, 20).meanKbps, 0.8 * 1300);
}

// An encoder a little over the link fills the queue too slowly for the trend to tell it
// from jitter, and then the full queue only loses a little, steadily. The delay above the
// path's own still brings the estimate under the link.
TEST(CongestionEstimate, AStandingQueueBringsItDown) {
    Sim sim(4000);
    sim.path.kbps = 1000;
    sim.fixedKbps = 1000 / 1.05 * 1.02; // 2 % over the link, headers counted
    sim.runUntilSeconds(15);
    EXPECT_LT(sim.estimate.estimateKbps(), 1000);
    EXPECT_GT(sim.between(10, 15).lossShare, 0.005); // the queue was full
    sim.fixedKbps.reset();
    sim.runUntilSeconds(25);
    EXPECT_LT(sim.between(15, 25).lossShare, 0.01);
    EXPECT_GE(sim.between(15, 25).meanKbps, 0.8 * 1000);
}

// Loss without a queue (a lossy radio): above 10 % the estimate comes down by half the
// loss, once per round trip or so; once the loss is gone it climbs back to the share.
TEST(CongestionEstimate, HeavyLossBringsItDownAndItRecoversWhenItStops) {
    Sim sim(4000);
    sim.path.kbps = 20000;
    sim.path.randomLoss = 0.2;
    sim.runUntilSeconds(3);
    EXPECT_EQ(sim.estimate.reason(), Reason::Loss);
    const double lossy = sim.estimate.estimateKbps();
    EXPECT_LT(lossy, 0.9 * 4000);
    EXPECT_GE(lossy, 0.25 * 4000 * 0.9 * 0.9); // a few steps of at most (1 - 0.2 / 2)
    sim.path.randomLoss = 0.01;
    sim.runUntilSeconds(33);
    EXPECT_EQ(sim.estimate.estimateKbps(), 4000);
}

// A resent packet arrives long after its number's first copy left: that is no queue.
TEST(CongestionEstimate, ResentPacketsSayNothingOfTheDelay) {
    Sim sim(4000);
    sim.path.kbps = 50000;
    int n = 0;
    sim.tamper = [&](CongestionEstimate::Packet& p) {
        if (++n % 10 != 0 || !p.received) return;
        p.resent = true;
        p.arrivalUs += 300000;
    };
    sim.runUntilSeconds(20);
    EXPECT_EQ(sim.estimate.reason(), Reason::Start);
    EXPECT_EQ(sim.estimate.estimateKbps(), 4000);
}

// A frame whose packets a busy receiver stamped 5 ms apart looks spread out, but more than
// its rate arrived over the last half second: the path did not spread it.
TEST(CongestionEstimate, AFrameSpreadByTheReceiverIsNoMeasure) {
    Sim sim(4000);
    sim.path.kbps = 50000;
    int inFrame = 0;
    sim.tamper = [&](CongestionEstimate::Packet& p) {
        if (p.frame != 300) return;
        p.arrivalUs += 5000 * inFrame++;
    };
    sim.runUntilSeconds(10);
    ASSERT_GT(inFrame, 4);
    EXPECT_EQ(sim.estimate.estimateKbps(), 4000);
    EXPECT_FALSE(sim.estimate.pathLimited());
}

// Whatever arrival times a viewer's feedback claims, what the estimate keeps stays within
// its bounds and does not grow: 15 minutes of feedback at 1,000 packets a second, every
// 100 ms, hold no more entries than the first minute did.
TEST(CongestionEstimate, WhatItKeepsStaysFlatWhateverTheArrivalsSay) {
    struct Case {
        const char* what;
        std::function<int64_t(int64_t sentUs, int64_t packet, int64_t feedback)> arrival;
    } cases[] = {
        {"honest: 20 ms after leaving", [](int64_t sent, int64_t, int64_t) { return sent + 20000; }},
        {"a fixed reference time, arrivals alternating 0 and 8 s after it",
         [](int64_t, int64_t packet, int64_t) { return packet % 2 ? 0 : 8000000; }},
        {"every feedback an hour before the one before",
         [](int64_t sent, int64_t, int64_t feedback) { return sent - feedback * 3600000000; }},
        {"arrivals anywhere within 8 s either way",
         [](int64_t sent, int64_t packet, int64_t) { return sent + (packet * 7919 % 16000 - 8000) * 1000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CongestionEstimate estimate(4000, 60, 4000);
        std::vector<CongestionEstimate::Packet> packets;
        int64_t packet = 0;
        size_t afterOneMinute = 0, most = 0;
        for (int64_t feedback = 0; feedback < 15 * 600; ++feedback) {
            packets.clear();
            for (int i = 0; i < 100; ++i, ++packet) {
                const int64_t sent = packet * 1000;
                packets.push_back({sent, c.arrival(sent, packet, feedback), 1200, uint32_t(packet / 8), true, false, false});
            }
            estimate.onFeedback(packets, packet * 1000 + 20000, 40.0);
            most = std::max(most, estimate.heldEntries());
            if (feedback == 599) afterOneMinute = estimate.heldEntries();
            ASSERT_GE(estimate.estimateKbps(), 60);
            ASSERT_LE(estimate.estimateKbps(), 4000);
        }
        EXPECT_LE(estimate.heldEntries(), afterOneMinute + 100);
        EXPECT_LE(most, 3u * 4096u);
    }
}

} // namespace
