// The frame number of the test pattern survives what happens to it on the way to a
// viewer's grid tile: scaled to 320x240, coded with libx264 at a thumbnail bitrate,
// decoded again.
#include "capture/TestPattern.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <vector>

namespace {

// One deleter with an overload for each library type. The av functions take a pointer to the
// pointer and set it to null, hence the address of the by-value parameter.
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
template <typename T>
using Ptr = std::unique_ptr<T, CodecDeleter>;

TEST(TestPatternCoding, CounterSurvivesScalingAndH264At320x240) {
    // The reduction changes the aspect too: 4 to 1 across and 3 to 1 down. At 45 frames the run is
    // shorter than the key frame interval of 60, so later frames lean on earlier ones.
    constexpr int srcW = 1280, srcH = 720, dstW = 320, dstH = 240, fps = 30, frames = 45;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_TRUE(x264 && h264);

    Ptr<AVCodecContext> enc(avcodec_alloc_context3(x264));
    enc->width = dstW;
    enc->height = dstH;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = {1, fps};
    enc->framerate = {fps, 1};
    // At 30 fps this leaves about 5000 bits, or 625 bytes, for a frame.
    enc->bit_rate = 150'000; // a starved thumbnail
    enc->gop_size = 60;
    // Without B-frames packets leave in the order the frames went in, so decoded[i] belongs to
    // frame i.
    enc->max_b_frames = 0;
    // Private options like these two only take effect if set before avcodec_open2.
    av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
    av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
    ASSERT_EQ(avcodec_open2(enc.get(), x264, nullptr), 0);
    Ptr<AVCodecContext> dec(avcodec_alloc_context3(h264));
    ASSERT_EQ(avcodec_open2(dec.get(), h264, nullptr), 0);

    Ptr<SwsContext> down(sws_getContext(srcW, srcH, AV_PIX_FMT_BGRA, dstW, dstH, AV_PIX_FMT_YUV420P, SWS_AREA,
                                        nullptr, nullptr, nullptr));
    // Same size on both sides: this only turns the decoded YUV back into BGRA for the reader.
    Ptr<SwsContext> up(sws_getContext(dstW, dstH, AV_PIX_FMT_YUV420P, dstW, dstH, AV_PIX_FMT_BGRA, SWS_POINT,
                                      nullptr, nullptr, nullptr));
    ASSERT_TRUE(down && up);

    std::vector<uint8_t> source(size_t(srcW) * srcH * 4);
    std::vector<uint8_t> shown(size_t(dstW) * dstH * 4);
    Ptr<AVFrame> in(av_frame_alloc());
    in->format = AV_PIX_FMT_YUV420P;
    in->width = dstW;
    in->height = dstH;
    ASSERT_EQ(av_frame_get_buffer(in.get(), 0), 0);
    Ptr<AVFrame> out(av_frame_alloc());
    Ptr<AVPacket> pkt(av_packet_alloc());

    std::vector<uint32_t> decoded;
    // Moves whatever the encoder has ready through the decoder and the reader. A failed ASSERT in
    // here leaves only the lambda, not the test.
    auto drain = [&] {
        // A result other than 0 ends the loop, normally because the encoder wants more input or
        // has been flushed.
        while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
            ASSERT_EQ(avcodec_send_packet(dec.get(), pkt.get()), 0);
            av_packet_unref(pkt.get());
            while (avcodec_receive_frame(dec.get(), out.get()) == 0) {
                uint8_t* dst[1] = {shown.data()};
                const int dstStride[1] = {dstW * 4};
                sws_scale(up.get(), out->data, out->linesize, 0, dstH, dst, dstStride);
                auto n = tz::readTestPatternCounter(shown.data(), dstW * 4, dstW, dstH);
                // An unreadable frame still takes its place in the list, so the frames after it
                // keep their index.
                decoded.push_back(n.value_or(0xDEADBEEF));
            }
        }
    };
    // Frame numbers far apart in their bits, so every cell changes now and then.
    auto numberOf = [](int i) { return uint32_t(i) * 0x9E3779B1u; };
    for (int i = 0; i < frames; ++i) {
        // The product wraps at 32 bits: number 1 is 0x9E3779B1 and number 2 is 0x3C6EF362. The
        // factor is odd, so no two frames share a number.
        tz::drawTestPattern(source.data(), srcW * 4, srcW, srcH, numberOf(i));
        const uint8_t* src[1] = {source.data()};
        const int srcStride[1] = {srcW * 4};
        // The encoder may still hold a reference to the last picture's buffer. This makes a
        // private copy in that case, so drawing over it is allowed.
        ASSERT_EQ(av_frame_make_writable(in.get()), 0);
        sws_scale(down.get(), src, srcStride, 0, srcH, in->data, in->linesize);
        // Counted in units of the time base, so one step is 1/30 s.
        in->pts = i;
        ASSERT_EQ(avcodec_send_frame(enc.get(), in.get()), 0);
        drain();
    }
    // A null frame tells the encoder that no more will come, and the drain after it collects what
    // it held back.
    avcodec_send_frame(enc.get(), nullptr);
    drain();

    // Fatal on a mismatch, because the loop below indexes by frame number.
    ASSERT_EQ(decoded.size(), size_t(frames));
    for (int i = 0; i < frames; ++i) EXPECT_EQ(decoded[size_t(i)], numberOf(i)) << "frame " << i;
}

} // namespace
