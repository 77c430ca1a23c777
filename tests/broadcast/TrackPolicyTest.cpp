#include "broadcast/TrackPolicy.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tz;

namespace {

// Feeds one loss figure per second and returns the seconds (1-based) at which the
// cap changed, with the new cap and the return delay then in force.
struct Change {
    int second;
    uint32_t cap;
    uint32_t returnDelay;
};

std::vector<Change> run(NetworkRecord& r, const std::vector<double>& losses, int startSecond = 1) {
    std::vector<Change> changes;
    int s = startSecond;
    for (double loss : losses) {
        uint32_t cap = updateNetworkRecord(r, loss, false);
        if (cap != r.cap) changes.push_back({s, cap, r.returnDelay});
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

TEST(NetworkCaps, ThreeBadSecondsLimitAndTenGoodRelease) {
    NetworkRecord r;
    auto changes = run(r, concat({repeat(6, 3), repeat(0.5, 9), {0.5}}));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, 3);
    EXPECT_EQ(changes[0].cap, CapLoss);
    EXPECT_EQ(changes[0].returnDelay, 10u);
    EXPECT_EQ(changes[1].second, 13); // ten good seconds after the third bad one
    EXPECT_EQ(changes[1].cap, CapNone);
    EXPECT_EQ(networkCapText(CapLoss, 10),
              "com perda alta: no máximo a trilha Baixa; volta depois de 10 s com pouca perda");
}

TEST(NetworkCaps, RelimitedWithinAMinuteDoublesTheDelayUpTo160) {
    NetworkRecord r;
    run(r, concat({repeat(6, 3), repeat(0, 10)})); // limited, then released (delay 10)
    ASSERT_FALSE(r.limited);
    std::vector<uint32_t> delays;
    for (int round = 0; round < 5; ++round) {
        run(r, repeat(6, 3));
        ASSERT_TRUE(r.limited);
        delays.push_back(r.returnDelay);
        run(r, repeat(0, int(r.returnDelay)));
        ASSERT_FALSE(r.limited);
    }
    EXPECT_EQ(delays, (std::vector<uint32_t>{20, 40, 80, 160, 160}));
}

TEST(NetworkCaps, AMinuteAfterReleaseTheDelayStartsOver) {
    NetworkRecord r;
    run(r, concat({repeat(6, 3), repeat(0, 10)}));
    run(r, repeat(2, 60)); // middling loss: neither bad nor good, sixty seconds
    run(r, repeat(6, 3));
    EXPECT_TRUE(r.limited);
    EXPECT_EQ(r.returnDelay, 10u);
}

TEST(NetworkCaps, MiddlingLossBreaksTheGoodRunAndMissingFiguresMoveNothing) {
    NetworkRecord r;
    run(r, repeat(6, 3));
    run(r, concat({repeat(0, 9), {3}, repeat(0, 9)}));
    EXPECT_TRUE(r.limited);
    const NetworkRecord before = r;
    EXPECT_EQ(updateNetworkRecord(r, std::nullopt, false), CapLoss);
    EXPECT_EQ(r.goodSeconds, before.goodSeconds);
    EXPECT_EQ(r.badSeconds, before.badSeconds);
}

TEST(NetworkCaps, TurnAlwaysLimitsWhateverTheLoss) {
    NetworkRecord r;
    EXPECT_EQ(updateNetworkRecord(r, 0.0, true), CapTurn);
    EXPECT_EQ(updateNetworkRecord(r, std::nullopt, true), CapTurn);
    EXPECT_EQ(networkCapText(CapTurn, 10), "pelo TURN: no máximo a trilha Baixa");
    EXPECT_EQ(networkCapText(CapNone, 10), "sem limite");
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
        d.decide(t, height, padrao, 15000, 1, [&](int tier) { applied.push_back({t, tier}); });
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
