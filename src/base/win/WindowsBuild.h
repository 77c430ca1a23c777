#pragma once
// The Windows build the program runs on, as RtlGetVersion reports it (GetVersionEx
// answers what the manifest lets it).
#include <cstdint>

namespace tz {

// Windows 10 version 2004: process-loopback sound capture (documented from 20348, working
// from here on), excluding the program's window from capture (WDA_EXCLUDEFROMCAPTURE) and
// the capture's cursor switch.
inline constexpr uint32_t kMinWindowsBuild = 19041;

// 0 when it cannot be read.
uint32_t windowsBuild();

} // namespace tz
