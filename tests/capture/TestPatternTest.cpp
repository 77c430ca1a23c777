/*
 * Checks a test picture that carries its frame number as a band of bits, and the capture source
 * that produces it. The picture tests draw into plain memory and read the number back after
 * scaling, noise or damage, and compare step-by-step updates with full drawings. The capture tests
 * run the source's own thread against a manual clock: the test moves the clock, the thread
 * delivers whatever is due, and a callback records the results under a mutex. Each such test waits
 * for one delivery before moving the clock again, because otherwise frames would be skipped. A
 * last test lets the source run on the real clock.
 */
#include "capture/CaptureSources.h"
#include "capture/TestPattern.h"
#include "video/linux/MemoryVideo.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace {

// The Linux port's pattern hands out its picture in memory.
const uint8_t* pixelsOf(const tz::CapturedImage& image) { return tz::memoryBgraOf(image)->pixels; }
int strideOf(const tz::CapturedImage& image) { return tz::memoryBgraOf(image)->stride; }

struct Picture {
    uint32_t width, height;
    std::vector<uint8_t> bgra;
    // The buffer starts zeroed and its rows have no padding. The tests rely on both: an undrawn
    // Picture is black, and rows are found at width x 4 bytes.
    Picture(uint32_t w, uint32_t h) : width(w), height(h), bgra(size_t(w) * h * 4) {}
    int stride() const { return int(width * 4); }
};

Picture drawn(uint32_t w, uint32_t h, uint32_t frame) {
    Picture p(w, h);
    tz::drawTestPattern(p.bgra.data(), p.stride(), w, h, frame);
    return p;
}

// Area-average reduction, as a scaler does before an encoder.
Picture shrink(const Picture& src, uint32_t w, uint32_t h) {
    Picture out(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The source columns averaged into one output column. For 1280 to 320, column 1 covers
            // 4 to 7; with 720 to 240 each output pixel averages 4 x 3 source pixels. The max()
            // keeps at least one column, so the division below never meets zero.
            const uint32_t x0 = x * src.width / w, x1 = std::max(x0 + 1, (x + 1) * src.width / w);
            const uint32_t y0 = y * src.height / h, y1 = std::max(y0 + 1, (y + 1) * src.height / h);
            for (int c = 0; c < 4; ++c) {
                uint64_t sum = 0;
                for (uint32_t sy = y0; sy < y1; ++sy)
                    for (uint32_t sx = x0; sx < x1; ++sx) sum += src.bgra[(size_t(sy) * src.width + sx) * 4 + c];
                out.bgra[(size_t(y) * w + x) * 4 + c] = uint8_t(sum / ((x1 - x0) * (y1 - y0)));
            }
        }
    return out;
}

TEST(TestPatternPicture, CounterReadsBackAtEverySizeAndAfterScalingAndNoise) {
    // The extremes matter here: all bits clear, a single bit at either end, and all bits set.
    // 0xFFFFFFFF is a valid number and must not be taken for "nothing read".
    const uint32_t counters[] = {0, 1, 0x80000000u, 0xA5A5A5A5u, 123456789u, 0xFFFFFFFFu};
    struct Size {
        uint32_t w, h;
    } sizes[] = {{1280, 720}, {1920, 1080}, {640, 360}, {320, 240}, {64, 48}, {1001, 333}};
    // 1001x333 is there because its sides do not divide evenly, so rounding in the drawing and in
    // the reading must agree.
    for (const auto& s : sizes)
        for (uint32_t n : counters) {
            Picture p = drawn(s.w, s.h, n);
            EXPECT_EQ(tz::readTestPatternCounter(p.bgra.data(), p.stride(), s.w, s.h), n) << s.w << "x" << s.h;
        }
    // A 1280x720 pattern shown in a 320x240 tile (other aspect), with coding noise.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-45, 45);
    for (uint32_t n : counters) {
        Picture small = shrink(drawn(1280, 720, n), 320, 240);
        // Clamped as an int before narrowing: 250 + 45 would otherwise wrap round to 39 and turn a
        // bright pixel dark.
        for (auto& b : small.bgra) b = uint8_t(std::clamp(int(b) + noise(rng), 0, 255));
        EXPECT_EQ(tz::readTestPatternCounter(small.bgra.data(), small.stride(), 320, 240), n) << n;
    }
}

