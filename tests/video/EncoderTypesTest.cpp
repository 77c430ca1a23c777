/*
 * Pins the H.264 and AV1 level lookups to tables of size and frame rate, then checks the quality
 * presets and display names.
 */
#include "video/EncoderTypes.h"

#include <gtest/gtest.h>

using namespace tz;

struct LevelCase {
    uint32_t w, h, fps, expected;
};

TEST(EncoderTypes, H264LevelTable) {
    // Both ends are flat: 320x240 still expects 30, and 7680x4320 at 30 expects 52, the same as
    // 3840x2160 at 60.
    const LevelCase cases[] = {
        {1280, 720, 30, 31}, {1280, 720, 60, 32},  {960, 540, 30, 31},   {1920, 1080, 60, 42},
        {1920, 1080, 30, 40}, {3840, 2160, 60, 52}, {7680, 4320, 30, 52}, {320, 240, 30, 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h264LevelFor(c.w, c.h, c.fps), c.expected) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(EncoderTypes, Av1LevelTable) {
    const LevelCase cases[] = {
        {1920, 1080, 60, 9}, {1280, 720, 60, 8},  {1280, 720, 30, 5}, {640, 360, 30, 1},
        {320, 240, 30, 0},   {3840, 2160, 30, 12}, {3840, 2160, 60, 13}, {7680, 4320, 60, 14},
    };
    for (const auto& c : cases)
        EXPECT_EQ(av1LevelFor(c.w, c.h, c.fps), c.expected) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(EncoderTypes, PresetsAndNames) {
    // ASSERT stops the test here, since the lines below index up to 2.
    ASSERT_EQ(kQualityPresets.size(), 3u);
    EXPECT_EQ(kQualityPresets[1].id, "padrao");
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(kQualityPresets[2].config, (EncoderConfig{Codec::H264, 1920, 1080, 60, 7000}));
    // A default-built config must equal the middle preset, so change both together.
    EXPECT_EQ(EncoderConfig{}, kQualityPresets[1].config);
    EXPECT_EQ(vendorName(GpuVendor(3)), "?");
    EXPECT_EQ(trackName(TrackId::Low), "Baixa");
    EXPECT_EQ(codecName(Codec::AV1), "AV1");
}
