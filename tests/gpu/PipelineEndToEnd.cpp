// The pipeline on the port's own platform, with real threads and the system clock:
// the test pattern source, libswscale and libx264 in software.
#include "capture/PlatformCapture.h"
#include "gpu/linux/LinuxVideoPlatform.h"
#include "video/Pipeline.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace tz;

namespace {

// Filled by the sink while the test polls it, so both sides lock mutex. Index 0 is the high track
// and 1 the low one. annexB, ordered and bothNull start at their passing values, and one bad frame
// flips them for good.
struct Received {
    std::mutex mutex;
    std::array<int, kTrackCount> frames{};
    std::array<bool, kTrackCount> firstWasKey{};
    std::array<int64_t, kTrackCount> lastTimestamp{};
    bool annexB = true;
    bool ordered = true;
    bool bothNull = false;
};

TEST(PipelineEndToEnd, TestPatternThroughTheSoftwareEncoder) {
    test::LogCapture log;
    // An empty DRM folder: no adapter, so the software encoder serves.
    const auto noDrm = std::filesystem::temp_directory_path() / "tz-pipeline-e2e-no-drm";
    std::filesystem::create_directories(noDrm);
    auto platform = std::make_unique<LinuxVideoPlatform>(
        [](VideoDevice& d, IClock& c) { return createPlatformCapture(d, c); }, noDrm.string());
    Pipeline pipeline(std::move(platform));
    std::string error;
    ASSERT_TRUE(pipeline.initialize(std::nullopt, error)) << error;
    EXPECT_FALSE(pipeline.vendor().has_value());

    Received got;
    auto sink = [&](const EncodedFrames& frames) {
        std::lock_guard lock(got.mutex);
        if (!frames.frames[0] && !frames.frames[1]) got.bothNull = true;
        for (size_t i = 0; i < kTrackCount; ++i) {
            const EncodedFrame* f = frames.frames[i];
            if (!f) continue;
            // Checked before the count goes up: zero means this is the track's first frame, which
            // has to be a keyframe for a decoder to start there.
            if (got.frames[i] == 0) got.firstWasKey[i] = f->keyframe;
            // Timestamps must rise strictly within a track. As the last one starts at 0, the first
            // must also be above 0.
            if (f->timestamp <= got.lastTimestamp[i]) got.ordered = false;
            got.lastTimestamp[i] = f->timestamp;
            ++got.frames[i];
            // Accepts the start codes 00 00 01 and 00 00 00 01. The size test comes first, so four
            // bytes exist before they are read.
            if (f->size < 4 || f->data[0] != 0 || f->data[1] != 0 ||
                !(f->data[2] == 1 || (f->data[2] == 0 && f->data[3] == 1)))
                got.annexB = false;
        }
    };
    CaptureTarget target;
    target.kind = CaptureKind::TestPattern;
    target.title = "Padrão de teste";
    target.patternWidth = 640;
    target.patternHeight = 360;
    target.patternFps = 30;
    const EncoderConfig high{Codec::H264, 640, 360, 30, 800};
    ASSERT_TRUE(pipeline.startCapture(target, high, sink, error)) << error;
    pipeline.setTrackWanted({TrackId::High, TrackId::Low});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard lock(got.mutex);
            // Frames alone are not enough: a sequence above 0 is awaited too, because the checks
            // on stats below need published figures.
            if (got.frames[0] >= 20 && got.frames[1] >= 20 && pipeline.stats().sequence > 0) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "too few frames encoded";
        // The lock is already released here, so the sink can record frames during the sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A copy taken while capture still runs, so the sizes and rate checked below describe the live
    // tracks.
    const PipelineStats stats = pipeline.stats();
    pipeline.stopCapture();

    std::lock_guard lock(got.mutex);
    EXPECT_TRUE(got.firstWasKey[0]);
    EXPECT_TRUE(got.firstWasKey[1]);
    EXPECT_TRUE(got.annexB);
    EXPECT_TRUE(got.ordered);
    EXPECT_FALSE(got.bothNull);
    EXPECT_EQ(stats.tracks[0].width, 640u);
    // The low track is 960 wide although the source is only 640, so its size does not follow the
    // source.
    EXPECT_EQ(stats.tracks[1].width, 960u);
    EXPECT_GT(stats.sourceFps, 0);
    EXPECT_TRUE(log.has("Trilha Baixa: sessão fechada (fim da transmissão)"));
    EXPECT_TRUE(log.hasSubstring("Resumo da trilha Alta: 1 sessão(ões)"));
    std::filesystem::remove_all(noDrm);
}

} // namespace
