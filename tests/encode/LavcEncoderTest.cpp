#include "encode/Encoders.h"
#include "encode/linux/LavcEncoder.h"

#include "EncodeTestSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

using namespace tz;
using tz::test::Decoder;
using tz::test::Nv12Picture;

namespace {

constexpr int64_t kFreq = 10'000'000; // clock ticks per second in these tests
constexpr int64_t kStart = 5 * kFreq;

int64_t at(int frame, uint32_t fps) {
    return kStart + frame * kFreq / fps;
}

struct EncodedCopy {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
    int64_t timestamp = 0;
    uint32_t qp = 0;
};

class SoftwareEncoderTest : public ::testing::Test {
protected:
    ManualClock clock{kFreq};
    LavcEncoder encoder{LavcFamily::Software, clock};
    MemoryDevice software{"libx264 (software)", "", -1};
    VideoDevice device = memoryVideoDevice(software);

    std::optional<EncodedCopy> encodeOne(VideoSurface& s, int64_t ts) {
        EncodedFrame out;
        if (!encoder.encode(s, ts, out)) return std::nullopt;
        return EncodedCopy{{out.data, out.data + out.size}, out.keyframe, out.timestamp, out.qp};
    }
    // Encodes `frames` pictures of one flat 640x360 session at 60 fps, calling
    // `before(i)` ahead of picture i; the numbers of the pictures that came out as key
    // frames.
    std::vector<int> keyFramesOf(int frames, const std::function<void(int)>& before) {
        std::vector<int> keyframes;
        EXPECT_TRUE(encoder.open(device, EncoderConfig{Codec::H264, 640, 360, 60, 1500}));
        Nv12Picture pic(640, 360);
        pic.fill(100, 120, 140);
        for (int i = 0; i < frames; ++i) {
            before(i);
            auto frame = encodeOne(pic.surface, at(i, 60));
            EXPECT_TRUE(frame) << "frame " << i;
            if (frame && frame->keyframe) keyframes.push_back(i);
        }
        return keyframes;
    }
};

} // namespace

