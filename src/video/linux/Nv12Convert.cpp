/*
 * Turns a BGRA picture into NV12 two rows at a time: each pair of source rows gives two luma rows
 * and one row of interleaved Cb and Cr at half resolution. Where the build has SSE2, bgraToNv12
 * does blocks of eight columns with vectors and leaves the rest of the row to rowPairPlain, which
 * bgraToNv12Plain uses throughout. Both paths share the integer weights and rounding terms
 * computed here, so a change to the formula in one has to be made in the other.
 */
#include "video/linux/Nv12Convert.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tz {

namespace {

// Y  = 16  + 219/255 * ( 0.2126 R + 0.7152 G + 0.0722 B)
// Cb = 128 + 224/255 * (B - Y') / 1.8556,  Cr = 128 + 224/255 * (R - Y') / 1.5748
// in 1/2^14 steps; the chroma rows sum to zero so that greys stay at 128.
constexpr int kShift = 14;
constexpr double kOne = 1 << kShift;
constexpr int round(double v) {
    return v < 0 ? -int(-v + 0.5) : int(v + 0.5);
}
// The luma weights come to 2991, 10064 and 1016, together 14071, so white gives (14071 * 255 +
// kYAdd) >> 14 = 235 and black gives 16. The weights here must fit a signed 16-bit lane, because
// the SSE2 path narrows them to short.
constexpr int kYR = round(0.2126 * 219 / 255 * kOne);
constexpr int kYG = round(0.7152 * 219 / 255 * kOne);
constexpr int kYB = round(0.0722 * 219 / 255 * kOne);
constexpr double kCb = 224.0 / 255 / 1.8556, kCr = 224.0 / 255 / 1.5748;
constexpr int kUR = round(-0.2126 * kCb * kOne);
constexpr int kUG = round(-0.7152 * kCb * kOne);
// Derived from the two rounded weights instead of being rounded itself: 1649 + 5547 = 7196. A grey
// block then cancels exactly and lands on 128.
constexpr int kUB = -(kUR + kUG);
constexpr int kVG = round(-0.7152 * kCr * kOne);
constexpr int kVB = round(-0.0722 * kCr * kOne);
constexpr int kVR = -(kVG + kVB);
constexpr int kYAdd = (16 << kShift) + (1 << (kShift - 1));
// Chroma works on sums of four pixels: two more bits.
constexpr int kCAdd = (128 << (kShift + 2)) + (1 << (kShift + 1));

inline uint8_t lumaOf(const uint8_t* p) {
    return uint8_t((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYAdd) >> kShift);
}

// Plain conversion of columns [from, width) of one pair of rows.
void rowPairPlain(const uint8_t* s0, const uint8_t* s1, uint32_t from, uint32_t width, uint8_t* y0,
                  uint8_t* y1, uint8_t* uv) {
    // Writes two columns per step, so from and width must be even. Column x is also the byte
    // offset of its Cb, because half as many samples take two bytes each: columns 6 and 7 share
    // uv[6] and uv[7].
    for (uint32_t x = from; x < width; x += 2) {
        y0[x] = lumaOf(s0 + 4 * x);
        y0[x + 1] = lumaOf(s0 + 4 * x + 4);
        y1[x] = lumaOf(s1 + 4 * x);
        y1[x + 1] = lumaOf(s1 + 4 * x + 4);
        const uint8_t* a = s0 + 4 * x;
        const uint8_t* b = s1 + 4 * x;
        const int sb = a[0] + a[4] + b[0] + b[4];
        const int sg = a[1] + a[5] + b[1] + b[5];
        const int sr = a[2] + a[6] + b[2] + b[6];
        // Each sum reaches at most 4 * 255 = 1020; with a largest weight of 7196 the result stays
        // within 16 to 240, so the narrowing cast loses nothing.
        uv[x] = uint8_t((kUB * sb + kUG * sg + kUR * sr + kCAdd) >> (kShift + 2));
        uv[x + 1] = uint8_t((kVB * sb + kVG * sg + kVR * sr + kCAdd) >> (kShift + 2));
    }
}

#if defined(__SSE2__)
// Sums of adjacent 32-bit lanes of a and b: {a0+a1, a2+a3, b0+b1, b2+b3}.
inline __m128i pairSums(__m128i a, __m128i b) {
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

// Luma of eight pixels (two vectors of four) as eight bytes in the low half.
inline __m128i luma8(__m128i p0, __m128i p1, __m128i coef, __m128i add) {
    // Widening to 16 bits lets madd form B*kYB + G*kYG and R*kYR + A*0 for each pixel; pairSums
    // then joins the two halves.
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_madd_epi16(_mm_unpacklo_epi8(p0, zero), coef);
    const __m128i b = _mm_madd_epi16(_mm_unpackhi_epi8(p0, zero), coef);
    const __m128i c = _mm_madd_epi16(_mm_unpacklo_epi8(p1, zero), coef);
    const __m128i d = _mm_madd_epi16(_mm_unpackhi_epi8(p1, zero), coef);
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(pairSums(a, b), add), kShift);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(pairSums(c, d), add), kShift);
    const __m128i words = _mm_packs_epi32(lo, hi);
    return _mm_packus_epi16(words, words);
}

