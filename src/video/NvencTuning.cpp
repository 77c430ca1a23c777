/*
 * Holds the NVENC override in one plain variable without a lock, and logs each non-empty setting.
 */
#include "video/NvencTuning.h"

#include "base/Log.h"

namespace tz {
namespace {
std::optional<NvencTuning> gTuning;
}

void setNvencTuning(std::optional<NvencTuning> tuning) {
    gTuning = tuning;
    if (tuning) logFormat("NVENC: teste com {}", nvencTuningText(*tuning));
}

std::optional<NvencTuning> nvencTuning() { return gTuning; }

} // namespace tz
