#pragma once
// Pictures to encode, an Annex B / OBU reader and libavcodec decoders for checking
// what the encoders produce.
#include "video/VideoSurface.h"
#include "video/linux/MemoryVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <random>
#include <vector>

namespace tz::test {

// An NV12 picture in memory; `surface` points at the record inside, so it stays put.
struct Nv12Picture {
    std::vector<uint8_t> bytes;
    MemoryNv12 memory;
    VideoSurface surface;

    Nv12Picture(uint32_t w, uint32_t h) : bytes(size_t(w) * h * 3 / 2) {
        memory = MemoryNv12{bytes.data(), bytes.data() + size_t(w) * h, int(w), int(w)};
        surface = memorySurface(memory, w, h);
    }
    Nv12Picture(const Nv12Picture&) = delete;
    Nv12Picture& operator=(const Nv12Picture&) = delete;
    void fill(uint8_t y, uint8_t u, uint8_t v) {
        std::fill(bytes.begin(), bytes.begin() + size_t(surface.width) * surface.height, y);
        for (size_t i = size_t(surface.width) * surface.height; i + 1 < bytes.size(); i += 2) {
            bytes[i] = u;
            bytes[i + 1] = v;
        }
    }
    // Noise the encoder cannot predict, so the bitrate decides the size of each frame.
    void noise(std::mt19937& rng) {
        for (auto& b : bytes) b = uint8_t(16 + rng() % 220);
    }
};

// NAL unit types of an Annex B access unit, in order.
inline std::vector<int> nalTypes(const uint8_t* p, size_t n, std::vector<std::vector<uint8_t>>* units = nullptr) {
    std::vector<int> types;
    size_t i = 0;
    auto startCode = [&](size_t at) { return at + 3 <= n && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1; };
    while (i < n && !startCode(i)) ++i;
    while (i < n) {
        i += 3;
        size_t end = i;
        while (end < n && !startCode(end)) ++end;
        size_t last = end;
        while (last > i && p[last - 1] == 0 && end < n) --last; // zero of a 4-byte start code
        if (i < n) {
            types.push_back(p[i] & 0x1F);
            if (units) units->emplace_back(p + i, p + last);
        }
        i = end;
    }
    return types;
}

// OBU types of a low-overhead AV1 temporal unit, in order.
inline std::vector<int> obuTypes(const uint8_t* p, size_t n) {
    std::vector<int> types;
    size_t i = 0;
    while (i < n) {
        const uint8_t header = p[i];
        const int type = (header >> 3) & 0xF;
        const bool hasExtension = header & 4, hasSize = header & 2;
        types.push_back(type);
        i += 1 + (hasExtension ? 1 : 0);
        if (!hasSize) break;
        uint64_t size = 0;
        for (int k = 0; k < 8 && i < n; ++k) {
            const uint8_t b = p[i++];
            size |= uint64_t(b & 0x7F) << (7 * k);
            if (!(b & 0x80)) break;
        }
        i += size_t(size);
    }
    return types;
}

class Decoder {
public:
    explicit Decoder(const char* name) {
        const AVCodec* codec = avcodec_find_decoder_by_name(name);
        if (!codec) return;
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder() {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
    }
    bool ok() const { return ctx_ != nullptr; }
    // The picture decoded from this access unit, or null when none came out of it.
    const AVFrame* decode(const uint8_t* data, size_t size) {
        av_packet_unref(packet_);
        if (av_new_packet(packet_, int(size)) < 0) return nullptr;
        std::copy(data, data + size, packet_->data);
        if (avcodec_send_packet(ctx_, packet_) < 0) return nullptr;
        av_frame_unref(frame_);
        return avcodec_receive_frame(ctx_, frame_) == 0 ? frame_ : nullptr;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

} // namespace tz::test
