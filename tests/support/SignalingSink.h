#pragma once
// A way out for a PeerManager's signaling messages that hands each text to a function,
// for the tests and tools that drive the peers without a signaling session.
#include "net/SignalingPeers.h"

#include <functional>
#include <string>
#include <utility>

namespace tz::test {

class SignalingSink final : public ISignalingOut {
public:
    explicit SignalingSink(std::function<bool(const std::string&)> send) : send_(std::move(send)) {}
    bool send(const std::string& text) override { return send_(text); }

private:
    std::function<bool(const std::string&)> send_;
};

} // namespace tz::test