// What a viewer's decoder sees: parameter sets ahead of every IDR, four slices,
// Constrained High at the stream's level, BT.709 limited range, no reordering, and the
// picture's colours.
TEST_F(SoftwareEncoderTest, H264RoundTripKeepsColoursAndSignalling) {
    const EncoderConfig config{Codec::H264, 1280, 720, 60, 4000};
    test::LogCapture log;
    ASSERT_TRUE(encoder.open(device, config)) << encoder.lastError();
    EXPECT_TRUE(log.has("x264: sessão H.264 1280x720@60 4000 kbps, nível 3.2, perfil Constrained High, libx264"));
    Decoder decoder("h264");
    ASSERT_TRUE(decoder.ok());

    struct Colour {
        uint8_t y, u, v;
    };
    const Colour colours[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    Nv12Picture pic(1280, 720);
    int idrs = 0;
    for (int i = 0; i < 80; ++i) {
        const Colour c = colours[(i / 20) % 4];
        pic.fill(c.y, c.u, c.v);
        if (i == 70) encoder.requestKeyframe(); // more than a second after the first IDR
        auto frame = encodeOne(pic.surface, at(i, 60));
        ASSERT_TRUE(frame) << "frame " << i;
        EXPECT_EQ(frame->timestamp, at(i, 60));
        EXPECT_GT(frame->qp, 0u) << "libx264 reports the picture's quantiser";

        std::vector<std::vector<uint8_t>> units;
        const std::vector<int> types = tz::test::nalTypes(frame->bytes.data(), frame->bytes.size(), &units);
        const auto slices = std::count_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
        EXPECT_EQ(slices, 4) << "frame " << i;
        if (frame->keyframe) {
            ++idrs;
            // SPS, then PPS, before the first IDR slice.
            const auto sps = std::find(types.begin(), types.end(), 7);
            const auto pps = std::find(types.begin(), types.end(), 8);
            const auto idr = std::find(types.begin(), types.end(), 5);
            ASSERT_TRUE(sps != types.end() && pps != types.end() && idr != types.end());
            EXPECT_LT(sps, pps);
            EXPECT_LT(pps, idr);
            const auto& spsBytes = units[size_t(sps - types.begin())];
            EXPECT_EQ(spsBytes[1], 100) << "profile_idc";
            EXPECT_EQ(spsBytes[2] & 0x0C, 0x0C) << "constraint_set4/5: Constrained High";
            EXPECT_EQ(spsBytes[3], h264LevelFor(1280, 720, 60)) << "level_idc";
        } else {
            EXPECT_EQ(std::count(types.begin(), types.end(), 5), 0);
            EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0);
        }

        const AVFrame* d = decoder.decode(frame->bytes.data(), frame->bytes.size());
        ASSERT_NE(d, nullptr) << "no picture out of frame " << i << " (delayed output?)";
        EXPECT_EQ(d->color_primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(d->color_trc, AVCOL_TRC_BT709);
        EXPECT_EQ(d->colorspace, AVCOL_SPC_BT709);
        EXPECT_EQ(d->color_range, AVCOL_RANGE_MPEG);
        if (i % 20 == 19) { // settled on this colour
            for (auto [x, y] : {std::pair{10, 10}, {640, 360}, {1270, 710}}) {
                EXPECT_NEAR(d->data[0][y * d->linesize[0] + x], c.y, 3) << i;
                EXPECT_NEAR(d->data[1][y / 2 * d->linesize[1] + x / 2], c.u, 3) << i;
                EXPECT_NEAR(d->data[2][y / 2 * d->linesize[2] + x / 2], c.v, 3) << i;
            }
        }
    }
    // The first picture and the one requested: no periodic or scene-cut IDR in between
    // although the picture changed completely three times.
    EXPECT_EQ(idrs, 2);
}

// A request within a second of the last key frame waits for the first picture at
// least a second after it; any number of requests in that second make one IDR.
TEST_F(SoftwareEncoderTest, KeyframeRequestsHonourOneSecondSpacing) {
    const std::vector<int> keyframes = keyFramesOf(200, [&](int i) {
        if (i == 24 || i == 30 || i == 59) encoder.requestKeyframe(); // 0.4 s, 0.5 s, 0.98 s
        if (i == 61) encoder.requestKeyframe();                       // right after the IDR at 1.0 s
    });
    // Frame 0 (first of the session), 60 (1.0 s) and 120 (one second after frame 60).
    EXPECT_EQ(keyframes, (std::vector<int>{0, 60, 120}));
}

// A newcomer's request (its picture has not started) is not held to the spacing: the
// next picture is an IDR even right after another. Newcomers asking together share one
// IDR, and an ordinary request pending meanwhile is served by it.
TEST_F(SoftwareEncoderTest, NewcomerKeyFrameComesAtOnce) {
    const std::vector<int> keyframes = keyFramesOf(100, [&](int i) {
        if (i == 10) encoder.requestKeyframeNow();
        if (i == 20) {
            encoder.requestKeyframe();
            encoder.requestKeyframeNow();
            encoder.requestKeyframeNow();
        }
        if (i == 30) encoder.requestKeyframe(); // an ordinary one still waits for the spacing
    });
    EXPECT_EQ(keyframes, (std::vector<int>{0, 10, 20, 80}));
}

// The remembered key frame is the last one that came out: an IDR the encoder made by
// itself (here the first picture of a reopened session) also starts the second.
TEST_F(SoftwareEncoderTest, CloseForgetsRequestsAndPendingBitrate) {
    test::LogCapture log;
    const EncoderConfig config{Codec::H264, 640, 360, 30, 1200};
    ASSERT_TRUE(encoder.open(device, config));
    Nv12Picture pic(640, 360);
    pic.fill(60, 100, 150);
    ASSERT_TRUE(encodeOne(pic.surface, at(0, 30)));
    encoder.requestKeyframe();
    EXPECT_TRUE(encoder.setBitrate(600));
    encoder.close();
    EncodedFrame out;
    EXPECT_FALSE(encoder.encode(pic.surface, at(1, 30), out)) << "no session after close";

    ASSERT_TRUE(encoder.open(device, config));
    for (int i = 0; i < 90; ++i) {
        auto frame = encodeOne(pic.surface, at(i, 30));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->keyframe, i == 0) << "frame " << i;
    }
    EXPECT_EQ(encoder.bitrateInForce(), 1200u);
    EXPECT_FALSE(log.hasSubstring("kbps (") || log.hasSubstring("-> 600 kbps"));
}

