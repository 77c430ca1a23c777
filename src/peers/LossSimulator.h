#pragma once
// Drops a share of a connection's RTP packets during its first seconds, for the
// --test-loss option. RTCP always passes.
#include "base/Clock.h"

#include <rtc/rtc.hpp>

#include <cstdint>
#include <random>

namespace tz {

class LossSimulator final : public rtc::MediaHandler {
public:
    LossSimulator(double percent, int32_t seconds, const IClock& clock);

    void outgoing(rtc::message_vector& messages, const rtc::message_callback& send) override;

private:
    const IClock& clock_;
    const double dropProbability_;
    const int64_t windowTicks_;
    int64_t start_ = 0;
    std::minstd_rand generator_{12345};
    std::uniform_real_distribution<double> distribution_{0.0, 1.0};
};

} // namespace tz