// Redrawing only the changes gives the very picture a full drawing gives, also when
// frames were skipped and when the block wraps around.
TEST(TestPatternPicture, UpdatingGivesTheFullDrawing) {
    // Each pair starts at the frame where the one before ended, because an update is only right on
    // a picture that already shows `previous`. 2 to 9 skips six frames.
    const std::pair<uint32_t, uint32_t> steps[] = {{0, 1}, {1, 2}, {2, 9}, {9, 10}, {10, 400}, {400, 1000}, {1000, 7777}};
    for (const auto& [w, h] : {std::pair{1280u, 720u}, std::pair{64u, 48u}}) {
        Picture p = drawn(w, h, steps[0].first);
        for (const auto& [previous, frame] : steps) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " " << previous << " -> " << frame);
            tz::updateTestPattern(p.bgra.data(), p.stride(), w, h, previous, frame);
            EXPECT_TRUE(p.bgra == drawn(w, h, frame).bgra);
        }
    }
}

TEST(TestPatternPicture, OtherPicturesReadAsNothing) {
    Picture grey(320, 240);
    std::memset(grey.bgra.data(), 128, grey.bgra.size());
    EXPECT_FALSE(tz::readTestPatternCounter(grey.bgra.data(), grey.stride(), 320, 240));
    Picture black(320, 240);
    EXPECT_FALSE(tz::readTestPatternCounter(black.bgra.data(), black.stride(), 320, 240));
    // A pattern whose inverse row was damaged.
    Picture p = drawn(320, 240, 42);
    const auto g = tz::testPatternGeometry(320, 240);
    // Only the second row of the band is painted white. The row with the number itself stays
    // intact, so the refusal has to come from the two rows disagreeing.
    for (uint32_t y = g.rowHeight; y < 2 * g.rowHeight; ++y)
        std::memset(p.bgra.data() + size_t(y) * p.stride(), 255, size_t(p.stride()));
    EXPECT_FALSE(tz::readTestPatternCounter(p.bgra.data(), p.stride(), 320, 240));
    // Too small to hold a band.
    EXPECT_FALSE(tz::readTestPatternCounter(p.bgra.data(), p.stride(), 32, 24));
}

TEST(TestPatternPicture, ListedAfterEverythingWithDistinctHandles) {
    const auto targets = tz::testPatternTargets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].title, "Padrão de teste 1280x720 a 60 fps");
    EXPECT_EQ(targets[1].title, "Padrão de teste 1280x720 a 60 fps com detalhe");
    EXPECT_EQ(targets[2].title, "Padrão de teste 640x360 a 30 fps");
    EXPECT_FALSE(targets[0].patternDetail);
    EXPECT_TRUE(targets[1].patternDetail);
    EXPECT_FALSE(targets[2].patternDetail);
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].kind, tz::CaptureKind::TestPattern);
        // Handles count from 1, so they differ from each other and none is zero.
        EXPECT_EQ(targets[i].hmonitor, i + 1);
        EXPECT_EQ(tz::captureLabel(targets[i]), targets[i].title);
    }
}

// The detail under the bars: frame by frame updates give the picture drawn in full, every
// cell changes exactly once per period (a sixteenth per frame), and the counter still reads.
TEST(TestPatternPicture, DetailChangesASixteenthOfItsCellsPerFrameAndUpdatesMatchAFullDrawing) {
    for (const auto& [w, h] : {std::pair{1280u, 720u}, std::pair{1001u, 333u}}) {
        // The detail goes on top of the base picture, and the updates below follow the same order.
        auto full = [&](uint32_t frame) {
            Picture p = drawn(w, h, frame);
            tz::drawTestPatternDetail(p.bgra.data(), p.stride(), w, h, frame);
            return p;
        };
        // Drawn in full only once; from here on it changes through updates alone, so an error in
        // one frame would carry into the next.
        Picture live = full(5);
        size_t changedInPeriod = 0, cells = 0;
        // Repeats the picture's layout by hand and has to follow it. At 720 rows the band is 2 x
        // 30 = 60 high and the detail starts at 60 + 660 x 3 / 4 = 555; at 333 rows it is 26 high
        // and the detail starts at 256.
        const uint32_t bandEnd = 2 * std::max<uint32_t>(8, h / 24);
        const uint32_t firstDetailRow = bandEnd + (h - bandEnd) * 3 / 4;
        // Runs for two periods so that the updates are also checked past the point where the cycle
        // starts again; only the first period is counted.
        for (uint32_t frame = 6; frame < 6 + 2 * tz::kTestPatternDetailPeriod; ++frame) {
            const Picture before = live;
            tz::updateTestPattern(live.bgra.data(), live.stride(), w, h, frame - 1, frame);
            tz::updateTestPatternDetail(live.bgra.data(), live.stride(), w, h, frame - 1, frame);
            const Picture want = full(frame);
            ASSERT_EQ(live.bgra, want.bgra) << w << "x" << h << " frame " << frame;
            EXPECT_EQ(tz::readTestPatternCounter(live.bgra.data(), live.stride(), w, h), frame);
            // Cells of the detail rows whose pixels changed.
            const uint32_t c = tz::kTestPatternDetailCell;
            size_t changed = 0;
            cells = 0;
            // Only whole cells are counted; what remains at the right and bottom edges is left to
            // the full comparison above.
            for (uint32_t cy = firstDetailRow; cy + c <= h; cy += c)
                for (uint32_t cx = 0; cx + c <= w; cx += c, ++cells) {
                    bool differs = false;
                    for (uint32_t y = cy; y < cy + c && !differs; ++y)
                        differs = std::memcmp(&live.bgra[(size_t(y) * w + cx) * 4], &before.bgra[(size_t(y) * w + cx) * 4],
                                              c * 4) != 0;
                    changed += differs;
                }
            // The expected share is a sixteenth, and a sixth leaves room for an uneven spread: of
            // 960 cells about 60 should change, and 160 would fail.
            EXPECT_LT(changed, cells / 6) << frame;
            if (frame < 6 + tz::kTestPatternDetailPeriod) changedInPeriod += changed;
        }
        ASSERT_GT(cells, 0u);
        // When each cell changes once, the changes of one period add up to the number of cells.
        EXPECT_EQ(changedInPeriod, cells) << w << "x" << h;
    }
}

