/*
 * Each picture is measured for change against the one before, box-averaged into one shared buffer
 * if it must shrink a lot, and then written as NV12 into the next of three ring slots. The last
 * step is a plain colour conversion when the sizes already match, else a libswscale context kept
 * until a size changes. The caller gets a pointer into the ring, so its pixels last only until
 * that slot's turn comes again or the scaler is reset. Nothing is produced before a successful
 * configure(), and a nonzero target width marks that state.
 */
#include "video/linux/LinuxScaler.h"

#include "video/linux/Nv12Convert.h"

#include "base/Log.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace tz {

namespace {

constexpr int kAlign = 64; // row alignment that keeps libswscale on its SIMD paths
// Black in limited range: luma starts at 16 and chroma is neutral at 128, so clearing the planes
// to zero would not give black.
constexpr uint8_t kBlackY = 16;
constexpr uint8_t kBlackUV = 128;
// libswscale's vector code may write a few bytes past the end of each output row;
// rows get this much slack and the bar beside the picture is restored after it.
constexpr uint32_t kRowOverrun = 32;

// Rounds up to the next multiple of 64: 1952 becomes 1984, and 1984 stays as it is.
int alignUp(uint32_t v) {
    return int((v + kAlign - 1) / kAlign * kAlign);
}

} // namespace

LinuxScaler::LinuxScaler() = default;

// Buffers are plain pointers without destructors of their own, so this call is what frees them and
// the libswscale context.
LinuxScaler::~LinuxScaler() {
    reset();
}

// Makes the buffer hold at least `size` bytes. It never shrinks, and growing discards the old
// contents and invalidates pointers into them. On failure the buffer is left empty, with size 0,
// so a later call tries again.
bool LinuxScaler::ensure(Buffer& b, size_t size) {
    if (b.size >= size) return true;
    release(b);
    b.data = static_cast<uint8_t*>(av_malloc(size));
    if (!b.data) return false;
    b.size = size;
    return true;
}

// av_freep also nulls the pointer, so releasing an empty buffer or releasing twice does no harm.
void LinuxScaler::release(Buffer& b) {
    av_freep(&b.data);
    b.size = 0;
}

// Returns to the unconfigured state, in which process() gives null. All surfaces handed out before
// become invalid here.
void LinuxScaler::reset() {
    for (Output& o : outputs_) {
        release(o.buffer);
        // Must follow the release: overwriting the record first would lose the only pointer to its
        // memory.
        o = Output{};
    }
    release(levelBuffer_);
    levelStride_ = 0;
    levelSourceWidth_ = levelSourceHeight_ = level_ = 0;
    sws_freeContext(sws_);
    sws_ = nullptr;
    swsInWidth_ = swsInHeight_ = swsOutWidth_ = swsOutHeight_ = 0;
    directWidth_ = directHeight_ = 0;
    targetWidth_ = targetHeight_ = 0;
    meter_.reset();
    changed_.reset();
    ringIndex_ = 0;
}

// On any failure the scaler ends up reset rather than half built, and the previous configuration
// is gone too.
bool LinuxScaler::configure(VideoDevice&, uint32_t width, uint32_t height) {
    reset();
    // NV12 subsamples chroma by two both ways: the encoders need even sizes.
    if (width == 0 || height == 0 || width % 2 || height % 2 || width > 16384 || height > 16384) {
        logFormat("Scaler: falha ao criar textura NV12 {}x{}", width, height);
        return false;
    }
    // The slack is added before rounding, so even a full-width picture has 32 spare bytes after
    // each row: width 1920 gives 1952, rounded to 1984. Without it an overrun would spill into the
    // start of the next row.
    const int stride = alignUp(width + kRowOverrun);
    // Both planes share one block, UV straight after Y with the same stride and half the rows. For
    // 1920x1080 that is 1984 x 1080 + 1984 x 540 = 3214080 bytes.
    const size_t ySize = size_t(stride) * height;
    const size_t total = ySize + size_t(stride) * (height / 2);
    for (Output& o : outputs_) {
        if (!ensure(o.buffer, total)) {
            logFormat("Scaler: falha ao criar textura NV12 {}x{}", width, height);
            reset();
            return false;
        }
        o.picture = MemoryNv12{o.buffer.data, o.buffer.data + ySize, stride, stride};
        // The surface's handle is the address of this slot's `picture`, so the slot must stay
        // where it is while the surface is in use.
        o.surface = memorySurface(o.picture, width, height);
        // The memory is uninitialised, so the bars have to be painted before the slot's first
        // picture.
        o.paintedValid = false;
    }
    targetWidth_ = width;
    targetHeight_ = height;
    return true;
}

