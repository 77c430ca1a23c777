#include "peers/PacedSender.h"

#include <gtest/gtest.h>

namespace {

using tz::ManualClock;
using tz::PacingHandler;

rtc::message_ptr packet(size_t size, rtc::Message::Type type = rtc::Message::Binary) {
    return rtc::make_message(size, type);
}

// The handler keeps the frame's RTP packets and lets RTCP through at once; what it
// releases comes back through the chain and passes it untouched.
TEST(PacingHandler, QueuesRtpLetsRtcpPassAndReleasesOnTime) {
    ManualClock clock;
    PacingHandler handler(clock, {.kbps = 960, .burstBytes = 1200, .maxQueueMs = 1000});
    int queuedCalls = 0;
    handler.setOnQueued([&] { ++queuedCalls; });

    auto report = packet(60, rtc::Message::Control);
    rtc::message_vector batch{packet(1200), report, packet(1200), packet(1200)};
    handler.outgoing(batch, nullptr);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0], report);
    EXPECT_EQ(queuedCalls, 1);
    EXPECT_EQ(handler.pacer().queuedPackets(), 3u);

    std::vector<rtc::message_ptr> released;
    auto release = [&](const rtc::message_ptr& m) {
        // On its way through the chain again, the packet passes this handler.
        rtc::message_vector back{m};
        handler.outgoing(back, nullptr);
        EXPECT_EQ(back.size(), 1u);
        released.push_back(m);
    };
    // The burst and one packet on credit now; the third when the debt is paid (10 ms).
    int64_t next = handler.releaseDue(release);
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(next, clock.ticksNow() + clock.msToTicks(10));
    clock.advanceMs(9);
    handler.releaseDue(release);
    EXPECT_EQ(released.size(), 2u);
    clock.advanceMs(1);
    next = handler.releaseDue(release);
    EXPECT_EQ(released.size(), 3u);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(queuedCalls, 1); // nothing was queued again on the way back

    // Outside a release, the same packet would be queued again.
    rtc::message_vector later{released[0]};
    handler.outgoing(later, nullptr);
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(queuedCalls, 2);
}

} // namespace
