// Encodes a moving picture with libx264 into the recorded stream that broadcast_win.exe
// plays in place of a GPU encoder (tests/wine/BroadcastWin.cpp reads the same format):
//
//   tz_h264_stream OUT WIDTH HEIGHT FRAMES
//
// The file is a sequence of access units, each a 4-byte little-endian size, one byte
// that is 1 for a key frame, then the Annex B bytes. One key frame at the start (with
// its parameter sets) and none after it, no B-frames (sent in the order encoded),
// Constrained Baseline, so every browser decodes it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "tz_h264_stream: %s\n", what);
    return 1;
}

// A picture that changes every frame: diagonal bands moving right and a bar that
// walks down, so a decoder that stalls or skips shows it.
void draw(AVFrame* f, int n) {
    for (int y = 0; y < f->height; ++y) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        const bool bar = (y / 16) == (n % (f->height / 16));
        for (int x = 0; x < f->width; ++x) row[x] = bar ? 235 : uint8_t(16 + ((x + y + n * 8) / 4) % 200);
    }
    for (int y = 0; y < f->height / 2; ++y) {
        std::memset(f->data[1] + y * f->linesize[1], 128 + (n % 60) - 30, size_t(f->width / 2));
        std::memset(f->data[2] + y * f->linesize[2], 128 - (n % 60) + 30, size_t(f->width / 2));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: tz_h264_stream OUT WIDTH HEIGHT FRAMES");
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), frames = std::atoi(argv[4]);
    if (width <= 0 || height <= 0 || frames <= 0 || width % 16 || height % 4) return fail("bad size or count");

    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail("libavcodec has no libx264");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 60};
    c->framerate = AVRational{60, 1};
    c->bit_rate = int64_t(width) * height * 3; // about 2.8 Mbit/s at 1280x720
    c->gop_size = frames + 1;
    c->max_b_frames = 0;
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "baseline", 0);
    av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) return fail("libx264 did not open");

    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out) return fail("cannot write the output");
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    int written = 0;
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            const uint32_t size = uint32_t(p->size);
            const uint8_t head[5] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24),
                                     uint8_t((p->flags & AV_PKT_FLAG_KEY) ? 1 : 0)};
            std::fwrite(head, 1, sizeof head, out);
            std::fwrite(p->data, 1, size, out);
            ++written;
            av_packet_unref(p);
        }
    };
    for (int n = 0; n < frames; ++n) {
        av_frame_make_writable(f);
        draw(f, n);
        f->pts = n;
        if (avcodec_send_frame(c, f) < 0) return fail("encoding failed");
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    const bool ok = std::fclose(out) == 0 && written == frames;
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return ok ? 0 : fail("not every frame was written");
}
