/*
 * Checks how an IceServer is filled, from a STUN or TURN URL or from explicit arguments. A table
 * of accepted URLs lists the expected fields, a second list holds URLs that must throw
 * std::invalid_argument, and the last test uses the constructors that take a host and port
 * directly.
 */
#include <rtc/configuration.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace rtc {
namespace {

struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    IceServer::Type type;
    // Compared only for TURN rows. The value in a STUN row merely fills the column and says
    // nothing about the parsed result.
    IceServer::RelayType relay;
    const char* user;
    const char* pass;
};

TEST(IceServer, ParsesStunAndTurnUrls) {
    using T = IceServer::Type;
    using R = IceServer::RelayType;
    // Without a port, stun and turn expect 3478, stuns and turns 5349. Scheme case is ignored, and
    // the brackets around an IPv6 address are removed from the host. In the last row "%40" decodes
    // to '@', so the password may contain the character that separates credentials from the host.
    const Case cases[] = {
        {"stun:stun.example.org", "stun.example.org", 3478, T::Stun, R::TurnUdp, "", ""},
        {"stun:stun.example.org:19302", "stun.example.org", 19302, T::Stun, R::TurnUdp, "", ""},
        {"stuns:stun.example.org", "stun.example.org", 5349, T::Stun, R::TurnTls, "", ""},
        {"STUN:1.2.3.4:1000", "1.2.3.4", 1000, T::Stun, R::TurnUdp, "", ""},
        {"stun:[2001:db8::1]:3479", "2001:db8::1", 3479, T::Stun, R::TurnUdp, "", ""},
        {"stun:[::1]", "::1", 3478, T::Stun, R::TurnUdp, "", ""},
        {"turn:turn.example.org", "turn.example.org", 3478, T::Turn, R::TurnUdp, "", ""},
        {"turn:turn.example.org?transport=udp", "turn.example.org", 3478, T::Turn, R::TurnUdp, "", ""},
        {"turn:turn.example.org:3480?transport=tcp", "turn.example.org", 3480, T::Turn, R::TurnTcp, "", ""},
        {"turns:turn.example.org", "turn.example.org", 5349, T::Turn, R::TurnTls, "", ""},
        {"turns:turn.example.org:443?transport=tcp", "turn.example.org", 443, T::Turn, R::TurnTls, "", ""},
        {"turn:alice:s3cr%40t@turn.example.org:3478", "turn.example.org", 3478, T::Turn, R::TurnUdp,
         "alice", "s3cr@t"},
    };
    for (const auto& c : cases) {
        // Adds the URL to any failure message in this iteration, since the checks below do not
        // name their row.
        SCOPED_TRACE(c.url);
        IceServer s(c.url);
        EXPECT_EQ(s.hostname, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.type, c.type);
        if (c.type == T::Turn) {
            EXPECT_EQ(s.relayType, c.relay);
        }
        EXPECT_EQ(s.username, c.user);
        EXPECT_EQ(s.password, c.pass);
    }
}

TEST(IceServer, RejectsOtherUrls) {
    // Some entries sit just outside a limit: ports 0 and 65536 surround the valid range 1 to
    // 65535, and "%4" is an escape with one digit missing. Others combine parts that are fine
    // alone, such as turns with transport=udp.
    for (const char* url : {"", "stun", "http://example.org", "stun:", "stun::3478", "stun:host:",
                            "stun:host:0", "stun:host:65536", "stun:host:12a", "stun:host?transport=udp",
                            "turn:host?transport=sctp", "turns:host?transport=udp", "stun:[::1",
                            "turn:user:pass@", "turn:host/path", "turn:u:p%4@host"}) {
        EXPECT_THROW(IceServer{std::string(url)}, std::invalid_argument) << url;
    }
}

TEST(IceServer, ExplicitConstructors) {
    IceServer stun("stun.example.org", 19302);
    EXPECT_EQ(stun.type, IceServer::Type::Stun);
    EXPECT_EQ(stun.port, 19302);
    // The five-argument form makes a TURN server, the two-argument form a STUN server. The
    // credentials are given as plain arguments here and not inside a URL.
    IceServer turn("turn.example.org", 443, "u", "p", IceServer::RelayType::TurnTls);
    EXPECT_EQ(turn.type, IceServer::Type::Turn);
    EXPECT_EQ(turn.relayType, IceServer::RelayType::TurnTls);
    EXPECT_EQ(turn.username, "u");
    EXPECT_EQ(turn.password, "p");
}

} // namespace
} // namespace rtc