// setBitrate refuses 0, the last value posted wins, it is applied at the next encode
// (not before), an unchanged rate does nothing, and a lower rate really shrinks the
// frames without a new IDR.
TEST_F(SoftwareEncoderTest, BitrateRule) {
    test::LogCapture log;
    ASSERT_TRUE(encoder.open(device, EncoderConfig{Codec::H264, 640, 360, 30, 4000}));
    std::mt19937 rng(7);
    Nv12Picture pic(640, 360);
    size_t highBytes = 0, lowBytes = 0;
    int frame = 0;
    for (; frame < 30; ++frame) {
        pic.noise(rng);
        auto f = encodeOne(pic.surface, at(frame, 30));
        ASSERT_TRUE(f);
        if (frame >= 10) highBytes += f->bytes.size();
    }
    EXPECT_FALSE(encoder.setBitrate(0));
    EXPECT_TRUE(encoder.setBitrate(3000));
    EXPECT_TRUE(encoder.setBitrate(500));
    EXPECT_FALSE(encoder.setBitrate(0)); // leaves 500 pending
    EXPECT_EQ(encoder.bitrateInForce(), 4000u) << "nothing changes before the next encode";
    for (; frame < 60; ++frame) {
        pic.noise(rng);
        auto f = encodeOne(pic.surface, at(frame, 30));
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->keyframe) << "a retune must not restart the stream";
        if (frame >= 40) lowBytes += f->bytes.size();
    }
    EXPECT_EQ(encoder.bitrateInForce(), 500u);
    EXPECT_TRUE(log.has("x264: bitrate 4000 -> 500 kbps"));
    EXPECT_FALSE(log.hasSubstring("-> 3000 kbps"));
    // 4000 vs 500 kbit/s: the frames must shrink by far more than half.
    EXPECT_LT(lowBytes * 3, highBytes) << "high " << highBytes << " low " << lowBytes;

    log.clear();
    EXPECT_TRUE(encoder.setBitrate(500)); // the rate in force: nothing to apply
    pic.noise(rng);
    ASSERT_TRUE(encodeOne(pic.surface, at(frame, 30)));
    EXPECT_FALSE(log.hasSubstring("bitrate"));
}

// A busy picture (an eighth of it new every frame) at a thin link's rate: x264 delivers
// most of the rate it is asked for, and no picture is larger than two frames' worth.
TEST_F(SoftwareEncoderTest, DeliversMostOfTheRateWithAtMostTwoFramesInAPicture) {
    constexpr uint32_t kKbps = 600, kFps = 30;
    ASSERT_TRUE(encoder.open(device, EncoderConfig{Codec::H264, 640, 360, kFps, kKbps}));
    std::mt19937 rng(3);
    Nv12Picture pic(640, 360);
    pic.noise(rng);
    const size_t band = size_t(640) * 360 / 8;
    size_t bytes = 0, largest = 0;
    constexpr int kSettle = 30, kMeasured = 90;
    for (int frame = 0; frame < kSettle + kMeasured; ++frame) {
        const size_t from = size_t(frame % 8) * band;
        for (size_t i = from; i < from + band; ++i) pic.bytes[i] = uint8_t(16 + rng() % 220);
        auto f = encodeOne(pic.surface, at(frame, kFps));
        ASSERT_TRUE(f);
        if (frame < kSettle) continue;
        bytes += f->bytes.size();
        largest = std::max(largest, f->bytes.size());
    }
    const double kbps = double(bytes) * 8 / 1000 / (double(kMeasured) / kFps);
    // x264's sliced threads steer each slice's quantiser by what the other slices have
    // spent so far, so the rate depends on how the threads were scheduled: 0.70 of it with
    // the slices on one core, 0.71-0.77 on four free ones, and down to 0.66 seen on a
    // loaded machine. A session that lost its rate sends a fraction of that.
    EXPECT_GE(kbps, 0.6 * kKbps);
    EXPECT_LE(kbps, 1.05 * kKbps);
    // Two frames' worth, and what x264's buffer model misses by now and then (seen: 2.13
    // frames, and 2.34 on a loaded machine, its threads' estimates behind); a picture
    // without that model is several times larger.
    EXPECT_LE(double(largest) * 8, 2.5 * kKbps * 1000 / kFps);
}

TEST_F(SoftwareEncoderTest, RefusesWhatItCannotEncode) {
    test::LogCapture log;
    Nv12Picture pic(640, 360);
    EncodedFrame out;
    EXPECT_FALSE(encoder.encode(pic.surface, kStart, out)) << "closed";
    EXPECT_EQ(out.data, nullptr);

    EXPECT_FALSE(encoder.open(device, EncoderConfig{Codec::H264, 641, 360, 30, 1000}));
    EXPECT_EQ(encoder.lastError(), "configuração de vídeo inválida (641x360@30, 1000 kbps)");
    EXPECT_TRUE(log.has("x264: configuração de vídeo inválida (641x360@30, 1000 kbps)"));

    ASSERT_TRUE(encoder.open(device, EncoderConfig{Codec::H264, 1280, 720, 30, 1000}));
    EXPECT_TRUE(encoder.lastError().empty()) << "cleared when a session attempt begins";
    EXPECT_FALSE(encoder.encode(pic.surface, kStart, out)) << "wrong size";
    EXPECT_TRUE(log.has("x264: imagem de entrada 640x360 numa sessão 1280x720"));
    EXPECT_EQ(out.data, nullptr);
}

