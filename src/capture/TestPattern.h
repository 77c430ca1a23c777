#pragma once
// A synthetic moving picture that stands in for a window or monitor where there is
// none to capture (headless runs, tests, benchmarks, demos), available on every
// platform.
//
// The picture: a band at the top carries the frame number, then colour bars with a
// block moving across them, then a grey ramp. The band is two rows of 32 cells across
// the width (cells of width / 32 and rows of max(8, height / 24) pixels, the cells
// centred): the upper row holds the frame number, most significant bit first, white
// for 1 and black for 0; the lower row holds the same bits inverted, so that a reader
// can tell a pattern from any other picture. The cells are large enough to be read
// back after the picture has been scaled down to 320x240 and H.264-coded.
#include "base/Clock.h"
#include "capture/CaptureLoop.h"
#include "capture/PatternImage.h"
#include "video/ICapture.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tz {

struct TestPatternGeometry {
    uint32_t cellWidth = 0;
    uint32_t rowHeight = 0;
    uint32_t bandLeft = 0; // first cell's left edge
};
TestPatternGeometry testPatternGeometry(uint32_t width, uint32_t height);

// The smallest and largest pictures and the highest rate the pattern makes.
inline constexpr uint32_t kTestPatternMinWidth = 64;
inline constexpr uint32_t kTestPatternMinHeight = 48;
inline constexpr uint32_t kTestPatternMaxSide = 7680;
inline constexpr uint32_t kTestPatternMaxFps = 240;

// Draws frame `frame` in full into a BGRA picture of rows of `stride` bytes.
void drawTestPattern(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t frame);
// Turns a picture that holds frame `previous` into frame `frame`, redrawing only what
// differs between them (the moving block and the band).
void updateTestPattern(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t previous,
                       uint32_t frame);

// The changing detail of a pattern target with `patternDetail`: the grey ramp's rows are
// cells of 16x16 pixels of grey noise, and every cell takes new noise once every 16
// frames, each cell at its own phase, so a sixteenth of them changes from one frame to
// the next. `drawTestPatternDetail` draws it all for `frame`; the update redraws only
// the cells that differ between `previous` and `frame`.
inline constexpr uint32_t kTestPatternDetailCell = 16;
inline constexpr uint32_t kTestPatternDetailPeriod = 16;
void drawTestPatternDetail(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t frame);
void updateTestPatternDetail(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t previous,
                             uint32_t frame);

// Reads the frame number back from a BGRA picture (of any size: the band scales with
// the picture). Nothing when the band does not hold a number and its inverse.
std::optional<uint32_t> readTestPatternCounter(const uint8_t* bgra, int stride, uint32_t width, uint32_t height);

// The capture of a test pattern target (CaptureKind::TestPattern with its size and
// rate): frame n is due at start + n / fps and stamped with that time. A rate of 0
// makes one picture and then a still source. A frame the thread could not make in time
// is skipped (counted as dropped), so the number in the picture tells how many
// frames the source has made.
class TestPatternCapture final : public ICapture, private FrameSource {
public:
    // `device` is the pipeline's: on Windows the pictures go into a texture on it.
    TestPatternCapture(VideoDevice& device, IClock& clock);
    ~TestPatternCapture() override;

    bool start(const CaptureTarget& target, FrameCallback callback) override;
    void stop() override;
    void wake() override { loop_.wake(); }
    bool isMinimized() const override { return false; }
    bool isClosed() const override { return false; }

private:
    bool acquire(CapturedImage& image, uint32_t& contentWidth, uint32_t& contentHeight, int64_t& frameTime) override;
    int64_t nextFrameAt() const override;
    void drawFrame(uint32_t frame);

    IClock& clock_;
    std::unique_ptr<PatternImage> image_;
    CaptureLoop loop_;
    uint32_t width_ = 0, height_ = 0, fps_ = 0;
    bool detail_ = false;
    int64_t origin_ = 0;   // when frame 0 is due
    int64_t nextIndex_ = 0; // the next frame to make
    std::vector<uint8_t> pixels_;
    bool drawn_ = false;
    uint32_t drawnFrame_ = 0; // the frame the pixels hold
};

} // namespace tz
