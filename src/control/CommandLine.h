#pragma once
// The command line: read once at start-up, never saved.
#include "broadcast/TestLoss.h"
#include "video/EncoderTypes.h"
#include "video/NvencTuning.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz {

// An empty string means the option was not given.
struct CommandLineOptions {
    std::string server;
    std::string site;
    std::string name;
    std::string join;
    std::string password;
    std::string capture;
    std::string audio;
    bool autostart = false;
    std::optional<TestLoss> testLoss;
    std::optional<GpuVendor> encoder;
    std::optional<NvencTuning> nvencTuning;
    // Linux port: run without a window (the program still starts, transmits and
    // logs; there is nothing to draw).
    bool headless = false;

    friend bool operator==(const CommandLineOptions&, const CommandLineOptions&) = default;
};

// `args` as the process received them, the program first (it is skipped). Options
// match exactly; anything else is ignored; a later option replaces an earlier one.
CommandLineOptions parseCommandLine(const std::vector<std::string>& args);

// The values of single options; nothing when the value is not valid.
std::optional<TestLoss> parseTestLoss(std::string_view value);
std::optional<GpuVendor> parseEncoderFamily(std::string_view value);
std::optional<NvencTuning> parseNvencTuning(std::string_view value);

// main()'s arguments as UTF-8 strings.
std::vector<std::string> argumentsFromArgv(int argc, const char* const* argv);

// The process's own command line split into UTF-8 arguments, the program first
// (Windows: GetCommandLineW split by CommandLineToArgvW; Linux: /proc/self/cmdline).
std::vector<std::string> processArguments();

} // namespace tz