// Pictures are referenced, not copied: each encode must read the picture it was
// given, also when more distinct pictures pass than the scaler's ring holds.
TEST_F(SoftwareEncoderTest, EncodesEachGivenPictureAcrossManyBuffers) {
    ASSERT_TRUE(encoder.open(device, EncoderConfig{Codec::H264, 640, 360, 30, 8000}));
    Decoder decoder("h264");
    std::vector<std::unique_ptr<Nv12Picture>> pictures;
    for (int i = 0; i < 6; ++i) {
        pictures.push_back(std::make_unique<Nv12Picture>(640, 360));
        pictures.back()->fill(uint8_t(40 + 30 * i), 128, 128);
    }
    for (int i = 0; i < 18; ++i) {
        const int k = (i * 5) % 6; // not in allocation order
        auto frame = encodeOne(pictures[size_t(k)]->surface, at(i, 30));
        ASSERT_TRUE(frame) << i;
        const AVFrame* d = decoder.decode(frame->bytes.data(), frame->bytes.size());
        ASSERT_NE(d, nullptr);
        EXPECT_NEAR(d->data[0][180 * d->linesize[0] + 320], 40 + 30 * k, 3) << "frame " << i;
    }
}

TEST_F(SoftwareEncoderTest, ProbeOpensATestSessionAndEndsClosed) {
    test::LogCapture log;
    EXPECT_TRUE(encoder.probe(device));
    EXPECT_TRUE(log.has("x264: sessão de teste aberta (libx264)"));
    EXPECT_FALSE(encoder.supportsAv1()) << "software AV1 is not offered to viewers";
    EXPECT_EQ(encoder.activeCodec(), "");
    Nv12Picture pic(640, 360);
    EncodedFrame out;
    EXPECT_FALSE(encoder.encode(pic.surface, kStart, out));
}

// No GPU here: every hardware family must fail with a sentence for the user and a
// line under its own prefix, and leave the encoder closed.
TEST(HardwareEncoders, FailCleanlyWithoutTheirGpu) {
    struct Case {
        GpuVendor vendor;
        MemoryDevice device;
        Codec codec;
        const char* errorStart;
        std::vector<const char*> logStarts;
    };
    const Case cases[] = {
        {GpuVendor::Nvidia, {"NVIDIA", "", 0}, Codec::H264, "o codificador de vídeo da NVIDIA (NVENC) não abriu (",
         {"NVENC: o codificador de vídeo da NVIDIA (NVENC) não abriu ("}},
        {GpuVendor::Amd, {"AMD", "", 1}, Codec::H264, "a placa não tem render node (/dev/dri/renderD*) para o h264_vaapi",
         {"VAAPI: a placa não tem render node"}},
        {GpuVendor::Amd, {"AMD", "/dev/dri/renderD199", 1}, Codec::H264,
         "não foi possível abrir o dispositivo de vídeo /dev/dri/renderD199 (",
         {"VAAPI: não foi possível abrir o dispositivo de vídeo /dev/dri/renderD199"}},
        {GpuVendor::Intel, {"Intel", "/dev/dri/renderD199", 2}, Codec::H264,
         "não foi possível abrir o dispositivo de vídeo /dev/dri/renderD199 (",
         {"QSV: não foi possível abrir", "VAAPI: não foi possível abrir"}},
        {GpuVendor::Amd, {"AMD", "/dev/dri/renderD128", 1}, Codec::AV1, "só H.264 é suportado por enquanto",
         {"VAAPI: só H.264 é suportado por enquanto"}},
        {GpuVendor::Intel, {"Intel", "/dev/dri/renderD128", 2}, Codec::AV1, "só H.264 é suportado por enquanto",
         {"QSV: só H.264 é suportado por enquanto"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << vendorName(c.vendor) << " " << codecName(c.codec) << " "
                                        << c.device.renderNode);
        test::LogCapture log;
        auto encoder = createEncoder(c.vendor);
        ASSERT_NE(encoder, nullptr);
        MemoryDevice record = c.device;
        VideoDevice device = memoryVideoDevice(record);
        EXPECT_FALSE(encoder->open(device, EncoderConfig{c.codec, 1280, 720, 60, 4000}));
        EXPECT_EQ(encoder->lastError().rfind(c.errorStart, 0), 0u) << encoder->lastError();
        for (const char* start : c.logStarts) {
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.rfind(start, 0) == 0; }))
                << "missing log line " << start;
        }
        Nv12Picture pic(1280, 720);
        EncodedFrame out;
        EXPECT_FALSE(encoder->encode(pic.surface, kStart, out));
        EXPECT_FALSE(encoder->probe(device));
        EXPECT_FALSE(encoder->supportsAv1());
    }
    EXPECT_EQ(createEncoder(GpuVendor(3)), nullptr);
}

