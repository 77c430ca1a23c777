#pragma once
// The vocabulary the video side shares: codecs, encoder families, encoder settings,
// quality presets, tracks and encoded output.
#include "settings/Quality.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tz {

enum class Codec : int32_t { H264 = 0, AV1 = 1 };

enum class GpuVendor : int32_t { Nvidia = 0, Amd = 1, Intel = 2 };

enum class TrackId : int32_t { High = 0, Low = 1 };
constexpr size_t kTrackCount = 2;

// Some of the tracks.
class TrackSet {
public:
    constexpr TrackSet() = default;
    constexpr TrackSet(std::initializer_list<TrackId> tracks) {
        for (TrackId track : tracks) add(track);
    }
    constexpr void add(TrackId track) { bits_ = uint8_t(bits_ | 1u << size_t(track)); }
    constexpr bool has(TrackId track) const { return (bits_ >> size_t(track) & 1u) != 0; }
    friend constexpr bool operator==(TrackSet, TrackSet) = default;

private:
    uint8_t bits_ = 0;
};

// The H.264 profile family of a session. High means each encoder's usual choice
// (Constrained High where the hardware has it, else High); ConstrainedBaseline serves
// viewers whose browser decodes nothing else.
enum class H264Profile : int32_t { High = 0, ConstrainedBaseline = 1 };

struct EncoderConfig {
    Codec codec = Codec::H264;
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t fps = 60;
    uint32_t bitrateKbps = 4000;
    H264Profile h264Profile = H264Profile::High; // ignored for AV1

    friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

struct QualityPreset {
    std::string_view id;
    std::string_view label;
    std::string_view description;
    EncoderConfig config;
};

inline constexpr std::array<QualityPreset, kQualityIds.size()> kQualityPresets{{
    {kQualityIds[0], "Leve", "720p a 30 fps, até 2,5 Mbps", {Codec::H264, 1280, 720, 30, 2500}},
    {kQualityIds[1], "Padrão", "720p a 60 fps, até 4 Mbps", {Codec::H264, 1280, 720, 60, 4000}},
    {kQualityIds[2], "Nítido", "1080p a 60 fps, até 7 Mbps", {Codec::H264, 1920, 1080, 60, 7000}},
}};

// The low track's two sizes, both H.264 at 30 fps (its codec is chosen apart). Every
// transmission starts it at the first; the track policy moves it between them.
inline constexpr std::array<EncoderConfig, 2> kLowTiers{{
    {Codec::H264, 960, 540, 30, 1500},
    {Codec::H264, 1280, 720, 30, 2500},
}};

// One track's encoded picture. `data` belongs to the encoder and stays valid until
// its next encode or close.
struct EncodedFrame {
    const uint8_t* data = nullptr;
    size_t size = 0;
    int64_t timestamp = 0; // capture time in clock ticks
    bool keyframe = false;
    Codec codec = Codec::H264;
    uint32_t qp = 0; // 0: not reported
};

// The output of one source frame for both tracks, indexed by TrackId; an entry is
// null when that track produced nothing. Never both null.
struct EncodedFrames {
    std::array<const EncodedFrame*, kTrackCount> frames{};
};

std::string_view codecName(Codec codec);      // "H.264", "AV1"
std::string_view vendorName(GpuVendor vendor); // "NVIDIA NVENC", ... or "?"
std::string_view trackName(TrackId track);     // "Alta", "Baixa"
uint32_t pciVendorId(GpuVendor vendor);

// H.264 level_idc (ten times the level) for a stream of this size and rate.
uint32_t h264LevelFor(uint32_t width, uint32_t height, uint32_t fps);

// AV1 seq_level_idx for a stream of this size and rate.
uint32_t av1LevelFor(uint32_t width, uint32_t height, uint32_t fps);

} // namespace tz
