/*
 * Draws a synthetic moving picture in memory and serves it as a capture source at a fixed rate.
 * From top to bottom it holds a frame-counter band, colour bars with a moving block, and a grey
 * ramp that optional noise replaces. start() checks the format and starts the loop, whose thread
 * calls nextFrameAt() and acquire(); acquire() picks the newest due frame, has it drawn and
 * publishes it. The first frame is drawn whole and later ones change only what moved, so pixels_
 * must still hold the frame numbered drawnFrame_.
 */
#include "capture/TestPattern.h"

#include "base/Log.h"

#include <algorithm>
#include <cstring>

namespace tz {
namespace {

// One cell per bit of the 32-bit frame number.
constexpr int kBits = 32;
const char* const kPrefix = "Padrão de teste:";

// Laid over the raw rows by casts, so the order and size of the four bytes must match the BGRA
// pixel in memory.
struct Bgra {
    uint8_t b, g, r, a;
};

// White, yellow, cyan, green, magenta, red, blue.
constexpr Bgra kBars[7] = {{255, 255, 255, 255}, {0, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 0, 255},
                           {255, 0, 255, 255},   {0, 0, 255, 255},   {255, 0, 0, 255}};

struct Layout {
    TestPatternGeometry g;
    uint32_t bandEnd;  // first row below the counter band
    uint32_t barsEnd;  // first row of the grey ramp
    uint32_t block;    // side of the moving block
    uint32_t blockY;
};

// For 1920x1080 the rows are 45 high, so the band ends at 90, the bars at 90 + 990 * 3 / 4 = 832,
// and the block is 742 / 3 = 247 wide, starting at row 337. The block is cut to the bar region and
// the width, so it never touches the band or the ramp.
Layout layoutFor(uint32_t w, uint32_t h) {
    Layout l;
    l.g = testPatternGeometry(w, h);
    l.bandEnd = std::min(h, 2 * l.g.rowHeight);
    l.barsEnd = l.bandEnd + (h - l.bandEnd) * 3 / 4;
    l.block = std::max<uint32_t>(8, (l.barsEnd - l.bandEnd) / 3);
    l.block = std::min({l.block, w, l.barsEnd - l.bandEnd});
    l.blockY = l.bandEnd + (l.barsEnd - l.bandEnd - l.block) / 2;
    return l;
}

// The still part of the picture, one run of a row.
void drawBackground(uint8_t* row, uint32_t y, uint32_t x0, uint32_t x1, uint32_t w, const Layout& l) {
    auto* px = reinterpret_cast<Bgra*>(row);
    if (y < l.bandEnd) {
        for (uint32_t x = x0; x < x1; ++x) px[x] = {128, 128, 128, 255}; // margins beside the cells
    } else if (y < l.barsEnd) {
        // At width 1920, column 274 gives 1918 / 1920 = 0, white, and column 275 gives 1925 / 1920
        // = 1, yellow.
        for (uint32_t x = x0; x < x1; ++x) px[x] = kBars[uint64_t(x) * 7 / w];
    } else {
        for (uint32_t x = x0; x < x1; ++x) {
            const auto v = uint8_t(w > 1 ? uint64_t(x) * 255 / (w - 1) : 0);
            px[x] = {v, v, v, 255};
        }
    }
}

// The block bounces: its position runs up to travel and back down over 2 * travel pixels. At
// 1920x1080 travel is 1673 and speed 16, so frame 100 is at 1600 and frame 110, at 1760 along the
// path, is at 3346 - 1760 = 1586. The result never exceeds travel, so the block stays inside the
// row.
uint32_t blockXFor(uint32_t frame, uint32_t w, const Layout& l) {
    const uint32_t travel = w - l.block;
    if (travel == 0) return 0;
    const uint64_t speed = std::max<uint32_t>(1, w / 120);
    const uint64_t p = (uint64_t(frame) * speed) % (2 * uint64_t(travel));
    return uint32_t(p < travel ? p : 2 * travel - p);
}

void drawBlock(uint8_t* bgra, int stride, uint32_t bx, const Layout& l) {
    const uint32_t inner = l.block / 4;
    for (uint32_t y = 0; y < l.block; ++y) {
        auto* px = reinterpret_cast<Bgra*>(bgra + size_t(l.blockY + y) * size_t(stride)) + bx;
        const bool innerRow = y >= inner && y < l.block - inner;
        for (uint32_t x = 0; x < l.block; ++x) {
            const bool white = innerRow && x >= inner && x < l.block - inner;
            px[x] = white ? Bgra{255, 255, 255, 255} : Bgra{0, 0, 0, 255};
        }
    }
}

// The upper row shows the number with its highest bit at the left, white for 1; the lower row
// shows the inverted bits, which lets the reader detect damage.
void drawBand(uint8_t* bgra, int stride, uint32_t frame, const Layout& l) {
    for (int row = 0; row < 2; ++row) {
        const uint32_t bits = row == 0 ? frame : ~frame;
        for (uint32_t y = row * l.g.rowHeight; y < (row + 1) * l.g.rowHeight && y < l.bandEnd; ++y) {
            auto* px = reinterpret_cast<Bgra*>(bgra + size_t(y) * size_t(stride)) + l.g.bandLeft;
            for (int i = 0; i < kBits; ++i) {
                const bool one = (bits >> (kBits - 1 - i)) & 1u;
                const Bgra c = one ? Bgra{255, 255, 255, 255} : Bgra{0, 0, 0, 255};
                for (uint32_t x = 0; x < l.g.cellWidth; ++x) px[uint32_t(i) * l.g.cellWidth + x] = c;
            }
        }
    }
}

// a * b / c rounded down, for a >= 0 and b, c > 0, without the a * b overflow: with
// a = q c + r, a b / c = q b + r b / c, and r b stays small (r < c).
int64_t mulDiv(int64_t a, int64_t b, int64_t c) {
    return a / c * b + a % c * b / c;
}

// Scrambles the bits; each step can be undone modulo 2^32, so different inputs give different
// outputs. The noise is therefore repeatable from cell, time and pixel position without stored
// state.
uint32_t mix(uint32_t h) {
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// A cell's noise changes when (frame + phase) crosses a multiple of the period.
uint32_t cellPhase(uint32_t cx, uint32_t cy) {
    // Depends on the cell alone, so it is the same for full drawing and updates; the differing
    // phases spread the changes over several frames.
    return mix(cx * 0x9E3779B1u ^ cy * 0x85EBCA77u ^ 0x5BD1E995u) % kTestPatternDetailPeriod;
}

void drawDetailCell(uint8_t* bgra, int stride, uint32_t width, uint32_t height, const Layout& l, uint32_t cx,
                    uint32_t cy, uint32_t frame) {
    // The epoch stays the same between two changes, so drawing the cell again within it would give
    // the same pixels. That is why updates may skip it.
    const uint32_t epoch = (frame + cellPhase(cx, cy)) / kTestPatternDetailPeriod;
    const uint32_t seed = mix(cx * 0x9E3779B1u ^ cy * 0x85EBCA77u ^ epoch * 0xC2B2AE3Du);
    const uint32_t x0 = cx * kTestPatternDetailCell, y0 = l.barsEnd + cy * kTestPatternDetailCell;
    const uint32_t x1 = std::min(width, x0 + kTestPatternDetailCell);
    const uint32_t y1 = std::min(height, y0 + kTestPatternDetailCell);
    for (uint32_t y = y0; y < y1; ++y) {
        auto* px = reinterpret_cast<Bgra*>(bgra + size_t(y) * size_t(stride));
        for (uint32_t x = x0; x < x1; ++x) {
            const auto v = uint8_t(mix(seed ^ (x * 0x27D4EB2Fu) ^ (y * 0x165667B1u)));
            px[x] = {v, v, v, 255};
        }
    }
}

} // namespace

// Covers the whole ramp region, so it must come after drawTestPattern(), which would paint the
// ramp over the noise. The cell counts round up, and the cells at the right and bottom edges are
// cut to the picture.
void drawTestPatternDetail(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t frame) {
    if (width < kTestPatternMinWidth || height < kTestPatternMinHeight) return;
    const Layout l = layoutFor(width, height);
    const uint32_t cols = (width + kTestPatternDetailCell - 1) / kTestPatternDetailCell;
    const uint32_t rows = (height - l.barsEnd + kTestPatternDetailCell - 1) / kTestPatternDetailCell;
    for (uint32_t cy = 0; cy < rows; ++cy)
        for (uint32_t cx = 0; cx < cols; ++cx) drawDetailCell(bgra, stride, width, height, l, cx, cy, frame);
}

void updateTestPatternDetail(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t previous,
                             uint32_t frame) {
    if (width < kTestPatternMinWidth || height < kTestPatternMinHeight) return;
    const Layout l = layoutFor(width, height);
    const uint32_t cols = (width + kTestPatternDetailCell - 1) / kTestPatternDetailCell;
    const uint32_t rows = (height - l.barsEnd + kTestPatternDetailCell - 1) / kTestPatternDetailCell;
    for (uint32_t cy = 0; cy < rows; ++cy) {
        for (uint32_t cx = 0; cx < cols; ++cx) {
            const uint32_t phase = cellPhase(cx, cy);
            // Compares epochs rather than counting frames, so it also holds when frames between
            // the two were skipped: the cell goes straight to its latest noise.
            if ((previous + phase) / kTestPatternDetailPeriod != (frame + phase) / kTestPatternDetailPeriod)
                drawDetailCell(bgra, stride, width, height, l, cx, cy, frame);
        }
    }
}

// Shared by drawing and reading, so both find the cells in the same place. A width of 1000 gives
// cells of 31 pixels and a left margin of (1000 - 992) / 2 = 4.
TestPatternGeometry testPatternGeometry(uint32_t width, uint32_t height) {
    TestPatternGeometry g;
    g.cellWidth = width / kBits;
    g.rowHeight = std::max<uint32_t>(8, height / 24);
    g.bandLeft = (width - g.cellWidth * kBits) / 2;
    return g;
}

void drawTestPattern(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t frame) {
    if (width < kTestPatternMinWidth || height < kTestPatternMinHeight) return;
    const Layout l = layoutFor(width, height);
    // Every row of a region is alike: draw its first row, copy it to the others.
    const uint32_t starts[3] = {0, l.bandEnd, l.barsEnd}, ends[3] = {l.bandEnd, l.barsEnd, height};
    for (int r = 0; r < 3; ++r) {
        if (starts[r] >= ends[r]) continue;
        uint8_t* first = bgra + size_t(starts[r]) * size_t(stride);
        drawBackground(first, starts[r], 0, width, width, l);
        for (uint32_t y = starts[r] + 1; y < ends[r]; ++y)
            std::memcpy(bgra + size_t(y) * size_t(stride), first, size_t(width) * 4);
    }
    drawBlock(bgra, stride, blockXFor(frame, width, l), l);
    drawBand(bgra, stride, frame, l);
}

// The buffer must hold the frame numbered previous, or the old block is not erased. From frame 100
// to 101 at 1920x1080 the block moves from column 1600 to 1616, and the bars return in the 16
// columns it left. Nothing from the ramp down is touched, so the noise there survives.
void updateTestPattern(uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint32_t previous,
                       uint32_t frame) {
    if (width < kTestPatternMinWidth || height < kTestPatternMinHeight) return;
    const Layout l = layoutFor(width, height);
    // Put the background back where the block was, then draw block and band anew.
    const uint32_t oldX = blockXFor(previous, width, l);
    for (uint32_t y = l.blockY; y < l.blockY + l.block; ++y)
        drawBackground(bgra + size_t(y) * size_t(stride), y, oldX, oldX + l.block, width, l);
    drawBlock(bgra, stride, blockXFor(frame, width, l), l);
    drawBand(bgra, stride, frame, l);
}

std::optional<uint32_t> readTestPatternCounter(const uint8_t* bgra, int stride, uint32_t width, uint32_t height) {
    if (!bgra || width < kTestPatternMinWidth || height < kTestPatternMinHeight) return std::nullopt;
    const TestPatternGeometry g = testPatternGeometry(width, height);
    // Guards the sampling of the lower row: at height 15 the rows are still 8 high and would need
    // 16.
    if (2 * g.rowHeight > height) return std::nullopt;
    // The middle half of each cell, away from edges that scaling and coding blur.
    const uint32_t hx = g.cellWidth / 4, hy = g.rowHeight / 4;
    uint32_t rows[2] = {0, 0};
    for (int row = 0; row < 2; ++row) {
        const uint32_t cy = uint32_t(row) * g.rowHeight + g.rowHeight / 2;
        for (int i = 0; i < kBits; ++i) {
            const uint32_t cx = g.bandLeft + uint32_t(i) * g.cellWidth + g.cellWidth / 2;
            uint64_t sum = 0, n = 0;
            for (uint32_t y = cy - hy; y <= cy + hy; ++y) {
                const uint8_t* p = bgra + size_t(y) * size_t(stride) + size_t(cx - hx) * 4;
                for (uint32_t x = 0; x <= 2 * hx; ++x, p += 4) {
                    sum += p[0] + p[1] + p[2];
                    n += 3;
                }
            }
            const uint64_t level = sum / n;
            if (level > 80 && level < 176) return std::nullopt; // neither black nor white
            rows[row] = (rows[row] << 1) | (level >= 176 ? 1u : 0u);
        }
    }
    // The rows must be exact opposites; an all-black picture reads 0 in both and is rejected
    // instead of passing for frame 0.
    if (rows[1] != ~rows[0]) return std::nullopt;
    return rows[0];
}

TestPatternCapture::TestPatternCapture(VideoDevice& device, IClock& clock)
    : clock_(clock), image_(createPatternImage(device)), loop_(clock, kPrefix) {}

TestPatternCapture::~TestPatternCapture() { stop(); }

// Stops first because the running thread reads the fields and pixels replaced below. A rate of 0
// is accepted and means one still picture. On failure the loop is not started.
bool TestPatternCapture::start(const CaptureTarget& target, FrameCallback callback) {
    stop();
    const uint32_t w = target.patternWidth, h = target.patternHeight, fps = target.patternFps;
    if (target.kind != CaptureKind::TestPattern || w < kTestPatternMinWidth || h < kTestPatternMinHeight ||
        w > kTestPatternMaxSide || h > kTestPatternMaxSide || fps > kTestPatternMaxFps) {
        logFormat("{} falha ao iniciar captura: formato inválido {}x{} a {} fps", kPrefix, w, h, fps);
        return false;
    }
    width_ = w;
    height_ = h;
    fps_ = fps;
    detail_ = target.patternDetail;
    try {
        pixels_.assign(size_t(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
        logFormat("{} falha ao iniciar captura: sem memória para {}x{}", kPrefix, w, h);
        return false;
    }
    if (!image_->prepare(w, h)) {
        logFormat("{} falha ao iniciar captura: não foi possível criar a imagem {}x{}", kPrefix, w, h);
        return false;
    }
    drawn_ = false;
    nextIndex_ = 0;
    // Frame 0 is due at this moment. It is set, like the fields above, before the loop starts,
    // because the thread reads them at once.
    origin_ = clock_.ticksNow();
    loop_.start(*this, std::move(callback));
    logFormat("{} capturando \"{}\" ({}x{})", kPrefix, target.title, w, h);
    return true;
}

// The loop ends first, since its thread publishes through image_ until then.
void TestPatternCapture::stop() {
    loop_.stop();
    image_->release();
}

// The loop takes 0 as no next frame, so a real moment is raised to at least 1. At rate 0 only
// frame 0 has a moment.
int64_t TestPatternCapture::nextFrameAt() const {
    if (fps_ == 0) return nextIndex_ == 0 ? std::max<int64_t>(1, origin_) : 0;
    return std::max<int64_t>(1, origin_ + mulDiv(nextIndex_, clock_.ticksPerSecond(), fps_));
}

bool TestPatternCapture::acquire(CapturedImage& image, uint32_t& contentWidth, uint32_t& contentHeight,
                                 int64_t& frameTime) {
    const int64_t freq = clock_.ticksPerSecond();
    int64_t newest;
    if (fps_ == 0) {
        if (nextIndex_ != 0) return false;
        newest = 0;
    } else {
        const int64_t elapsed = clock_.ticksNow() - origin_;
        if (elapsed < 0) return false;
        newest = mulDiv(elapsed, fps_, freq);
        // Frame moments are rounded down to whole ticks, so the next one may already be due.
        if (mulDiv(newest + 1, freq, fps_) <= elapsed) ++newest;
        if (newest < nextIndex_) return false;
    }
    // Frames whose moment passed while the thread was busy are never drawn.
    loop_.countTaken(uint64_t(newest - nextIndex_ + 1));
    // With nextIndex_ 5 and newest 7, three frames count as taken and two, 5 and 6, as dropped.
    loop_.countDropped(uint64_t(newest - nextIndex_));
    drawFrame(uint32_t(newest));
    frameTime = origin_ + (fps_ == 0 ? 0 : mulDiv(newest, freq, fps_));
    // Moved on before publishing, so a failed publish uses up the frame and the loop waits for the
    // next one instead of retrying at once.
    nextIndex_ = newest + 1;
    if (!image_->publish(pixels_.data(), int(width_ * 4), image)) return false;
    contentWidth = width_;
    contentHeight = height_;
    return true;
}

// The detail follows the base picture in both branches, and the same previous frame goes to both
// updates, so drawnFrame_ changes only after them.
void TestPatternCapture::drawFrame(uint32_t frame) {
    const int stride = int(width_ * 4);
    if (!drawn_) {
        drawTestPattern(pixels_.data(), stride, width_, height_, frame);
        if (detail_) drawTestPatternDetail(pixels_.data(), stride, width_, height_, frame);
    } else {
        updateTestPattern(pixels_.data(), stride, width_, height_, drawnFrame_, frame);
        if (detail_) updateTestPatternDetail(pixels_.data(), stride, width_, height_, drawnFrame_, frame);
    }
    drawn_ = true;
    drawnFrame_ = frame;
}

} // namespace tz
