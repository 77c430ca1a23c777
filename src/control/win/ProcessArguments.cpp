#include "base/win/Utf16.h"
#include "control/CommandLine.h"

#include <windows.h>
#include <shellapi.h>

namespace tz {

// The shell's splitting rules (quotes, backslashes), as every Windows program sees
// its own command line.
std::vector<std::string> processArguments() {
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return args;
    args.reserve(size_t(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) args.push_back(wideToUtf8(argv[i]));
    LocalFree(argv);
    return args;
}

} // namespace tz
