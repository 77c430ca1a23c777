#include "video/linux/LinuxScaler.h"
#include "video/linux/MemoryVideo.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

using namespace tz;

namespace {

struct Bgra {
    uint8_t b, g, r, a = 255;
};

// A BGRA picture in memory, with some padding at the end of each row like a capture.
struct Picture {
    uint32_t width, height;
    int stride;
    std::vector<uint8_t> bytes;

    Picture(uint32_t w, uint32_t h, std::function<Bgra(uint32_t, uint32_t)> colour)
        : width(w), height(h), stride(int(w * 4 + 32)), bytes(size_t(stride) * h, 0xEE) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const Bgra c = colour(x, y);
                uint8_t* p = &bytes[size_t(y) * stride + x * 4];
                p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
            }
    }
    static Picture solid(uint32_t w, uint32_t h, Bgra c) {
        return Picture(w, h, [c](uint32_t, uint32_t) { return c; });
    }
    mutable MemoryBgra memory;
    CapturedImage image() const {
        memory = MemoryBgra{bytes.data(), stride};
        return memoryImage(memory, width, height);
    }
};

uint8_t yAt(const VideoSurface& s, uint32_t x, uint32_t y) {
    const MemoryNv12& m = *memoryNv12Of(s);
    return m.y[size_t(y) * m.yStride + x];
}
uint8_t uAt(const VideoSurface& s, uint32_t x, uint32_t y) {
    const MemoryNv12& m = *memoryNv12Of(s);
    return m.uv[size_t(y / 2) * m.uvStride + (x & ~1u)];
}
uint8_t vAt(const VideoSurface& s, uint32_t x, uint32_t y) {
    const MemoryNv12& m = *memoryNv12Of(s);
    return m.uv[size_t(y / 2) * m.uvStride + (x & ~1u) + 1];
}

// Every pixel of the output classified as bar or picture by the expected rectangle.
void expectFrame(const VideoSurface& s, const ScaleRect& pic, uint8_t y, uint8_t u, uint8_t v,
                 int tolerance = 1) {
    int badBar = 0, badPic = 0;
    for (uint32_t row = 0; row < s.height; ++row)
        for (uint32_t col = 0; col < s.width; ++col) {
            const bool inside = col >= pic.left && col < pic.right && row >= pic.top && row < pic.bottom;
            if (inside) {
                badPic += std::abs(yAt(s, col, row) - y) > tolerance ||
                          std::abs(uAt(s, col, row) - u) > tolerance ||
                          std::abs(vAt(s, col, row) - v) > tolerance;
            } else {
                badBar += yAt(s, col, row) != 16 || uAt(s, col, row) != 128 || vAt(s, col, row) != 128;
            }
        }
    EXPECT_EQ(badBar, 0) << "pixels in the bars that are not black";
    EXPECT_EQ(badPic, 0) << "pixels in the picture off the expected colour";
}

} // namespace

// BT.709 limited range: white 235, black 16, and the primaries' textbook values.
TEST(LinuxScaler, SolidColoursConvertToBt709LimitedRange) {
    struct Case {
        Bgra colour;
        uint8_t y, u, v;
    };
    const Case cases[] = {
        {{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128},
        {{128, 128, 128}, 126, 128, 128}, {{0, 0, 255}, 63, 102, 240},
        {{0, 255, 0}, 173, 42, 26},       {{255, 0, 0}, 32, 240, 118},
    };
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
    ASSERT_TRUE(scaler.configure(device, 1280, 720));
    // Scaled by libswscale, and at the track's own size by the direct converter.
    for (const uint32_t sourceWidth : {1920u, 1280u}) {
        const uint32_t sourceHeight = sourceWidth * 9 / 16;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << sourceWidth << " rgb " << int(c.colour.r) << ","
                                            << int(c.colour.g) << "," << int(c.colour.b));
            const Picture pic = Picture::solid(sourceWidth, sourceHeight, c.colour);
            const VideoSurface* out = scaler.process(pic.image(), sourceWidth, sourceHeight);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->width, 1280u);
            EXPECT_EQ(out->height, 720u);
            expectFrame(*out, ScaleRect{0, 0, 1280, 720}, c.y, c.u, c.v);
        }
    }
}

// Wide and tall content lands centred between black bars, the picture area untouched
// by the bars and the bars untouched by the picture.
TEST(LinuxScaler, LetterboxAndPillarboxBars) {
    struct Case {
        uint32_t sw, sh, tw, th;
        ScaleRect picture;
    };
    const Case cases[] = {
        {2560, 1080, 1280, 720, {0, 90, 1280, 630}},
        {1080, 1920, 1280, 720, {438, 0, 842, 720}},
        {640, 640, 960, 540, {210, 0, 750, 540}},
        {1280, 540, 1280, 720, {0, 90, 1280, 630}}, // no scaling: converted directly
    };
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
        ASSERT_TRUE(scaler.configure(device, c.tw, c.th));
        const Picture white = Picture::solid(c.sw, c.sh, {255, 255, 255});
        // Twice through the whole ring so that reused outputs are checked too.
        for (int i = 0; i < 6; ++i) {
            const VideoSurface* out = scaler.process(white.image(), c.sw, c.sh);
            ASSERT_NE(out, nullptr);
            expectFrame(*out, c.picture, 235, 128, 128);
        }
    }
}

