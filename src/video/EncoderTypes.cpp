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

namespace {

// One row of a codec's level table: the largest picture and the highest rate it allows.
struct LevelRow {
    uint32_t level;
    uint64_t maxRate;
    uint64_t maxSize;
};

// The first row whose limits hold a stream of `size` per picture at `rate` per second;
// `beyond` when none does.
template <size_t N>
uint32_t firstLevelHolding(const LevelRow (&rows)[N], uint64_t size, uint64_t rate, uint32_t beyond) {
    for (const LevelRow& r : rows)
        if (r.maxSize >= size && r.maxRate >= rate) return r.level;
    return beyond;
}

} // namespace

uint32_t h264LevelFor(uint32_t width, uint32_t height, uint32_t fps) {
    // level_idc, macroblocks per second, macroblocks per frame.
    static constexpr LevelRow kRows[] = {
        {30, 40500, 1620},    {31, 108000, 3600},   {32, 216000, 5120},    {40, 245760, 8192},
        {42, 522240, 8704},   {50, 589824, 22080},  {51, 983040, 36864},   {52, 2073600, 36864},
    };
    const uint64_t mbs = uint64_t((width + 15) / 16) * ((height + 15) / 16);
    return firstLevelHolding(kRows, mbs, uint64_t(fps) * mbs, 52);
}

uint32_t av1LevelFor(uint32_t width, uint32_t height, uint32_t fps) {
    // Levels 2.0 to 5.2 of the AV1 level table: seq_level_idx, samples per second
    // (MaxDisplayRate), samples per picture (MaxPicSize).
    static constexpr LevelRow kRows[] = {
        {0, 4423680, 147456},     {1, 8363520, 278784},     {4, 19975680, 665856},
        {5, 31950720, 1065024},   {8, 70778880, 2359296},   {9, 141557760, 2359296},
        {12, 267386880, 8912896}, {13, 534773760, 8912896}, {14, 1069547520, 8912896},
    };
    const uint64_t pixels = uint64_t(width) * height;
    return firstLevelHolding(kRows, pixels, pixels * fps, 14);
}

} // namespace tz
