#include "broadcast/TrackPolicy.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

using namespace tz;

namespace {

// Feeds one loss figure per second and returns the seconds (1-based) at which the
// cap changed, with the new cap and the return delay then in force.
struct Change {
    int second;
    NetworkCap cap;
    uint32_t returnDelay;
};

std::vector<Change> run(NetworkRecord& r, const std::vector<double>& losses, int startSecond = 1) {
    std::vector<Change> changes;
    int s = startSecond;
    for (double loss : losses) {
        NetworkCap cap = updateNetworkRecord(r, loss, false);
        if (cap != r.cap) changes.push_back({s, cap, r.loss.returnDelay});
        r.cap = cap;
        ++s;
    }
    return changes;
}

std::vector<double> repeat(double v, int n) { return std::vector<double>(size_t(n), v); }

std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
    std::vector<double> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

// Every way a wish, a network cap and the tracks' availability combine into the track a
// viewer receives.
TEST(Routing, WishCapAndAvailabilityGiveTheTrack) {
    constexpr std::array<bool, kTrackCount> both{true, true}, onlyHigh{true, false}, onlyLow{false, true},
        neither{false, false};
    const auto none = std::optional<ViewerQuality>();
    const auto high = std::optional<ViewerQuality>(ViewerQuality::High);
    const auto low = std::optional<ViewerQuality>(ViewerQuality::Low);
    const auto off = std::optional<ViewerQuality>(ViewerQuality::Off);
    struct Case {
        std::optional<ViewerQuality> wish;
        NetworkCap cap;
        std::array<bool, kTrackCount> available;
        std::optional<TrackId> track;
    } cases[] = {
        {none, NetworkCap::None, both, TrackId::High}, // before the first "q"
        {high, NetworkCap::None, both, TrackId::High},
        {low, NetworkCap::None, both, TrackId::Low},
        {off, NetworkCap::None, both, std::nullopt},
        // A cap holds a high wish (or none yet) to the low track.
        {high, NetworkCap::Turn, both, TrackId::Low},
        {high, NetworkCap::Loss, both, TrackId::Low},
        {high, NetworkCap::Path, both, TrackId::Low},
        {none, NetworkCap::Turn, both, TrackId::Low},
        {low, NetworkCap::Loss, both, TrackId::Low},
        {off, NetworkCap::Turn, both, std::nullopt},
        // An unavailable track sends its viewers to the other one.
        {high, NetworkCap::None, onlyLow, TrackId::Low},
        {low, NetworkCap::None, onlyHigh, TrackId::High},
        {high, NetworkCap::Path, onlyHigh, TrackId::High},
        {none, NetworkCap::None, onlyLow, TrackId::Low},
        {high, NetworkCap::None, onlyHigh, TrackId::High},
        {low, NetworkCap::None, onlyLow, TrackId::Low},
        // Neither available: the choice stands (the first to come back serves it).
        {high, NetworkCap::None, neither, TrackId::High},
        {low, NetworkCap::None, neither, TrackId::Low},
        {high, NetworkCap::Turn, neither, TrackId::Low},
        {off, NetworkCap::None, neither, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wish " << (c.wish ? int(*c.wish) : -1) << ", cap " << int(c.cap)
                                        << ", available " << c.available[0] << c.available[1]);
        EXPECT_EQ(routeViewer({c.wish, c.cap, c.available}), c.track);
    }
}

TEST(NetworkCaps, ThreeBadSecondsLimitAndTenGoodRelease) {
    NetworkRecord r;
    auto changes = run(r, concat({repeat(6, 3), repeat(0.5, 9), {0.5}}));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, 3);
    EXPECT_EQ(changes[0].cap, NetworkCap::Loss);
    EXPECT_EQ(changes[0].returnDelay, 10u);
    EXPECT_EQ(changes[1].second, 13); // ten good seconds after the third bad one
    EXPECT_EQ(changes[1].cap, NetworkCap::None);
    EXPECT_EQ(networkCapText(NetworkCap::Loss, 10),
              "com perda alta: no máximo a trilha Baixa; volta depois de 10 s com pouca perda");
}

