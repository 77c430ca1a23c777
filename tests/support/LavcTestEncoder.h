#pragma once
// A small libavcodec encoder for test feeders and benchmarks: YUV 4:2:0 pictures that
// the caller draws, encoded into one access unit (H.264 Annex B or an AV1 temporal
// unit) per picture. Link libavcodec and libavutil.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tz::test {

class LavcTestEncoder {
public:
    // Opens the first of `encoderNames` that libavcodec has, at the given size and
    // rate, without B-frames; `configure` sets the rest (bit rate, key-frame interval,
    // private options) before the encoder opens.
    LavcTestEncoder(const std::vector<std::string>& encoderNames, int width, int height, int fps,
                    const std::function<void(AVCodecContext&)>& configure) {
        const AVCodec* codec = nullptr;
        std::string tried;
        for (const auto& name : encoderNames) {
            if (!codec) codec = avcodec_find_encoder_by_name(name.c_str());
            tried += (tried.empty() ? "" : ", ") + name;
        }
        if (!codec) throw std::runtime_error("no encoder available among " + tried);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = width;
        ctx_->height = height;
        ctx_->time_base = {1, fps};
        ctx_->framerate = {fps, 1};
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->max_b_frames = 0;
        configure(*ctx_);
        if (avcodec_open2(ctx_, codec, nullptr) < 0) {
            avcodec_free_context(&ctx_);
            throw std::runtime_error(std::string("cannot open ") + codec->name);
        }
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        av_frame_get_buffer(frame_, 0);
        packet_ = av_packet_alloc();
    }
    ~LavcTestEncoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    LavcTestEncoder(const LavcTestEncoder&) = delete;
    LavcTestEncoder& operator=(const LavcTestEncoder&) = delete;

    int width() const { return frame_->width; }
    int height() const { return frame_->height; }

    // The picture to draw the next frame into (planes 0, 1, 2: Y, U, V).
    AVFrame& picture() {
        av_frame_make_writable(frame_);
        return *frame_;
    }

    // Encodes the picture as frame `index`, forced to a key frame when `key`; `out`
    // receives what the encoder produced (empty when nothing yet) and `isKey` whether
    // it holds a key frame.
    bool encode(int64_t index, bool key, std::vector<uint8_t>& out, bool* isKey = nullptr) {
        frame_->pts = index;
        frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        out.clear();
        if (isKey) *isKey = false;
        if (avcodec_send_frame(ctx_, frame_) < 0) return false;
        while (avcodec_receive_packet(ctx_, packet_) == 0) {
            out.insert(out.end(), packet_->data, packet_->data + packet_->size);
            if (isKey && (packet_->flags & AV_PKT_FLAG_KEY)) *isKey = true;
            av_packet_unref(packet_);
        }
        return !out.empty();
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

} // namespace tz::test