// Blackens everything outside out.painted, which the caller sets first; right and bottom are
// exclusive. The picture area is left alone because the conversion overwrites it.
void LinuxScaler::paintBars(Output& out) {
    const MemoryNv12& s = out.picture;
    const uint32_t width = out.surface.width, height = out.surface.height;
    const ScaleRect& r = out.painted;
    // Rows above and below the picture in full, then the columns beside it.
    auto fillRows = [](uint8_t* plane, int stride, uint32_t from, uint32_t to, uint32_t width,
                       uint8_t value) {
        for (uint32_t y = from; y < to; ++y) std::memset(plane + size_t(y) * stride, value, width);
    };
    auto fillSides = [](uint8_t* plane, int stride, uint32_t from, uint32_t to, uint32_t left,
                        uint32_t right, uint32_t width, uint8_t value) {
        for (uint32_t y = from; y < to; ++y) {
            uint8_t* row = plane + size_t(y) * stride;
            std::memset(row, value, left);
            std::memset(row + right, value, width - right);
        }
    };
    fillRows(s.y, s.yStride, 0, r.top, width, kBlackY);
    fillRows(s.y, s.yStride, r.bottom, height, width, kBlackY);
    fillSides(s.y, s.yStride, r.top, r.bottom, r.left, r.right, width, kBlackY);
    // Chroma has half the rows but the same bytes per row, since one UV pair covers two pixels.
    // Vertical edges are therefore halved and horizontal ones are not: a picture starting at pixel
    // 240 starts at byte 240 here too. This relies on the rectangle's edges being even.
    fillRows(s.uv, s.uvStride, 0, r.top / 2, width, kBlackUV);
    fillRows(s.uv, s.uvStride, r.bottom / 2, height / 2, width, kBlackUV);
    fillSides(s.uv, s.uvStride, r.top / 2, r.bottom / 2, r.left, r.right, width, kBlackUV);
}

// Average of each 2^level x 2^level block, per channel, rounded: the same picture a
// box-filtered mip level holds. Sums fit 16 bits up to level 4 (256 x 255).
void LinuxScaler::boxReduce(const MemoryBgra& src, uint32_t sw, uint32_t sh, uint32_t level) {
    const ScaleSize out = prefilteredSize(sw, sh, level);
    // At level 2 a block is 4x4, so shift is 4 and half is 8: a sum of 40 gives (40 + 8) >> 4 = 3,
    // which is 2.5 rounded up. Every block is read in full, so out.width x n and out.height x n
    // must not exceed the source.
    const uint32_t n = 1u << level;
    const uint32_t shift = 2 * level;
    const uint32_t half = (1u << shift) / 2;
    uint8_t* dstBase = levelBuffer_.data;
    if (level == 1) {
        // Four pixels at a time as 32-bit words: the low two bits and the high six bits
        // of each channel are summed apart, which gives the exactly rounded mean of the
        // 2x2 block per channel without unpacking the bytes.
        for (uint32_t y = 0; y < out.height; ++y) {
            const uint8_t* r0 = src.pixels + size_t(2 * y) * src.stride;
            const uint8_t* r1 = r0 + src.stride;
            uint8_t* d = dstBase + size_t(y) * levelStride_;
            for (uint32_t x = 0; x < out.width; ++x) {
                uint32_t a, b, c, e;
                std::memcpy(&a, r0 + 8 * x, 4);
                std::memcpy(&b, r0 + 8 * x + 4, 4);
                std::memcpy(&c, r1 + 8 * x, 4);
                std::memcpy(&e, r1 + 8 * x + 4, 4);
                // No channel can carry into its neighbour: the low parts reach at most 4 x 3 + 2 =
                // 14 and the high parts 4 x 63 = 252. The added 2 rounds the division by four.
                const uint32_t lo = (a & 0x03030303u) + (b & 0x03030303u) + (c & 0x03030303u) +
                                    (e & 0x03030303u) + 0x02020202u;
                const uint32_t hi = ((a >> 2) & 0x3F3F3F3Fu) + ((b >> 2) & 0x3F3F3F3Fu) +
                                    ((c >> 2) & 0x3F3F3F3Fu) + ((e >> 2) & 0x3F3F3F3Fu);
                // The mask drops the bits shifted in from the channel above. For 255, 255, 255,
                // 254 the parts are 252 and 13 >> 2 = 3, giving 255.
                const uint32_t mean = hi + ((lo >> 2) & 0x07070707u);
                std::memcpy(d + 4 * x, &mean, 4);
            }
        }
        return;
    }
    // Accumulator for one output row lives after the pixels in the same buffer.
    uint16_t* acc = reinterpret_cast<uint16_t*>(dstBase + size_t(levelStride_) * out.height);
    for (uint32_t y = 0; y < out.height; ++y) {
        // The sums start from zero for each output row; the same space still holds the previous
        // row's.
        std::memset(acc, 0, size_t(out.width) * 4 * sizeof(uint16_t));
        for (uint32_t j = 0; j < n; ++j) {
            // Source rows are read one after another and added up side by side: at level 2, output
            // row 3 sums source rows 12 to 15.
            const uint8_t* row = src.pixels + size_t(y * n + j) * src.stride;
            for (uint32_t x = 0; x < out.width; ++x) {
                const uint8_t* p = row + size_t(x) * n * 4;
                uint16_t* a = acc + size_t(x) * 4;
                for (uint32_t i = 0; i < n; ++i, p += 4) {
                    a[0] += p[0];
                    a[1] += p[1];
                    a[2] += p[2];
                    a[3] += p[3];
                }
            }
        }
        uint8_t* d = dstBase + size_t(y) * levelStride_;
        for (uint32_t x = 0; x < out.width * 4; ++x) d[x] = uint8_t((acc[x] + half) >> shift);
    }
}

