#pragma once
// What the user can transmit: top-level windows, whole monitors and the synthetic
// test patterns, plus the small process look-ups the source list and the sound test
// option need.
#include "video/CaptureTarget.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tz {

// Every capturable window (top of the stacking order first, `exclude` left out), then
// every monitor, then the test patterns. Without a reachable display only the test
// patterns are listed. Built afresh on every call.
std::vector<CaptureTarget> listCaptureTargets(WindowHandle exclude);

// The synthetic sources, always at the end of the list: titled
// "Padrão de teste {w}x{h} a {fps} fps", with `hmonitor` = 1, 2, ... so that two of
// them can be told apart by their handles.
std::vector<CaptureTarget> testPatternTargets();

// The platform's IsWindow: the window still exists. False without a display.
bool windowExists(WindowHandle window);

// File name (no folder) of the process's executable, or empty when it cannot be read.
std::string processExeName(uint32_t pid);

// The process meant by `text`: all decimal digits → that process id as given (even if
// no such process runs), `name` its executable name or empty; otherwise the first
// running process whose executable name equals `text` ignoring case, `name` as the
// system writes it. 0 (and `name` empty) when nothing matches.
uint32_t findProcess(const std::string& text, std::string& name);

} // namespace tz
