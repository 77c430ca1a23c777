#pragma once
// NVIDIA's NVENC interface (FFmpeg's nv-codec-headers), API 13.0.
//
// The header names its own version in NVENCAPI_MINOR_VERSION, from which every
// structure version (the *_VER macros) and the session's apiVersion are built, and a
// driver refuses structures of an API newer than its own. API 13.0 is what drivers 570
// and newer speak, the R580 branch included, the last one for GTX 900 and 10 cards;
// 13.1 needs a 610 driver. Nothing of 13.1 is used, so the build takes the 13.0 header
// as it is and no other.
#include <ffnvcodec/nvEncodeAPI.h>

#if NVENCAPI_MAJOR_VERSION != 13 || NVENCAPI_MINOR_VERSION != 0
#error "The NVENC headers must be those of API 13.0 (nv-codec-headers / ffnvcodec 13.0.x): a newer header stamps a version that drivers older than its own refuse"
#endif

namespace tz {

// The exports of nvEncodeAPI64.dll, by their documented signatures.
using NvencGetMaxSupportedVersionFn = NVENCSTATUS(NVENCAPI*)(uint32_t* version);
using NvencCreateInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST* functionList);

// The runtime the program needs, as NvEncodeAPIGetMaxSupportedVersion reports it
// (major * 16 + minor): the header's own.
constexpr uint32_t kNvencMinVersion = NVENCAPI_MAJOR_VERSION << 4 | NVENCAPI_MINOR_VERSION;

} // namespace tz
