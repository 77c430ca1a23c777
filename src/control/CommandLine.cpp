/*
 * Turns the process's arguments into a CommandLineOptions and builds the usage text, which is in
 * Portuguese. parseCommandLine walks the list once and hands the values of the test and encoder
 * options to the small parsers above it, which return nothing when a value does not fit their
 * format. Bad input is not reported here: the option just ends up unset. No function changes
 * shared state, so they can be called in any order.
 */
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
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // check is what rejects "10s". A number too large for T comes back as an error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<TestLoss> parseTestLoss(std::string_view value) {
    // The tab name may hold colons itself: split at the last two.
    size_t last = value.rfind(':');
    // With the only colon at index 0, last - 1 below would wrap around and the search would find
    // that same colon again.
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    size_t middle = value.rfind(':', last - 1);
    if (middle == std::string_view::npos) return std::nullopt;

    TestLoss loss;
    // "a:b:5:10" gives the tab name "a:b", 5 percent and 10 seconds.
    loss.tabName = std::string(value.substr(0, middle));
    if (loss.tabName.empty()) return std::nullopt;
    auto percent = parseWhole<double>(value.substr(middle + 1, last - middle - 1), std::chars_format::fixed);
    // Written as a negated range so that "nan", which from_chars accepts, is refused too: it fails
    // both comparisons.
    if (!percent || !(*percent > 0.0 && *percent <= 100.0)) return std::nullopt;
    auto seconds = parseWhole<int32_t>(value.substr(last + 1));
    // from_chars takes a leading minus, so negative values are turned away here along with zero.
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
    // One bad token rejects the whole list, and so does an empty one, as in "aq,". Order is free,
    // and of two presets the last wins: "p2,aq,p5" gives preset 5 with aq on.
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

    // Starts past the program name. An empty list skips the loop and returns the defaults.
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
        if (arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--version") {
            o.version = true;
            continue;
        }
        const bool hasValue = i + 1 < args.size();
        bool matched = false;
        for (const TextOption& t : kText) {
            if (arg != t.name) continue;
            matched = true;
            // The next argument is taken as the value even when it starts with dashes. As the last
            // argument, the option leaves its field unchanged.
            if (hasValue) o.*t.field = args[++i];
            break;
        }
        // Past this point args[i + 1] exists, which the ++i in each branch below relies on.
        if (matched || !hasValue) continue;
        // The result is assigned even when parsing fails, so a later invalid value clears an
        // earlier valid one.
        if (arg == "--test-loss")
            o.testLoss = parseTestLoss(args[++i]);
        else if (arg == "--encoder")
            o.encoder = parseEncoderFamily(args[++i]);
        else if (arg == "--nvenc")
            o.nvencTuning = parseNvencTuning(args[++i]);
    }
    return o;
}

std::string commandLineHelp(std::string_view program) {
    static const char* const kLines[][2] = {
        {"--server URL", "servidor de salas desta execução (não é salvo)"},
        {"--site URL", "endereço do site: base dos links compartilhados e da busca por atualização"},
        {"--name NOME", "seu nome nesta execução (não é salvo)"},
        {"--join LINK|CÓDIGO", "entra nessa sala e já começa a transmitir"},
        {"--password SENHA", "senha da sala do --join, ou da sala nova"},
        {"--capture TEXTO", "na transmissão automática, a primeira fonte cujo nome contém TEXTO"},
        {"--audio NOME|PID", "teste de som: oferece o som desse processo"},
        {"--autostart", "começa a transmitir ao abrir, numa sala nova quando não há --join"},
        {"--test-loss ABA:PCT:S", "teste: descarta PCT% dos pacotes para as abas ABA nos primeiros S s"},
        {"--encoder FAMÍLIA", "nvenc, amf ou qsv: só adaptadores dessa família"},
        {"--nvenc LISTA", "teste do NVENC: p1 a p7, aq, mp, separados por vírgula"},
        {"--headless", "sem janela: transmite pelo console"},
        {"--help", "mostra estas opções"},
        {"--version", "mostra a versão"},
    };
    std::string text = "Uso: " + std::string(program) + " [opções]\n";
    for (const auto& [option, meaning] : kLines) {
        std::string line = "  " + std::string(option);
        // Columns by characters, not bytes: some options hold accented letters.
        size_t width = 0;
        // Counts the bytes that are not UTF-8 continuation bytes: "  --encoder FAMÍLIA" is 20
        // bytes but 19 characters, so it gets 7 spaces.
        for (char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // An option of 26 characters or more still gets one space before its meaning.
        line.append(width < 26 ? 26 - width : 1, ' ');
        text += line + meaning + "\n";
    }
    return text;
}

std::vector<std::string> argumentsFromArgv(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // Stops at argc or at the first null entry, whichever comes first; a null argv gives an empty
    // list.
    for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
    return args;
}

} // namespace tz