// Returns null when the input is unusable or a step fails; the scaler stays configured, and the
// next picture may succeed.
VideoSurface* LinuxScaler::process(const CapturedImage& source, uint32_t contentWidth,
                                   uint32_t contentHeight) {
    const MemoryBgra* picture = memoryBgraOf(source);
    if (targetWidth_ == 0 || !picture || !picture->pixels) return nullptr;
    // Only the content at the buffer's top left is used: a 1920x1088 buffer with 1080 rows of
    // content is read as 1920x1080.
    uint32_t sw = std::min(source.width, contentWidth);
    uint32_t sh = std::min(source.height, contentHeight);
    if (sw == 0 || sh == 0) return nullptr;
    // Bottom-up pictures (negative stride) and rows too short for the stated width are refused;
    // the 64-bit product cannot wrap.
    if (picture->stride < 0 || uint64_t(picture->stride) < uint64_t(source.width) * 4) return nullptr;
    // Measured on the captured pixels, before any reduction, so the share is updated even if a
    // later step fails.
    changed_ = meter_.measure(picture->pixels, picture->stride, sw, sh);

    const ScaleSize fit = fitSize(sw, sh, targetWidth_, targetHeight_);
    const uint32_t level = prefilterLevel(sw, sh, fit.width, fit.height);

    // Copies only the pointer and stride; the pre-filter redirects them to its own buffer.
    MemoryBgra input = *picture;
    if (level > 0) {
        const ScaleSize reduced = prefilteredSize(sw, sh, level);
        if (levelSourceWidth_ != sw || levelSourceHeight_ != sh || level_ != level) {
            levelStride_ = alignUp(reduced.width * 4);
            const size_t pixels = size_t(levelStride_) * reduced.height;
            // One row of four 16-bit sums per output pixel: 1920x1080 needs 7680 x 1080 bytes of
            // pixels plus 15360 for the sums.
            const size_t accumulator = size_t(reduced.width) * 4 * sizeof(uint16_t);
            if (!ensure(levelBuffer_, pixels + accumulator)) {
                logFormat("Scaler: falha ao criar o pré-filtro {}x{} (nível {})", sw, sh, level);
                // ensure() has already freed the old buffer, so the old sizes must go too;
                // otherwise a picture of the former size would skip the allocation and be written
                // through a null pointer.
                levelSourceWidth_ = levelSourceHeight_ = level_ = 0;
                return nullptr;
            }
            levelSourceWidth_ = sw;
            levelSourceHeight_ = sh;
            level_ = level;
            logFormat("Scaler: pré-filtro por área {}x{} -> {}x{} (nível {}) antes do swscale -> {}x{}",
                      sw, sh, reduced.width, reduced.height, level, targetWidth_, targetHeight_);
        }
        boxReduce(*picture, sw, sh, level);
        input = MemoryBgra{levelBuffer_.data, levelStride_};
        // From here on the reduced picture is the input, for the rectangle as well as for the
        // choice of converter.
        sw = reduced.width;
        sh = reduced.height;
    }

    const ScaleRect dest = letterboxRect(sw, sh, targetWidth_, targetHeight_);
    const uint32_t dw = dest.width(), dh = dest.height();
    // A picture already at its destination size needs only the colour conversion,
    // which our own converter does several times faster than libswscale.
    const bool direct = sw == dw && sh == dh;
    if (direct) {
        if (directWidth_ != sw || directHeight_ != sh) {
            directWidth_ = sw;
            directHeight_ = sh;
            logFormat("Scaler: conversão direta BGRA -> NV12 {}x{} em {}x{}", sw, sh, targetWidth_,
                      targetHeight_);
        }
    } else if (!sws_ || swsInWidth_ != sw || swsInHeight_ != sh || swsOutWidth_ != dw || swsOutHeight_ != dh) {
        sws_freeContext(sws_);
        // Cleared before the attempt, so that the sizes are only ever those of a working context.
        swsInWidth_ = swsInHeight_ = swsOutWidth_ = swsOutHeight_ = 0;
        // The pre-filter leaves at most a 2x reduction, where the fast bilinear filter
        // holds up and costs a third of the exact one.
        sws_ = sws_getContext(int(sw), int(sh), AV_PIX_FMT_BGRA, int(dw), int(dh), AV_PIX_FMT_NV12,
                              SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) {
            logFormat("Scaler: swscale não converte {}x{} -> {}x{}", sw, sh, dw, dh);
            return nullptr;
        }
        // Full-range RGB in, BT.709 studio range out.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Needed after every creation, because a new context assumes BT.601. The flags 1 and 0
        // select full range in and limited range out; 0, 1 << 16 and 1 << 16 leave brightness,
        // contrast and saturation unchanged.
        sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        swsInWidth_ = sw;
        swsInHeight_ = sh;
        swsOutWidth_ = dw;
        swsOutHeight_ = dh;
        logFormat("Scaler: swscale criado para entrada {}x{} -> {}x{} em {}x{}", sw, sh, dw, dh,
                  targetWidth_, targetHeight_);
    }

    // Taken only after the checks and set-up above, so a picture refused there uses up no slot.
    Output& out = outputs_[ringIndex_];
    ringIndex_ = (ringIndex_ + 1) % 3;
    // Each slot remembers its own rectangle, so after a change of shape each of the three is
    // repainted once, when its turn comes.
    if (!out.paintedValid || !(out.painted == dest)) {
        out.painted = dest;
        out.paintedValid = true;
        paintBars(out);
    }
    const MemoryNv12& s = out.picture;
    if (direct) {
        bgraToNv12(input.pixels, input.stride, sw, sh, s.y + size_t(dest.top) * s.yStride + dest.left,
                   s.yStride, s.uv + size_t(dest.top / 2) * s.uvStride + dest.left, s.uvStride);
        return &out.surface;
    }
    const uint8_t* srcPlanes[4] = {input.pixels, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {input.stride, 0, 0, 0};
    // Skips the top and left bars. The UV row is halved but the byte offset is not, as in
    // paintBars().
    uint8_t* dstPlanes[4] = {s.y + size_t(dest.top) * s.yStride + dest.left,
                             s.uv + size_t(dest.top / 2) * s.uvStride + dest.left, nullptr, nullptr};
    const int dstStrides[4] = {s.yStride, s.uvStride, 0, 0};
    if (sws_scale(sws_, srcPlanes, srcStrides, 0, int(sh), dstPlanes, dstStrides) <= 0) {
        // A failed conversion may have written over the bars, so they are painted afresh at this
        // slot's next turn.
        out.paintedValid = false;
        return nullptr;
    }
    if (dest.right < targetWidth_) {
        // Repairs no more than the bar's own width: with the picture ending at 1912 of 1920, 8
        // bytes. A picture reaching the right edge overruns into the row padding instead and needs
        // no repair.
        const uint32_t n = std::min(kRowOverrun, targetWidth_ - dest.right);
        for (uint32_t y = dest.top; y < dest.bottom; ++y)
            std::memset(s.y + size_t(y) * s.yStride + dest.right, kBlackY, n);
        for (uint32_t y = dest.top / 2; y < dest.bottom / 2; ++y)
            std::memset(s.uv + size_t(y) * s.uvStride + dest.right, kBlackUV, n);
    }
    return &out.surface;
}

} // namespace tz