// A capture buffer larger than its content: only the content is scaled; a content
// size beyond the buffer is cut to it; an empty content gives nothing.
TEST(LinuxScaler, ContentAreaAndCutting) {
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
    ASSERT_TRUE(scaler.configure(device, 1280, 720));
    const Picture framed(1920, 1080, [](uint32_t x, uint32_t y) {
        return x < 1280 && y < 720 ? Bgra{255, 255, 255} : Bgra{0, 0, 255};
    });
    const VideoSurface* out = scaler.process(framed.image(), 1280, 720);
    ASSERT_NE(out, nullptr);
    expectFrame(*out, ScaleRect{0, 0, 1280, 720}, 235, 128, 128);

    const Picture small = Picture::solid(640, 720, {0, 0, 0});
    out = scaler.process(small.image(), 4000, 4000); // cut to 640x720
    ASSERT_NE(out, nullptr);
    expectFrame(*out, ScaleRect{320, 0, 960, 720}, 16, 128, 128);

    EXPECT_EQ(scaler.process(small.image(), 0, 720), nullptr);
    EXPECT_EQ(scaler.process(small.image(), 640, 0), nullptr);
}

// Outputs rotate through three buffers; a returned picture survives two more calls.
TEST(LinuxScaler, RingOfThreeKeepsEarlierPictures) {
    test::LogCapture log;
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
    ASSERT_TRUE(scaler.configure(device, 960, 540));
    const Picture white = Picture::solid(1920, 1080, {255, 255, 255});
    const Picture black = Picture::solid(1920, 1080, {0, 0, 0});
    const VideoSurface* a = scaler.process(white.image(), 1920, 1080);
    const VideoSurface* b = scaler.process(black.image(), 1920, 1080);
    const VideoSurface* c = scaler.process(black.image(), 1920, 1080);
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_EQ(yAt(*a, 480, 270), 235);
    EXPECT_EQ(scaler.process(black.image(), 1920, 1080), a);
    EXPECT_EQ(yAt(*a, 480, 270), 16);
    // Stable sizes: the conversion and pre-filter were set up once, not per frame.
    size_t created = 0, prefilters = 0;
    for (const auto& line : log.lines()) {
        created += line.rfind("Scaler: swscale criado", 0) == 0 ||
                   line.rfind("Scaler: conversão direta", 0) == 0;
        prefilters += line.rfind("Scaler: pré-filtro", 0) == 0;
    }
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(prefilters, 1u);
}

// Reductions beyond 2x go through the box pre-filter: a one-pixel checkerboard must
// come out as an even grey, not as aliased stripes.
TEST(LinuxScaler, StrongReductionIsPrefiltered) {
    struct Case {
        uint32_t sw, sh, tw, th;
        const char* logLine;
    };
    const Case cases[] = {
        {1920, 1080, 960, 540,
         "Scaler: pré-filtro por área 1920x1080 -> 960x540 (nível 1) antes do swscale -> 960x540"},
        {3840, 2160, 960, 540,
         "Scaler: pré-filtro por área 3840x2160 -> 960x540 (nível 2) antes do swscale -> 960x540"},
        {3840, 2160, 1280, 720,
         "Scaler: pré-filtro por área 3840x2160 -> 1920x1080 (nível 1) antes do swscale -> 1280x720"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        test::LogCapture log;
        MemoryDevice software{"libx264 (software)", "", -1};
        VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
        ASSERT_TRUE(scaler.configure(device, c.tw, c.th));
        const Picture checker(c.sw, c.sh, [](uint32_t x, uint32_t y) {
            return (x + y) % 2 ? Bgra{255, 255, 255} : Bgra{0, 0, 0};
        });
        const VideoSurface* out = scaler.process(checker.image(), c.sw, c.sh);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(log.has(c.logLine));
        // Mean of black and white is 127.5 in RGB, about 126 in limited-range luma.
        expectFrame(*out, ScaleRect{0, 0, c.tw, c.th}, 126, 128, 128, 2);
    }
}

TEST(LinuxScaler, RefusesSizesNv12CannotHold) {
    test::LogCapture log;
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);
    LinuxScaler scaler;
    EXPECT_FALSE(scaler.configure(device, 0, 720));
    EXPECT_FALSE(scaler.configure(device, 1281, 720));
    EXPECT_TRUE(log.has("Scaler: falha ao criar textura NV12 1281x720"));
    const Picture white = Picture::solid(64, 64, {255, 255, 255});
    EXPECT_EQ(scaler.process(white.image(), 64, 64), nullptr);
}

// The scaler tells how much of its source changed between the pictures it scaled (at the
// source's size, whatever the track's), and forgets it with a new size.
TEST(LinuxScaler, TellsHowMuchOfTheSourceChanged) {
    LinuxScaler scaler;
    MemoryDevice device;
    VideoDevice vd = memoryVideoDevice(device);
    ASSERT_TRUE(scaler.configure(vd, 320, 180));
    const Picture grey = Picture::solid(1280, 720, {90, 90, 90});
    const Picture leftLit(1280, 720, [](uint32_t x, uint32_t) { return x < 320 ? Bgra{250, 250, 250} : Bgra{90, 90, 90}; });
    ASSERT_TRUE(scaler.process(grey.image(), 1280, 720));
    EXPECT_FALSE(scaler.changedShare());
    ASSERT_TRUE(scaler.process(leftLit.image(), 1280, 720));
    ASSERT_TRUE(scaler.changedShare());
    EXPECT_DOUBLE_EQ(*scaler.changedShare(), 0.25);
    ASSERT_TRUE(scaler.process(leftLit.image(), 1280, 720));
    EXPECT_EQ(scaler.changedShare(), 0.0);
    ASSERT_TRUE(scaler.configure(vd, 640, 360));
    EXPECT_FALSE(scaler.changedShare());
}
