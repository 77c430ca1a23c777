#include "congestion/Pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tz::ManualClock;
using Pacer = tz::Pacer<int>;

struct Sent {
    int id;
    int64_t atMs;
};

// Runs the pacer's thread by hand: every millisecond it releases what is due.
std::vector<Sent> runFor(Pacer& pacer, ManualClock& clock, int64_t ms, int64_t startMs = 0) {
    std::vector<Sent> sent;
    std::vector<int> due;
    for (int64_t t = 0; t < ms; ++t) {
        pacer.takeDue(due);
        for (int id : due) sent.push_back({id, startMs + t});
        due.clear();
        clock.advanceMs(1);
    }
    return sent;
}

TEST(Pacer, AKeyFrameLeavesAtTheRateAfterASmallBurst) {
    ManualClock clock;
    Pacer pacer(clock, {.kbps = 1000, .burstBytes = 4 * 1200, .maxQueueMs = 1000});
    for (int i = 0; i < 35; ++i) pacer.push(i, 1200);
    const auto sent = runFor(pacer, clock, 1000);
    ASSERT_EQ(sent.size(), 35u);
    // The burst (four packets, and one more on credit) goes at once...
    size_t atOnce = 0;
    for (const Sent& s : sent) atOnce += s.atMs == 0;
    EXPECT_EQ(atOnce, 5u);
    // ...and the rest at 1000 kbit/s: 9.6 ms per packet, in order.
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].id, sent[i - 1].id + 1);
    EXPECT_NEAR(double(sent.back().atMs), 30 * 9.6, 2.0);
    // No window of the run carries more than the burst, one packet and the rate's share.
    for (size_t i = 0; i < sent.size(); ++i)
        for (size_t j = i; j < sent.size(); ++j) {
            const double bytes = double(j - i + 1) * 1200;
            EXPECT_LE(bytes, 4 * 1200 + 1200 + (sent[j].atMs - sent[i].atMs + 1) * 125.0) << i << ".." << j;
        }
}

TEST(Pacer, KeepsTheLongRunRateAndTakesANewRateFromNowOn) {
    ManualClock clock;
    Pacer pacer(clock, {.kbps = 2000, .burstBytes = 2400, .maxQueueMs = 100000});
    for (int i = 0; i < 400; ++i) pacer.push(i, 1000);
    // 2000 kbit/s = 250 bytes per ms: 200 ms carry about 50 packets (plus the burst).
    auto first = runFor(pacer, clock, 200);
    EXPECT_NEAR(double(first.size()), 50 + 3, 2);
    pacer.setRate(500); // 62.5 bytes per ms
    auto second = runFor(pacer, clock, 400, 200);
    EXPECT_NEAR(double(second.size()), 25, 2);
    EXPECT_EQ(pacer.queuedPackets(), 400 - first.size() - second.size());
    EXPECT_EQ(pacer.queuedBytes(), pacer.queuedPackets() * 1000);
}

TEST(Pacer, AnIdleSpellEarnsNoMoreThanTheBurst) {
    ManualClock clock;
    Pacer pacer(clock, {.kbps = 1000, .burstBytes = 3000, .maxQueueMs = 100000});
    std::vector<int> due;
    EXPECT_EQ(pacer.takeDue(due), 0); // nothing queued: nothing due
    clock.advanceMs(10000);
    for (int i = 0; i < 20; ++i) pacer.push(i, 1000);
    const int64_t next = pacer.takeDue(due);
    EXPECT_EQ(due.size(), 4u); // 3000 bytes of burst and one packet on credit
    // The next one is due when the debt is paid: 1000 bytes at 125 bytes per ms.
    EXPECT_EQ(next, clock.ticksNow() + clock.msToTicks(8));
}

TEST(Pacer, NeverHoldsAPacketLongerThanItsQueueLimit) {
    ManualClock clock;
    // A rate far below what comes in (a rate that the estimate has not caught up with).
    Pacer pacer(clock, {.kbps = 100, .burstBytes = 1200, .maxQueueMs = 200});
    std::vector<int> due;
    int64_t worst = 0;
    int next = 0;
    for (int ms = 0; ms < 3000; ++ms) {
        if (ms % 16 == 0)
            for (int i = 0; i < 3; ++i) pacer.push(next++, 1200); // about 1.8 Mbit/s
        worst = std::max(worst, pacer.oldestWaitMs());
        pacer.takeDue(due);
        clock.advanceMs(1);
    }
    EXPECT_LE(worst, 200 + 20);
    EXPECT_GT(due.size(), size_t(next) - 60); // all but the last ~200 ms went out
    pacer.clear();
    EXPECT_EQ(pacer.queuedPackets(), 0u);
    EXPECT_EQ(pacer.oldestWaitMs(), 0);
}

} // namespace