TEST(NetworkCaps, RelimitedWithinAMinuteDoublesTheDelayUpTo160) {
    NetworkRecord r;
    run(r, concat({repeat(6, 3), repeat(0, 10)})); // limited, then released (delay 10)
    ASSERT_FALSE(r.loss.held);
    std::vector<uint32_t> delays;
    for (int round = 0; round < 5; ++round) {
        run(r, repeat(6, 3));
        ASSERT_TRUE(r.loss.held);
        delays.push_back(r.loss.returnDelay);
        run(r, repeat(0, int(r.loss.returnDelay)));
        ASSERT_FALSE(r.loss.held);
    }
    EXPECT_EQ(delays, (std::vector<uint32_t>{20, 40, 80, 160, 160}));
}

TEST(NetworkCaps, AMinuteAfterReleaseTheDelayStartsOver) {
    NetworkRecord r;
    run(r, concat({repeat(6, 3), repeat(0, 10)}));
    run(r, repeat(2, 60)); // middling loss: neither bad nor good, sixty seconds
    run(r, repeat(6, 3));
    EXPECT_TRUE(r.loss.held);
    EXPECT_EQ(r.loss.returnDelay, 10u);
}

TEST(NetworkCaps, MiddlingLossBreaksTheGoodRunAndMissingFiguresMoveNothing) {
    NetworkRecord r;
    run(r, repeat(6, 3));
    run(r, concat({repeat(0, 9), {3}, repeat(0, 9)}));
    EXPECT_TRUE(r.loss.held);
    const NetworkRecord before = r;
    EXPECT_EQ(updateNetworkRecord(r, std::nullopt, false), NetworkCap::Loss);
    EXPECT_EQ(r.loss.goodSeconds, before.loss.goodSeconds);
    EXPECT_EQ(r.loss.badSeconds, before.loss.badSeconds);
}

TEST(NetworkCaps, TurnAlwaysLimitsWhateverTheLoss) {
    NetworkRecord r;
    EXPECT_EQ(updateNetworkRecord(r, 0.0, true), NetworkCap::Turn);
    EXPECT_EQ(updateNetworkRecord(r, std::nullopt, true), NetworkCap::Turn);
    EXPECT_EQ(networkCapText(NetworkCap::Turn, 10), "pelo TURN: no máximo a trilha Baixa");
    EXPECT_EQ(networkCapText(NetworkCap::None, 10), "sem limite");
}

// A path under half of the widest other on the high track for three seconds holds the
// viewer to the low track; carrying the whole low rate for the delay returns it, and a
// viewer held again within a minute waits twice as long.
TEST(PathCaps, ANarrowPathAmongWideOnesGoesLowAndComesBackWhenItCarriesTheLowRate) {
    LowTrackHold r;
    struct Second {
        std::optional<uint32_t> path;
        uint32_t widest;
        bool narrow;
    };
    std::vector<Second> seconds = {
        {std::nullopt, 4000, false}, // no estimate yet: nothing moves
        {900, 0, false},             // alone on the track: nobody to compare with
        {900, 4000, false}, {2100, 4000, false}, // half or more breaks the run
        {900, 4000, false}, {900, 4000, false}, {900, 4000, true},
    };
    for (size_t i = 0; i < seconds.size(); ++i)
        EXPECT_EQ(updatePathHold(r, seconds[i].path, seconds[i].widest, 1500, 664), seconds[i].narrow) << i;
    EXPECT_EQ(r.returnDelay, 10u);
    EXPECT_EQ(networkCapText(NetworkCap::Path, r.returnDelay),
              "com caminho estreito: no máximo a trilha Baixa; volta depois de 10 s com folga");
    // Carrying less than 90 % of the low rate keeps it there; nine seconds at it are not enough.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(updatePathHold(r, 1300, 4000, 1500, 664));
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(updatePathHold(r, 1400, 4000, 1500, 664));
    EXPECT_TRUE(updatePathHold(r, 1300, 4000, 1500, 664)); // the run starts over
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(updatePathHold(r, 1500, 4000, 1500, 664));
    EXPECT_FALSE(updatePathHold(r, 1500, 4000, 1500, 664));
    // Narrow again within a minute: 20 s this time.
    for (int i = 0; i < 3; ++i) updatePathHold(r, 900, 4000, 1500, 664);
    EXPECT_TRUE(r.held);
    EXPECT_EQ(r.returnDelay, 20u);
}