// AV1 in software, where this FFmpeg has libsvtav1 and a decoder: a sequence header
// in front of every key frame, forced key frames under the same rule, the capture
// time carried to the output, and the colours through dav1d. libsvtav1 hands its
// packets out a few pictures late (pictures in flight when a key frame restarts the
// session are dropped).
TEST_F(SoftwareEncoderTest, Av1RoundTripWhereAvailable) {
    if (!avcodec_find_encoder_by_name("libsvtav1") || !avcodec_find_decoder_by_name("libdav1d"))
        GTEST_SKIP() << "libsvtav1 or libdav1d missing from this FFmpeg";
    ASSERT_TRUE(encoder.open(device, EncoderConfig{Codec::AV1, 640, 360, 30, 1000})) << encoder.lastError();
    Decoder decoder("libdav1d");
    ASSERT_TRUE(decoder.ok());
    Nv12Picture pic(640, 360);
    pic.fill(81, 90, 240);
    std::vector<int64_t> stamps, keyStamps;
    int decoded = 0;
    for (int i = 0; i < 60; ++i) {
        if (i == 10 || i == 31) encoder.requestKeyframe(); // 0.33 s (waits until 1.0 s), 1.03 s
        auto frame = encodeOne(pic.surface, at(i, 30));
        if (!frame) continue;
        // How far behind depends on libsvtav1's own threads; a capture time it must be.
        const int64_t t = frame->timestamp;
        bool recent = false;
        for (int k = i; k >= 0 && k > i - 12; --k) recent |= t == at(k, 30);
        EXPECT_TRUE(recent) << "frame " << i << ": not the capture time of a recent picture";
        if (!stamps.empty()) {
            EXPECT_GT(t, stamps.back()) << "out of order";
        }
        stamps.push_back(frame->timestamp);
        const std::vector<int> obus = tz::test::obuTypes(frame->bytes.data(), frame->bytes.size());
        const bool hasSequenceHeader = std::find(obus.begin(), obus.end(), 1) != obus.end();
        if (frame->keyframe) {
            keyStamps.push_back(frame->timestamp);
            EXPECT_TRUE(hasSequenceHeader) << "key frame without a sequence header";
        }
        if (const AVFrame* d = decoder.decode(frame->bytes.data(), frame->bytes.size())) {
            ++decoded;
            EXPECT_NEAR(d->data[0][180 * d->linesize[0] + 320], 81, 4);
            EXPECT_NEAR(d->data[1][90 * d->linesize[1] + 160], 90, 4);
            EXPECT_NEAR(d->data[2][90 * d->linesize[2] + 160], 240, 4);
        }
    }
    EXPECT_GE(stamps.size(), 40u);
    EXPECT_EQ(keyStamps, (std::vector<int64_t>{at(0, 30), at(30, 30)}));
    EXPECT_EQ(decoded, int(stamps.size()));

    // libsvtav1 takes a rate only at open: a new bitrate reopens the session.
    test::LogCapture log;
    EXPECT_TRUE(encoder.setBitrate(500));
    encodeOne(pic.surface, at(60, 30));
    EXPECT_EQ(encoder.bitrateInForce(), 500u);
    EXPECT_TRUE(log.has("SVT-AV1: bitrate 1000 -> 500 kbps (sessão reaberta)"));
}

// A session the pipeline opens and closes before any picture arrives (nobody came to
// watch) must close: libsvtav1 alone would wait forever for a stream never started.
TEST_F(SoftwareEncoderTest, Av1SessionClosesWithoutAnyPicture) {
    if (!avcodec_find_encoder_by_name("libsvtav1")) GTEST_SKIP() << "libsvtav1 missing from this FFmpeg";
    ASSERT_TRUE(encoder.open(device, EncoderConfig{Codec::AV1, 640, 360, 30, 1000}));
    encoder.close();
    ASSERT_TRUE(encoder.open(device, EncoderConfig{Codec::AV1, 640, 360, 30, 1000}));
    EXPECT_TRUE(encoder.open(device, EncoderConfig{Codec::H264, 640, 360, 30, 1000})); // closes the AV1 one
}
