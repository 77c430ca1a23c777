// The command line: arguments separated by NUL bytes, the program name first.
#include "FuzzSupport.h"
#include "control/CommandLine.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    for (auto part : tz::fuzz::split(tz::fuzz::asText(data, size), '\0')) args.emplace_back(part);
    const tz::CommandLineOptions options = tz::parseCommandLine(args);
    if (options.testLoss) {
        FUZZ_CHECK(!options.testLoss->tabName.empty());
        FUZZ_CHECK(options.testLoss->percent > 0 && options.testLoss->percent <= 100);
        FUZZ_CHECK(options.testLoss->seconds > 0);
    }
    if (options.nvencTuning) FUZZ_CHECK(options.nvencTuning->preset >= 1 && options.nvencTuning->preset <= 7);
    // Every option's value is one of the arguments as given.
    for (const std::string* value : {&options.server, &options.site, &options.name, &options.join,
                                     &options.password, &options.capture, &options.audio}) {
        if (!value->empty()) FUZZ_CHECK(std::find(args.begin() + 1, args.end(), *value) != args.end());
    }
    return 0;
}