// The capture runs on its own thread; the manual clock decides which frame is due.
class TestPatternCaptureTest : public ::testing::Test {
protected:
    struct Frame {
        // Empty when no number could be read from the picture.
        std::optional<uint32_t> counter;
        int64_t timestamp;
        bool repeated;
        bool matchesFullDrawing;
    };

    tz::CaptureTarget target(uint32_t w, uint32_t h, uint32_t fps) {
        tz::CaptureTarget t;
        t.kind = tz::CaptureKind::TestPattern;
        t.patternWidth = w;
        t.patternHeight = h;
        t.patternFps = fps;
        t.title = "padrão";
        return t;
    }
    tz::FrameCallback collector() {
        return [this](tz::CapturedImage& img, uint32_t cw, uint32_t ch, int64_t ts, bool rep) {
            // Runs on the capture's thread. The picture is checked here and only the findings are
            // kept, so no pointer to the pixels outlives the callback.
            auto n = tz::readTestPatternCounter(pixelsOf(img), strideOf(img), cw, ch);
            // Each picture drawn piece by piece must equal the same frame drawn in full.
            bool same = false;
            if (n) {
                Picture full = drawn(cw, ch, *n);
                // Compares the whole block in one go, which requires the captured picture to have
                // unpadded rows as well.
                same = std::memcmp(full.bgra.data(), pixelsOf(img), full.bgra.size()) == 0;
            }
            // Taken only after the slow drawing and comparing, so waitFor() is not held up
            // meanwhile.
            std::lock_guard lock(mutex);
            frames.push_back({n, ts, rep, same});
            // Zero asks for no deadline, so a repeat can come only from an explicit wake().
            return int64_t(0);
        };
    }
    bool waitFor(size_t n) {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (frames.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Moves the clock to frame `index`'s moment; the thread finds it due on its next look.
    void stepTo(int64_t index, uint32_t fps) { clock.setTicks(origin + index * clock.ticksPerSecond() / fps); }

    // A billion ticks per second, so timestamps are in nanoseconds; the clock starts at 5 s.
    tz::ManualClock clock{1'000'000'000, 5'000'000'000};
    // Read before the clock moves. As the clock stands still until after start(), this is also the
    // time of frame 0, and frame n is due n / fps seconds later.
    int64_t origin = clock.ticksNow();
    tz::VideoDevice device;
    tz::TestPatternCapture capture{device, clock};
    std::mutex mutex;
    std::vector<Frame> frames;
};

TEST_F(TestPatternCaptureTest, FramesCarryTheirNumberAndTimeAndSkipWhatWasMissed) {
    tz::test::LogCapture log;
    ASSERT_TRUE(capture.start(target(320, 240, 30), collector()));
    ASSERT_TRUE(waitFor(1)); // frame 0 is due at once
    stepTo(1, 30);
    ASSERT_TRUE(waitFor(2));
    stepTo(2, 30);
    ASSERT_TRUE(waitFor(3));
    // The thread looks only after three more frame times: frames 3 and 4 are skipped.
    stepTo(5, 30);
    ASSERT_TRUE(waitFor(4));
    // A wake between two frame times re-delivers the held frame.
    clock.advanceMs(10);
    capture.wake();
    ASSERT_TRUE(waitFor(5));
    capture.stop();

    std::lock_guard lock(mutex);
    // Frame numbers follow the clock and not the count of deliveries, hence the jump from 2 to 5;
    // the second 5 is the repeat.
    const uint32_t expected[] = {0, 1, 2, 5, 5};
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].counter, expected[i]) << i;
        EXPECT_TRUE(frames[i].matchesFullDrawing) << i;
        if (i < 4) {
            EXPECT_FALSE(frames[i].repeated);
            // Truncated exactly as in stepTo(): frame 1 is stamped origin + 33,333,333.
            EXPECT_EQ(frames[i].timestamp, origin + int64_t(expected[i]) * 1'000'000'000 / 30) << i;
        } else {
            EXPECT_TRUE(frames[i].repeated);
        }
        if (i > 0) {
            EXPECT_GE(frames[i].timestamp - frames[i - 1].timestamp, 1'000'000) << i;
        }
    }
    // A repeat carries the time of the wake, 10 ms after frame 5, and not that frame's own time.
    EXPECT_EQ(frames[4].timestamp, clock.ticksNow());
    EXPECT_TRUE(log.has("Padrão de teste: capturando \"padrão\" (320x240)"));
    // Skipped frames count as taken too: 0 to 5 make 6, of which 3 and 4 are dropped. The repeat
    // is counted apart.
    EXPECT_TRUE(log.has("Padrão de teste: 6 frames tirados do pool, 2 descartados por haver um mais novo, "
                        "1 repetidos com a fonte parada"));
}

