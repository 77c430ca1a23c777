/*
 * Checks that ICE candidate text is parsed into typed fields and written back in one canonical
 * form. Each table row carries an input line with the values expected from it, and a single
 * parameterised body builds a Candidate, compares its accessors and feeds its output back into the
 * constructor. Two plain tests add the related address fields and the inputs that the constructor
 * has to refuse with std::invalid_argument. The tests share no mutable state, so they can run in
 * any order.
 */
#include <rtc/candidate.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

namespace {

using rtc::Candidate;

// One row pairs an input with its expected parse. text may carry an "a=" prefix or a trailing
// CRLF, while canonical has neither, so the two differ for the LibniceHost and RelayedWithLineEnd
// rows and match in the others.
struct ParseCase {
    const char* name;
    const char* text;
    Candidate::Type type;
    Candidate::TransportType transport;
    const char* address;
    uint16_t port;
    uint32_t priority;
    const char* canonical; // candidate() output
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ParseCase. Without it, a failing row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.text; }

class CandidateParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CandidateParse, ReadsFieldsAndWritesThemBack) {
    const auto& c = GetParam();
    // The mid is passed separately because the candidate text does not contain one. None of the
    // rows mentions "video", so the mid() check below can only pass through this argument.
    const Candidate candidate(c.text, "video");
    EXPECT_EQ(candidate.type(), c.type);
    EXPECT_EQ(candidate.transportType(), c.transport);
    EXPECT_EQ(candidate.address(), c.address);
    EXPECT_EQ(candidate.port(), c.port);
    EXPECT_EQ(candidate.priority(), c.priority);
    EXPECT_EQ(candidate.mid(), "video");
    EXPECT_EQ(candidate.candidate(), c.canonical);
    // The string conversion differs from candidate() by its "a=" prefix, which it adds even when
    // the input had none.
    EXPECT_EQ(std::string(candidate), std::string("a=") + c.canonical);
    // What candidate() writes parses to the same candidate.
    EXPECT_EQ(Candidate(candidate.candidate()), candidate);
}

// The lambda at the end turns each row's name into the test name. GoogleTest requires these names
// to be unique and made of letters, digits or underscores, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(
    Candidates, CandidateParse,
    testing::Values(
        // as libnice writes a host candidate
        ParseCase{"LibniceHost", "a=candidate:1 1 UDP 2015363327 198.18.0.1 45671 typ host", Candidate::Type::Host,
                  Candidate::TransportType::Udp, "198.18.0.1", 45671, 2015363327,
                  "candidate:1 1 UDP 2015363327 198.18.0.1 45671 typ host"},
        // as Chromium trickles it: extension attributes are kept
        ParseCase{"ChromiumHost", "candidate:3855656780 1 udp 2113937151 198.18.0.1 57958 typ host generation 0 "
                  "ufrag 8AwV network-id 1",
                  Candidate::Type::Host, Candidate::TransportType::Udp, "198.18.0.1", 57958, 2113937151,
                  "candidate:3855656780 1 udp 2113937151 198.18.0.1 57958 typ host generation 0 "
                  "ufrag 8AwV network-id 1"},
        ParseCase{"ServerReflexive", "candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 10.0.0.2 "
                  "rport 50000 generation 0",
                  Candidate::Type::ServerReflexive, Candidate::TransportType::Udp, "203.0.113.7", 61000,
                  1677729535,
                  "candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 10.0.0.2 "
                  "rport 50000 generation 0"},
        ParseCase{"PeerReflexive", "candidate:5 1 UDP 1862270975 198.18.0.2 3333 typ prflx", Candidate::Type::PeerReflexive,
                  Candidate::TransportType::Udp, "198.18.0.2", 3333, 1862270975,
                  "candidate:5 1 UDP 1862270975 198.18.0.2 3333 typ prflx"},
        ParseCase{"RelayedWithLineEnd", "candidate:7 1 UDP 16777215 192.0.2.10 49152 typ relay raddr 0.0.0.0 rport 0\r\n",
                  Candidate::Type::Relayed, Candidate::TransportType::Udp, "192.0.2.10", 49152, 16777215,
                  "candidate:7 1 UDP 16777215 192.0.2.10 49152 typ relay raddr 0.0.0.0 rport 0"},
        ParseCase{"TcpIpv6", "candidate:9 1 tcp 1518280447 2001:db8::1 9 typ host tcptype active",
                  Candidate::Type::Host, Candidate::TransportType::TcpActive, "2001:db8::1", 9, 1518280447,
                  "candidate:9 1 tcp 1518280447 2001:db8::1 9 typ host tcptype active"},
        ParseCase{"UnknownType", "candidate:1 1 udp 1 example.local 5000 typ weird", Candidate::Type::Unknown,
                  Candidate::TransportType::Udp, "example.local", 5000, 1,
                  "candidate:1 1 udp 1 example.local 5000 typ weird"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Candidate, RelatedAddressIsRead) {
    // No mid is given here, so the text alone has to be enough to build a candidate.
    const Candidate candidate("candidate:2 1 UDP 1 203.0.113.7 61000 typ srflx raddr 10.0.0.2 rport 50000");
    EXPECT_EQ(candidate.relatedAddress(), "10.0.0.2");
    EXPECT_EQ(candidate.relatedPort(), 50000);
    EXPECT_EQ(candidate.foundation(), "2");
    EXPECT_EQ(candidate.component(), 1u);
}

TEST(Candidate, MalformedTextThrows) {
    for (const char* text : {
             "",
             "candidate:",
             "a=candidate:1 1 UDP 2015363327 198.18.0.1 45671",          // no type
             "candidate:1 1 UDP 2015363327 198.18.0.1 45671 host host",  // no "typ"
             "candidate:1 1 UDP prio 198.18.0.1 45671 typ host",         // priority not a number
             "candidate:1 1 UDP 1 198.18.0.1 70000 typ host",            // port out of range
             "candidate:1 0 UDP 1 198.18.0.1 5000 typ host",             // component 0
             "candidate:1 1 UDP 1 198.18.0.1 5000 typ srflx raddr 1.2.3.4 rport x",
             "hello world",
         }) {
        // Any other exception type also fails the check. The streamed text tells which entry of
        // the loop was accepted or threw something else.
        EXPECT_THROW(Candidate(text, "video"), std::invalid_argument) << text;
    }
}

} // namespace
