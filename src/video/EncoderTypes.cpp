#include "video/EncoderTypes.h"

namespace tz {

std::string_view codecName(Codec codec) {
    switch (codec) {
    case Codec::H264: return "H.264";
    case Codec::AV1: return "AV1";
    }
    return "?";
}

std::string_view vendorName(GpuVendor vendor) {
    switch (vendor) {
    case GpuVendor::Nvidia: return "NVIDIA NVENC";
    case GpuVendor::Amd: return "AMD AMF";
    case GpuVendor::Intel: return "Intel Quick Sync";
    }
    return "?";
}

std::string_view trackName(TrackId track) {
    return track == TrackId::High ? "Alta" : track == TrackId::Low ? "Baixa" : "?";
}

uint32_t pciVendorId(GpuVendor vendor) {
    switch (vendor) {
    case GpuVendor::Nvidia: return 0x10DE;
    case GpuVendor::Amd: return 0x1002;
    case GpuVendor::Intel: return 0x8086;
    }
    return 0;
}

uint32_t h264LevelFor(uint32_t width, uint32_t height, uint32_t fps) {
    struct Row {
        uint32_t level;
        uint64_t maxMbps;
        uint64_t maxFs;
    };
    static constexpr Row kRows[] = {
        {30, 40500, 1620},    {31, 108000, 3600},   {32, 216000, 5120},    {40, 245760, 8192},
        {42, 522240, 8704},   {50, 589824, 22080},  {51, 983040, 36864},   {52, 2073600, 36864},
    };
    const uint64_t mbs = uint64_t((width + 15) / 16) * ((height + 15) / 16);
    const uint64_t rate = uint64_t(fps) * mbs;
    for (const Row& r : kRows) {
        if (r.maxFs >= mbs && r.maxMbps >= rate) return r.level;
    }
    return 52;
}

uint32_t av1LevelFor(uint32_t width, uint32_t height, uint32_t fps) {
    struct Row {
        uint32_t seqLevelIdx;
        uint64_t maxPicSize;
        uint64_t maxDisplayRate;
    };
    // Levels 2.0 to 5.2 of the AV1 level table.
    static constexpr Row kRows[] = {
        {0, 147456, 4423680},     {1, 278784, 8363520},     {4, 665856, 19975680},
        {5, 1065024, 31950720},   {8, 2359296, 70778880},   {9, 2359296, 141557760},
        {12, 8912896, 267386880}, {13, 8912896, 534773760}, {14, 8912896, 1069547520},
    };
    const uint64_t pixels = uint64_t(width) * height;
    const uint64_t rate = pixels * fps;
    for (const Row& r : kRows) {
        if (r.maxPicSize >= pixels && r.maxDisplayRate >= rate) return r.seqLevelIdx;
    }
    return 14;
}

} // namespace tz
