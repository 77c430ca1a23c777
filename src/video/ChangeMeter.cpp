/*
 * Holds four sampled pixels a block from one call to the next, comparing and overwriting them in a
 * single pass, so each picture is measured against the one before.
 */
#include "video/ChangeMeter.h"

#include <cstring>

namespace tz {
namespace {

// The sampled points of a block, away from its edges (a picture that moved by a few
// pixels changes them too).
constexpr uint32_t kPoints[4][2] = {{4, 4}, {12, 4}, {4, 12}, {12, 12}};

} // namespace

std::optional<double> ChangeMeter::measure(const uint8_t* bgra, int stride, uint32_t width, uint32_t height) {
    // Whole blocks only: 1920x1080 gives 120 x 67, leaving the last 8 rows unsampled.
    const uint32_t columns = width / kBlock, rows = height / kBlock;
    if (!bgra || stride <= 0 || columns == 0 || rows == 0) {
        reset();
        return std::nullopt;
    }
    const size_t count = size_t(columns) * rows * 4;
    const bool comparable = width == width_ && height == height_ && samples_.size() == count;
    // The zeros are only placeholders: the loop below still runs to store this picture's samples,
    // and its count is dropped.
    if (!comparable) {
        samples_.assign(count, 0);
        width_ = width;
        height_ = height;
    }
    uint32_t changedBlocks = 0;
    uint32_t* previous = samples_.data();
    for (uint32_t by = 0; by < rows; ++by) {
        for (uint32_t bx = 0; bx < columns; ++bx, previous += 4) {
            bool changed = false;
            for (size_t p = 0; p < 4; ++p) {
                const uint8_t* at = bgra + size_t(by * kBlock + kPoints[p][1]) * size_t(stride) +
                                    size_t(bx * kBlock + kPoints[p][0]) * 4;
                uint32_t pixel;
                std::memcpy(&pixel, at, sizeof pixel);
                changed = changed || pixel != previous[p];
                // Stored even once the block counts as changed; stopping early would leave older
                // samples for the next comparison.
                previous[p] = pixel;
            }
            changedBlocks += changed ? 1 : 0;
        }
    }
    if (!comparable) return std::nullopt;
    return double(changedBlocks) / (double(columns) * rows);
}

void ChangeMeter::reset() {
    samples_.clear();
    // No measurable picture has width 0, so the next one cannot be comparable.
    width_ = height_ = 0;
}

} // namespace tz
