#pragma once
// The encoders of this build, one family per GPU vendor: NVENC, AMF and Quick Sync on
// Windows, libavcodec's hardware families on Linux. The one way to make an encoder of
// a family; each video platform makes its encoders through it.
#include "base/Clock.h"
#include "video/EncoderTypes.h"
#include "video/IEncoder.h"

#include <memory>

namespace tz {

// A new, closed encoder of the vendor's family, spacing key frames in `clock`'s ticks;
// null for an unknown vendor.
std::unique_ptr<IEncoder> createEncoder(GpuVendor vendor, IClock& clock = systemClock());

} // namespace tz
