/*
 * Feeds argument lists to the command line parser and compares whole option records, so an option
 * that sets an extra field fails just like one that sets too little. Values with their own grammar
 * (loss, encoder, tuning) are tried twice: directly through their parser, and through the full
 * argument walk, where a refused value must leave the field empty. The last tests tie the parser
 * to its surroundings: the process's real arguments and the help text, whose lines are read back
 * and parsed as options.
 */
#include "control/CommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace tz;
using Args = std::vector<std::string>;

namespace {

// Puts a program name in front because the parser skips the first argument; without it the first
// option of each case would be lost. The list is taken by value, so the insertion never touches
// the caller's copy.
CommandLineOptions parse(Args rest) {
    rest.insert(rest.begin(), "TavikZeraro.exe");
    return parseCommandLine(rest);
}

} // namespace

TEST(CommandLine, EveryOptionFillsItsField) {
    CommandLineOptions o = parse({"--server", "https://salas.example", "--site", "https://site.example", "--name",
                                  "Zé", "--join", "ABCDEF", "--password", "segredo", "--capture", "Monitor 2",
                                  "--audio", "1234", "--autostart", "--test-loss", "aba:5:10", "--encoder", "amf",
                                  "--nvenc", "p2,mp", "--headless"});
    CommandLineOptions expected;
    expected.server = "https://salas.example";
    expected.site = "https://site.example";
    expected.name = "Zé";
    expected.join = "ABCDEF";
    expected.password = "segredo";
    expected.capture = "Monitor 2";
    expected.audio = "1234";
    expected.autostart = true;
    // The value splits at its colons: "aba:5:10" gives the name "aba", 5 percent and the whole
    // number 10.
    expected.testLoss = TestLoss{"aba", 5.0, 10};
    expected.encoder = GpuVendor::Amd;
    // "p2,mp" names a preset and multipass but not aq, so the middle flag stays false.
    expected.nvencTuning = NvencTuning{2, false, true};
    expected.headless = true;
    EXPECT_EQ(o, expected);
}

