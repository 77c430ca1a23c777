#pragma once
// NVIDIA's NVENC interface (FFmpeg's nv-codec-headers), requested as API 13.1.
//
// The header names its own version in NVENCAPI_MINOR_VERSION, from which every
// structure version (the *_VER macros) and the session's apiVersion are built. The
// program needs a 13.1 runtime, so a 13.0 header is made to stamp 13.1 instead, with
// that header's structure layouts; a 13.1 or newer header is used as it is.
#include <ffnvcodec/nvEncodeAPI.h>

#if NVENCAPI_MAJOR_VERSION < 13
#error "NVENC headers 13.0 or newer are needed"
#endif
#if NVENCAPI_MAJOR_VERSION == 13 && NVENCAPI_MINOR_VERSION == 0
#undef NVENCAPI_MINOR_VERSION
#define NVENCAPI_MINOR_VERSION 1
#endif

namespace tz {

// The exports of nvEncodeAPI64.dll, by their documented signatures.
using NvencGetMaxSupportedVersionFn = NVENCSTATUS(NVENCAPI*)(uint32_t* version);
using NvencCreateInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST* functionList);

} // namespace tz
