#pragma once
// The NVENC test override given on the command line (--nvenc): preset, adaptive
// quantisation and quarter-resolution multipass.
#include <fmt/format.h>

#include <optional>
#include <string>

namespace tz {

struct NvencTuning {
    int preset = 4; // P1 .. P7
    bool aq = false;
    bool multipass = false;

    friend bool operator==(const NvencTuning&, const NvencTuning&) = default;
};

// "preset P5, AQ sim, multipass 1/4", as the encoder logs it.
inline std::string nvencTuningText(const NvencTuning& t) {
    return fmt::format("preset P{}, AQ {}, multipass {}", t.preset, t.aq ? "sim" : "não",
                       t.multipass ? "1/4" : "não");
}

// The process-wide override: set once at start-up, before any encoder session opens,
// and only read afterwards. Setting a tuning logs "NVENC: teste com ..."; nothing
// (the default) means preset 4, no AQ, no multipass.
void setNvencTuning(std::optional<NvencTuning> tuning);
std::optional<NvencTuning> nvencTuning();

} // namespace tz