TEST(CommandLine, WalkRules) {
    struct Case {
        const char* what;
        Args args;
        std::function<void(CommandLineOptions&)> expect; // applied to an empty record
    };
    // Each row starts from an empty record and states only what should differ from it. Repeated
    // options show that the last one decides even when it is invalid: "a:5:10" followed by
    // "a:0:10" leaves no loss at all, not the first one. An option that lacks its value at the end
    // of the list leaves its field as it was.
    const Case cases[] = {
        {"nothing", {}, [](CommandLineOptions&) {}},
        {"a value option last is ignored", {"--join", "ABCDEF", "--name"},
         [](CommandLineOptions& o) { o.join = "ABCDEF"; }},
        {"another case is not an option", {"--Server", "http://x.example"}, [](CommandLineOptions&) {}},
        {"the argument after an unknown one is read on its own", {"--Server", "--autostart"},
         [](CommandLineOptions& o) { o.autostart = true; }},
        {"a value is taken even when it looks like an option", {"--name", "--autostart"},
         [](CommandLineOptions& o) { o.name = "--autostart"; }},
        {"later replaces earlier", {"--name", "Ana", "--name", "Bia"}, [](CommandLineOptions& o) { o.name = "Bia"; }},
        {"an empty value means not given", {"--server", ""}, [](CommandLineOptions&) {}},
        {"prefixes and suffixes do not match", {"--server=http://x", "-server", "--autostartx", "--"},
         [](CommandLineOptions&) {}},
        {"an invalid later loss removes a valid earlier one", {"--test-loss", "a:5:10", "--test-loss", "a:0:10"},
         [](CommandLineOptions&) {}},
        {"a valid later loss replaces an earlier one", {"--test-loss", "a:5:10", "--test-loss", "b:1:2"},
         [](CommandLineOptions& o) { o.testLoss = TestLoss{"b", 1.0, 2}; }},
        {"an invalid later encoder means automatic", {"--encoder", "qsv", "--encoder", "NVENC"},
         [](CommandLineOptions&) {}},
        {"an invalid later tuning removes an earlier one", {"--nvenc", "aq", "--nvenc", "p8"},
         [](CommandLineOptions&) {}},
        {"loss, encoder and tuning without a value are ignored", {"--encoder", "nvenc", "--test-loss"},
         [](CommandLineOptions& o) { o.encoder = GpuVendor::Nvidia; }},
        {"flags repeat harmlessly", {"--autostart", "x", "--autostart"},
         [](CommandLineOptions& o) { o.autostart = true; }},
        {"help and version are flags", {"--version", "--help"},
         [](CommandLineOptions& o) { o.help = o.version = true; }},
        {"help as a value is the value", {"--name", "--help"}, [](CommandLineOptions& o) { o.name = "--help"; }},
        {"only the exact spelling asks for help", {"-h", "--Help", "-help", "--versão"}, [](CommandLineOptions&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandLineOptions expected;
        c.expect(expected);
        EXPECT_EQ(parse(c.args), expected);
    }
    // A list without even a program name must give the defaults, so the walk may not assume that a
    // first element exists.
    EXPECT_EQ(parseCommandLine({}), CommandLineOptions{});
    EXPECT_EQ(parseCommandLine({"--autostart"}), CommandLineOptions{}) << "the first argument is the program";
}

TEST(CommandLine, TestLossValues) {
    struct Case {
        const char* value;
        std::optional<TestLoss> loss;
    };
    // The name is whatever precedes the last two colons, so it may contain colons itself:
    // "sala:de:teste:2.5:10" splits into "sala:de:teste", 2.5 and 10, and "::5:10" has the name
    // ":". The percentage must be above 0 and at most 100, in plain decimal digits, without
    // exponent, sign, space or percent symbol. The last number must be whole and lie between 1 and
    // 2147483647, the largest 32-bit signed value.
    const Case cases[] = {
        {"sala:de:teste:2.5:10", TestLoss{"sala:de:teste", 2.5, 10}},
        {"Aba:100:1", TestLoss{"Aba", 100.0, 1}},
        {"x:0.01:2147483647", TestLoss{"x", 0.01, 2147483647}},
        {"::5:10", TestLoss{":", 5.0, 10}},
        {":5:10", std::nullopt},       // empty tab name
        {"x:0:10", std::nullopt},      // zero percent
        {"x:100.5:10", std::nullopt},
        {"x:-5:10", std::nullopt},
        {"x:5:0", std::nullopt},
        {"x:5:-1", std::nullopt},
        {"x:5:2147483648", std::nullopt},
        {"x:5:1.5", std::nullopt},
        {"x:5:", std::nullopt},
        {"x::10", std::nullopt},
        {"x:5", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"x:5%:10", std::nullopt},
        {"x: 5:10", std::nullopt},
        {"x:nan:10", std::nullopt},
        {"x:1e1:10", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseTestLoss(c.value), c.loss);
        // The same text through the whole walk must agree with the direct call, including the
        // empty string, which counts as not given.
        EXPECT_EQ(parse({"--test-loss", c.value}).testLoss, c.loss);
    }
}

TEST(CommandLine, EncoderFamilies) {
    EXPECT_EQ(parseEncoderFamily("nvenc"), GpuVendor::Nvidia);
    EXPECT_EQ(parseEncoderFamily("amf"), GpuVendor::Amd);
    EXPECT_EQ(parseEncoderFamily("qsv"), GpuVendor::Intel);
    // Near misses: the match is exact, so other letter case or a trailing space is refused rather
    // than corrected.
    for (const char* v : {"NVENC", "Amf", "qsv ", "", "auto", "x264"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(parseEncoderFamily(v), std::nullopt);
        EXPECT_EQ(parse({"--encoder", v}).encoder, std::nullopt);
    }
}

TEST(CommandLine, NvencTuningValues) {
    struct Case {
        const char* value;
        std::optional<NvencTuning> tuning;
    };
    // Parts are separated by commas and applied from left to right over a default of preset 4 with
    // both flags off. So "mp" alone gives {4, false, true}, and in "p2,p6" the later preset wins.
    // Presets run from 1 to 7, and one bad or empty part, as in "p5,", refuses the whole value
    // instead of keeping the good parts.
    const Case cases[] = {
        {"p5,aq", NvencTuning{5, true, false}},
        {"mp", NvencTuning{4, false, true}},
        {"aq", NvencTuning{4, true, false}},
        {"p1,aq,mp", NvencTuning{1, true, true}},
        {"p7", NvencTuning{7, false, false}},
        {"p2,p6", NvencTuning{6, false, false}},
        {"p8", std::nullopt},
        {"p0", std::nullopt},
        {"p5,x", std::nullopt},
        {"", std::nullopt},
        {"p5,", std::nullopt},
        {",aq", std::nullopt},
        {"P5", std::nullopt},
        {"AQ", std::nullopt},
        {"p5, aq", std::nullopt},
        {"aqm", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseNvencTuning(c.value), c.tuning);
        EXPECT_EQ(parse({"--nvenc", c.value}).nvencTuning, c.tuning);
    }
    EXPECT_EQ(nvencTuningText(NvencTuning{5, true, false}), "preset P5, AQ sim, multipass não");
    EXPECT_EQ(nvencTuningText(NvencTuning{4, false, true}), "preset P4, AQ não, multipass 1/4");
}

TEST(CommandLine, JoinWithPasswordAndAutostartAlone) {
    CommandLineOptions join = parse({"--join", "ABCDEF", "--password", "abcd"});
    EXPECT_EQ(join.join, "ABCDEF");
    EXPECT_EQ(join.password, "abcd");
    EXPECT_FALSE(join.autostart);

    CommandLineOptions alone = parse({"--autostart"});
    CommandLineOptions expected;
    expected.autostart = true;
    EXPECT_EQ(alone, expected);
}

TEST(CommandLine, ArgumentsComeFromTheProcess) {
    // The count passed below is 3, which leaves out the closing null pointer; building a string
    // from that pointer would be undefined.
    const char* argv[] = {"prog", "--name", "Zé Ninguém", nullptr};
    EXPECT_EQ(argumentsFromArgv(3, argv), (Args{"prog", "--name", "Zé Ninguém"}));
    EXPECT_EQ(parseCommandLine(argumentsFromArgv(3, argv)).name, "Zé Ninguém");

    // The test runner's own command line: the program first, then its arguments.
    Args self = processArguments();
    // Must stop the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(self.empty());
    // Searches for the name instead of comparing it, since the first argument may carry a
    // directory or an extension.
    EXPECT_NE(self.front().find("control_command_line_test"), std::string::npos) << self.front();
}

// Each option line of the help names an option the parser takes: given with a valid
// value, it changes the parsed options.
TEST(CommandLine, HelpListsOptionsTheParserKnows) {
    const std::string help = commandLineHelp("vazezizidar");
    // rfind with position 0 can match only at the start, so this is a prefix test. The walk below
    // relies on this first line being the usage line, which it skips.
    ASSERT_EQ(help.rfind("Uso: vazezizidar [opções]\n", 0), 0u) << help;
    // Options that check their value need a valid one here, or the parser would drop it and the
    // option would look unknown. The others accept any text that is not empty, so "x" serves.
    const std::map<std::string, std::string> validValue = {
        {"--test-loss", "aba:5:10"}, {"--encoder", "amf"}, {"--nvenc", "aq"}};
    std::vector<std::string> seen;
    size_t start = help.find('\n') + 1;
    while (start < help.size()) {
        // Every help line, the last one too, has to end in a newline. Otherwise end is npos, start
        // wraps round to 0, and the next pass fails on the usage line.
        const size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        start = end + 1;
        SCOPED_TRACE(line);
        ASSERT_EQ(line.rfind("  --", 0), 0u);
        // Takes the text from column 2 up to the next space. For "  --name" that space is at 8, so
        // 8 - 2 = 6 characters are kept.
        const std::string option = line.substr(2, line.find(' ', 2) - 2);
        // Looks at the character after the single space that follows the option. A placeholder for
        // a value starts right there, while a flag is padded with at least one more space. For
        // "--name" this is column 2 + 6 + 1 = 9.
        const bool takesValue = line[2 + option.size() + 1] != ' ';
        Args args{option};
        if (takesValue) args.push_back(validValue.count(option) ? validValue.at(option) : "x");
        EXPECT_NE(parse(args), CommandLineOptions{});
        if (takesValue) {
            EXPECT_EQ(parse({option}), CommandLineOptions{}) << "a value option without its value";
        }
        seen.push_back(option);
    }
    // The loop above would also pass on a help text that lists no options, so a few are required
    // by name.
    for (const char* option : {"--server", "--join", "--autostart", "--headless", "--help", "--version"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), option), seen.end()) << option;
}