// Per-channel sums of each horizontal pair of pixels of two rows (four pixels each):
// 16-bit {B, G, R, A} of pixels 0+1 (with the row below), then of 2+3.
inline __m128i blockSums(__m128i top, __m128i bottom) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
    const __m128i lo2 = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    const __m128i hi2 = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    return _mm_unpacklo_epi64(lo2, hi2);
}

void rowPairSse2(const uint8_t* s0, const uint8_t* s1, uint32_t width, uint8_t* y0, uint8_t* y1,
                 uint8_t* uv) {
    const __m128i yCoef = _mm_setr_epi16(short(kYB), short(kYG), short(kYR), 0, short(kYB),
                                         short(kYG), short(kYR), 0);
    const __m128i uCoef = _mm_setr_epi16(short(kUB), short(kUG), short(kUR), 0, short(kUB),
                                         short(kUG), short(kUR), 0);
    const __m128i vCoef = _mm_setr_epi16(short(kVB), short(kVG), short(kVR), 0, short(kVB),
                                         short(kVG), short(kVR), 0);
    const __m128i yAdd = _mm_set1_epi32(kYAdd);
    const __m128i cAdd = _mm_set1_epi32(kCAdd);
    uint32_t x = 0;
    // Runs while eight whole columns remain, so the loads and the 8-byte stores stay inside the
    // row. At width 854 it covers 848 columns and rowPairPlain does the last six.
    for (; x + 8 <= width; x += 8) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * x));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * x + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * x));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * x + 16));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), luma8(a0, a1, yCoef, yAdd));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), luma8(b0, b1, yCoef, yAdd));
        // Four chroma positions: block sums of pixels 0-1, 2-3, 4-5, 6-7.
        const __m128i s01 = blockSums(a0, b0), s23 = blockSums(a1, b1);
        const __m128i u = _mm_srai_epi32(
            _mm_add_epi32(pairSums(_mm_madd_epi16(s01, uCoef), _mm_madd_epi16(s23, uCoef)), cAdd),
            kShift + 2);
        const __m128i v = _mm_srai_epi32(
            _mm_add_epi32(pairSums(_mm_madd_epi16(s01, vCoef), _mm_madd_epi16(s23, vCoef)), cAdd),
            kShift + 2);
        // Interleaves to u0 v0 u1 v1 and u2 v2 u3 v3, the byte order NV12 needs.
        const __m128i words = _mm_packs_epi32(_mm_unpacklo_epi32(u, v), _mm_unpackhi_epi32(u, v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(words, words));
    }
    rowPairPlain(s0, s1, x, width, y0, y1, uv);
}
#endif

} // namespace

void bgraToNv12Plain(const uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint8_t* y,
                     int yStride, uint8_t* uv, int uvStride) {
    // The test skips an unpaired last row and makes a height of 0 do nothing. The casts keep the
    // row offsets signed, since r times an int stride would otherwise be computed unsigned.
    for (uint32_t r = 0; r + 1 < height; r += 2) {
        const uint8_t* s0 = bgra + ptrdiff_t(r) * stride;
        uint8_t* y0 = y + ptrdiff_t(r) * yStride;
        rowPairPlain(s0, s0 + stride, 0, width, y0, y0 + yStride, uv + ptrdiff_t(r / 2) * uvStride);
    }
}

void bgraToNv12(const uint8_t* bgra, int stride, uint32_t width, uint32_t height, uint8_t* y,
                int yStride, uint8_t* uv, int uvStride) {
#if defined(__SSE2__)
    for (uint32_t r = 0; r + 1 < height; r += 2) {
        const uint8_t* s0 = bgra + ptrdiff_t(r) * stride;
        uint8_t* y0 = y + ptrdiff_t(r) * yStride;
        rowPairSse2(s0, s0 + stride, width, y0, y0 + yStride, uv + ptrdiff_t(r / 2) * uvStride);
    }
#else
    bgraToNv12Plain(bgra, stride, width, height, y, yStride, uv, uvStride);
#endif
}

} // namespace tz
