#pragma once
// The encoders of this build, one family per GPU vendor: NVENC, AMF and Quick Sync on
// Windows, libavcodec's hardware families on Linux.
#include "video/EncoderTypes.h"
#include "video/IEncoder.h"

#include <memory>

namespace tz {

// A new, closed encoder of the vendor's family; null for an unknown vendor.
std::unique_ptr<IEncoder> createEncoder(GpuVendor vendor);

} // namespace tz