// A path under the high track's floor holds its viewer to the low track even with nobody
// to compare it with: the high track's picture would fall apart there.
TEST(PathCaps, APathUnderTheHighTracksFloorGoesLow) {
    // At the 5 fps the track may go down to, whatever its own rate.
    EXPECT_EQ(highTrackFloorKbps(kQualityPresets[1].config), 55u); // 1280x720 at 60 fps
    EXPECT_EQ(highTrackFloorKbps(kQualityPresets[0].config), 55u); // at 30 fps
    EXPECT_EQ(highTrackFloorKbps(kQualityPresets[2].config), 124u); // 1920x1080
    LowTrackHold r;
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(updatePathHold(r, 500, 0, 1500, 663));
    EXPECT_TRUE(updatePathHold(r, 500, 0, 1500, 663));
    // Over the floor but short of the low rate: still held.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(updatePathHold(r, 900, 0, 1500, 663));
}

// The low track's size for a thin path: a level down after 3 s under the current size's
// floor (960x540 needs 350 kbit/s, 640x360 150), a level up after 10 s at half again the
// larger size's floor, the tier's own size at once when no path is known.
TEST(ThinLowSize, GoesSmallerOnAThinPathAndBackWhenItWidens) {
    ThinLowSizeRule rule;
    struct Look {
        int64_t ms;
        std::optional<uint32_t> path;
        int level;
    } looks[] = {
        {0, 1000, 0},    {1000, 300, 0},   {3999, 300, 0},  {4000, 300, 1}, // 3 s under 350
        {5000, 120, 1},  {7999, 120, 1},   {8000, 120, 2},                   // 3 s under 150
        {9000, 300, 2},  {18'999, 300, 2}, {19'000, 300, 1},                 // 10 s at 225 or more
        {20'000, 500, 1}, {21'000, 530, 1}, {25'000, 400, 1},                // 525 needed: starts over
        {26'000, 530, 1}, {35'999, 530, 1}, {36'000, 530, 0},
        {37'000, 100, 0}, {38'000, std::nullopt, 0},                         // no path: afresh
        {40'000, 100, 0}, {42'999, 100, 0}, {43'000, 100, 1},
    };
    for (const Look& l : looks) EXPECT_EQ(rule.step(l.ms, l.path, 0), l.level) << l.ms;
    // The larger tier's own size needs 600 kbit/s.
    ThinLowSizeRule tall;
    tall.step(0, 500, 1);
    EXPECT_EQ(tall.step(3000, 500, 1), 1);
    EXPECT_EQ(lowTrackFormat(1, 1, 420), (EncoderConfig{Codec::H264, 640, 360, 30, 420}));
    EXPECT_EQ(lowTrackFormat(0, 0, 900), (EncoderConfig{Codec::H264, 960, 540, 30, 900}));
}

// An encoder that sends a fixed share of what it is asked: the ask rises until it sends
// nearly the target, never beyond 1.5 times the target; a picture that suddenly costs
// all of the ask brings the ask down at once; a second without output changes nothing.
TEST(EncoderFill, AsksMoreOfAnEncoderThatSendsLessUpToAHalfMore) {
    constexpr uint32_t kTarget = 1000;
    struct Case {
        double sends; // share of the ask the encoder sends
        double sentLow, sentHigh; // what it sends after ten seconds, share of the target
        double factor;            // the factor then (0: only its bounds are checked)
    } cases[] = {
        {1.0, 1.0, 1.0, 1.0},   // sends what it is asked: nothing to do
        {0.95, 0.95, 0.95, 1.0}, // within a tenth: left alone
        {0.8, 0.9, 1.0, 0.0},   // libx264 at low rates
        {0.3, 0.45, 0.45, 1.5}, // a slow source as well: no more than half more
    };
    for (const Case& c : cases) {
        EncoderFill fill;
        double sent = 0;
        for (int second = 0; second < 10; ++second) {
            sent = c.sends * fill.ask(kTarget);
            fill.onSecond(sent, kTarget);
        }
        EXPECT_GE(sent, c.sentLow * kTarget - 1) << c.sends;
        EXPECT_LE(sent, c.sentHigh * kTarget + 1) << c.sends;
        if (c.factor != 0) {
            EXPECT_DOUBLE_EQ(fill.factor(), c.factor) << c.sends;
        }
        EXPECT_LE(fill.factor(), EncoderFill::kMaxFactor);
    }
    EncoderFill fill;
    for (int second = 0; second < 10; ++second) fill.onSecond(0.3 * fill.ask(kTarget), kTarget);
    ASSERT_DOUBLE_EQ(fill.factor(), 1.5);
    fill.onSecond(0, kTarget);
    EXPECT_DOUBLE_EQ(fill.factor(), 1.5);
    fill.onSecond(1.5 * kTarget, kTarget); // the whole ask: 50 % over the target
    EXPECT_DOUBLE_EQ(fill.factor(), 1.0);
}

TEST(UploadBudget, HighTrackBitrateCases) {
    struct Case {
        uint32_t preset;
        uint64_t high, low;
        uint32_t lowTier, budget;
        uint32_t expected;
    };
    const Case cases[] = {
        {4000, 1, 0, 1500, 15000, 4000}, // 15000/1.08 ~ 13888: capped by the preset
        {4000, 1, 3, 1500, 5000, 1500},  // x ~ 129.6: the floor
        {2500, 1, 3, 1500, 5000, 1500},  // floor with the light preset too
        {1000, 1, 3, 1500, 5000, 1000},  // a preset below 1500 is its own floor
        {7000, 2, 1, 1500, 15000, 6194}, // (13888.9 - 1500) / 2, truncated
        {4000, 0, 5, 1500, 100, 4000},   // nobody on the high track: the preset
    };
    for (const auto& c : cases)
        EXPECT_EQ(highTrackBitrate(c.preset, c.high, c.low, c.lowTier, c.budget), c.expected)
            << c.preset << " " << c.high << " " << c.low << " " << c.budget;
    EXPECT_EQ(budgetWithoutSound(15000, 2), 15000u - 232u);
    EXPECT_EQ(budgetWithoutSound(200, 2), 0u);
}

TEST(LowTier, RuleNeedsTallTileLighterTierAndBudget) {
    const EncoderConfig padrao = kQualityPresets[1].config, leve = kQualityPresets[0].config;
    EXPECT_EQ(lowTierFor(700, padrao, 15000, 1), 1);
    EXPECT_EQ(lowTierFor(648, padrao, 15000, 1), 0); // must be above 1.2 x 540
    EXPECT_EQ(lowTierFor(700, leve, 15000, 1), 0);   // as heavy as the high track
    EXPECT_EQ(lowTierFor(700, padrao, 2699, 1), 0);  // 2500 x 1.08 = 2700
    EXPECT_EQ(lowTierFor(700, padrao, 2700, 1), 1);
    EXPECT_EQ(lowTierFor(700, padrao, 5399, 2), 0);
}

TEST(LowTier, UpgradesAtOnceAndDowngradesAfterTenSeconds) {
    LowTierDecision d;
    const EncoderConfig padrao = kQualityPresets[1].config;
    std::vector<std::pair<int64_t, int>> applied;
    auto decide = [&](int64_t t, uint32_t height) {
        d.decide(t, height, padrao, 15000, 1, [&](int tier, int) { applied.push_back({t, tier}); });
    };
    decide(0, 700);
    decide(1000, 0);      // the tall viewer left: downgrade pending
    decide(5000, 0);
    decide(10'999, 0);
    EXPECT_EQ(d.applied(), 1);
    decide(11'000, 0);    // pending for 10 s
    decide(12'000, 700);  // back up at once
    decide(13'000, 700);
    EXPECT_EQ(applied, (std::vector<std::pair<int64_t, int>>{{0, 1}, {11'000, 0}, {12'000, 1}}));
    decide(14'000, 0);
    decide(20'000, 700);  // an upgrade result cancels the pending downgrade
    decide(30'000, 0);
    decide(39'999, 0);
    EXPECT_EQ(d.applied(), 1);
    d.reset();
    EXPECT_EQ(d.applied(), 0);
}
