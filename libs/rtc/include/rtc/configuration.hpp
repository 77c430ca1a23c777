/*
 * Describes the STUN and TURN servers a connection may use, each either parsed from a URL or built
 * from separate fields.
 */
#pragma once

#include "common.hpp"

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // Parses "stun:host[:port]", "stuns:host[:port]",
    // "turn:[user:pass@]host[:port][?transport=udp|tcp]" and "turns:..." (RFC 7064 / 7065).
    // Throws std::invalid_argument for anything else.
    IceServer(const string& url);

    IceServer(string hostname_, uint16_t port_);
    IceServer(string hostname_, uint16_t port_, string username_, string password_,
              RelayType relayType_ = RelayType::TurnUdp);

    string hostname;
    // The standard port for STUN and TURN over UDP and TCP.
    uint16_t port = 3478;
    Type type = Type::Stun;
    string username;
    string password;
    // Has a meaning only when type is Turn.
    RelayType relayType = RelayType::TurnUdp;
};

struct Configuration {
    std::vector<IceServer> iceServers;
};

} // namespace rtc
