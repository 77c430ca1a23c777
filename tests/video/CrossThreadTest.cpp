#include "video/CrossThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tz;

TEST(Posted, TakeFindsOnlyWhatWasPostedSinceTheLastTakeAndTheLastPostWins) {
    Posted<int> posted;
    EXPECT_FALSE(posted.take().has_value());
    posted.post(1);
    posted.post(2);
    EXPECT_EQ(posted.take(), 2);
    EXPECT_FALSE(posted.take().has_value()) << "taken once";
    posted.post(3);
    posted.clear();
    EXPECT_FALSE(posted.take().has_value()) << "cleared before the take";
    posted.post(4);
    EXPECT_EQ(posted.take(), 4);
}

// A taker racing the poster never sees a value go backwards, and after the poster is
// done it finds the last value (unless it already took it).
TEST(Posted, TakerRacingThePosterEndsWithTheLastValue) {
    struct Pair {
        int a = 0, b = 0; // always posted equal: a torn read would show them apart
    };
    Posted<Pair> posted;
    std::atomic<bool> done{false};
    constexpr int kPosts = 20000;
    std::thread poster([&] {
        for (int i = 1; i <= kPosts; ++i) posted.post({i, i});
        done = true;
    });
    int last = 0;
    bool finished = false;
    while (!finished) {
        finished = done.load();
        if (auto p = posted.take()) {
            ASSERT_EQ(p->a, p->b);
            ASSERT_GE(p->a, last);
            last = p->a;
        }
    }
    poster.join();
    if (auto p = posted.take()) last = p->a;
    EXPECT_EQ(last, kPosts);
}

TEST(Guarded, UpdatesAreWholeForReaders) {
    struct Pair {
        long a = 0, b = 0;
    };
    Guarded<Pair> guarded;
    std::thread writer([&] {
        for (long i = 1; i <= 20000; ++i) guarded.update([&](Pair& p) { p = {i, -i}; });
    });
    for (int k = 0; k < 20000; ++k) {
        const Pair p = guarded.get();
        ASSERT_EQ(p.a, -p.b);
    }
    writer.join();
    EXPECT_EQ(guarded.get().a, 20000);
}
