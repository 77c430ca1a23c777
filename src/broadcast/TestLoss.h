#pragma once
// Simulated loss on the video of one viewer (--test-loss tab:percent:seconds).
#include <cstdint>
#include <string>

namespace tz {

struct TestLoss {
    std::string tabName; // the viewer whose browser tab has this name
    double percent = 0;
    int32_t seconds = 0;

    friend bool operator==(const TestLoss&, const TestLoss&) = default;
};

} // namespace tz
