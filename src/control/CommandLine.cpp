#include "control/CommandLine.h"

#include <charconv>
#include <string>

namespace tz {

namespace {

// The whole text must be the number: no blanks, sign or unit around it.
template <typename T, typename... Extra>
std::optional<T> parseWhole(std::string_view text, Extra... extra) {
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, extra...);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<TestLoss> parseTestLoss(std::string_view value) {
    // The tab name may hold colons itself: split at the last two.
    size_t last = value.rfind(':');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    size_t middle = value.rfind(':', last - 1);
    if (middle == std::string_view::npos) return std::nullopt;

    TestLoss loss;
    loss.tabName = std::string(value.substr(0, middle));
    if (loss.tabName.empty()) return std::nullopt;
    auto percent = parseWhole<double>(value.substr(middle + 1, last - middle - 1), std::chars_format::fixed);
    if (!percent || !(*percent > 0.0 && *percent <= 100.0)) return std::nullopt;
    auto seconds = parseWhole<int32_t>(value.substr(last + 1));
    if (!seconds || *seconds <= 0) return std::nullopt;
    loss.percent = *percent;
    loss.seconds = *seconds;
    return loss;
}

std::optional<GpuVendor> parseEncoderFamily(std::string_view value) {
    if (value == "nvenc") return GpuVendor::Nvidia;
    if (value == "amf") return GpuVendor::Amd;
    if (value == "qsv") return GpuVendor::Intel;
    return std::nullopt;
}

std::optional<NvencTuning> parseNvencTuning(std::string_view value) {
    if (value.empty()) return std::nullopt;
    NvencTuning tuning;
    size_t start = 0;
    while (true) {
        size_t comma = value.find(',', start);
        std::string_view token =
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (token == "aq")
            tuning.aq = true;
        else if (token == "mp")
            tuning.multipass = true;
        else if (token.size() == 2 && token[0] == 'p' && token[1] >= '1' && token[1] <= '7')
            tuning.preset = token[1] - '0';
        else
            return std::nullopt;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return tuning;
}

CommandLineOptions parseCommandLine(const std::vector<std::string>& args) {
    CommandLineOptions o;
    struct TextOption {
        const char* name;
        std::string CommandLineOptions::*field;
    };
    static const TextOption kText[] = {
        {"--server", &CommandLineOptions::server},     {"--site", &CommandLineOptions::site},
        {"--name", &CommandLineOptions::name},         {"--join", &CommandLineOptions::join},
        {"--password", &CommandLineOptions::password}, {"--capture", &CommandLineOptions::capture},
        {"--audio", &CommandLineOptions::audio},
    };

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--autostart") {
            o.autostart = true;
            continue;
        }
        if (arg == "--headless") {
            o.headless = true;
            continue;
        }
        const bool hasValue = i + 1 < args.size();
        bool matched = false;
        for (const TextOption& t : kText) {
            if (arg != t.name) continue;
            matched = true;
            if (hasValue) o.*t.field = args[++i];
            break;
        }
        if (matched || !hasValue) continue;
        if (arg == "--test-loss")
            o.testLoss = parseTestLoss(args[++i]);
        else if (arg == "--encoder")
            o.encoder = parseEncoderFamily(args[++i]);
        else if (arg == "--nvenc")
            o.nvencTuning = parseNvencTuning(args[++i]);
    }
    return o;
}

std::vector<std::string> argumentsFromArgv(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
    return args;
}

} // namespace tz