TEST_F(TestPatternCaptureTest, RateZeroIsAStillSource) {
    ASSERT_TRUE(capture.start(target(640, 360, 0), collector()));
    ASSERT_TRUE(waitFor(1));
    // Half a second would hold 15 frames at 30 fps; at rate 0 none falls due, so the second
    // delivery is the held frame 0 again.
    clock.advanceMs(500);
    capture.wake();
    ASSERT_TRUE(waitFor(2));
    capture.stop();
    std::lock_guard lock(mutex);
    EXPECT_FALSE(frames[0].repeated);
    EXPECT_TRUE(frames[1].repeated);
    EXPECT_EQ(frames[1].counter, 0u);
}

TEST_F(TestPatternCaptureTest, BadFormatsAreRefused) {
    tz::test::LogCapture log;
    // Each call breaks one condition: a width too small, a rate too high, a width too large and,
    // last, a target of another kind with a valid format.
    EXPECT_FALSE(capture.start(target(32, 240, 30), collector()));
    EXPECT_FALSE(capture.start(target(320, 240, 1000), collector()));
    EXPECT_FALSE(capture.start(target(100000, 240, 30), collector()));
    tz::CaptureTarget window = target(320, 240, 30);
    window.kind = tz::CaptureKind::Window;
    EXPECT_FALSE(capture.start(window, collector()));
    EXPECT_TRUE(log.has("Padrão de teste: falha ao iniciar captura: formato inválido 32x240 a 30 fps"));
    // A refused start must not leave the capture looking like a source that was closed.
    EXPECT_FALSE(capture.isClosed());
    EXPECT_FALSE(capture.isMinimized());
}

// On the real clock the pattern keeps its rate by itself.
TEST(TestPatternRealClock, MakesFramesAtItsRateWithGrowingNumbers) {
    tz::VideoDevice device;
    tz::TestPatternCapture capture(device, tz::systemClock());
    std::mutex mutex;
    std::vector<std::pair<uint32_t, int64_t>> seen;
    // Relies on the order of the list, where the 640x360 pattern is last.
    tz::CaptureTarget t = tz::testPatternTargets().back(); // 640x360 at 30 fps
    ASSERT_TRUE(capture.start(t, [&](tz::CapturedImage& img, uint32_t cw, uint32_t ch, int64_t ts, bool) {
        auto n = tz::readTestPatternCounter(pixelsOf(img), strideOf(img), cw, ch);
        std::lock_guard lock(mutex);
        // An unreadable picture is recorded as ~0u, the largest value. It would pass the check for
        // growing numbers, so it is ruled out separately below.
        seen.emplace_back(n.value_or(~0u), ts);
        return int64_t(0);
    }));
    // Ten frames take about a third of a second; the limit of at least 3 s leaves room for a slow
    // machine.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(mutex);
            if (seen.size() >= 10) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    capture.stop();
    // From here `seen` is read without the lock, which relies on the callback no longer running
    // once stop() has returned.
    ASSERT_GE(seen.size(), 10u);
    for (size_t i = 1; i < seen.size(); ++i) {
        // Numbers must grow but need not be consecutive, since a busy machine may skip frames.
        EXPECT_GT(seen[i].first, seen[i - 1].first);
        EXPECT_NE(seen[i].first, ~0u);
        // Frame n is stamped n / 30 s after the start.
        auto origin = [](const std::pair<uint32_t, int64_t>& f) {
            return f.second - int64_t(f.first) * 1'000'000'000 / 30;
        };
        // Taking n / 30 s off each stamp must leave the same start time for all: stamps come from
        // the frame number, not from the moment the thread happened to wake.
        EXPECT_EQ(origin(seen[i]), origin(seen[0]));
    }
}

} // namespace
