#pragma once
// What the connection takes from the remote side: the answer's checks and which of its
// candidates reach the ICE agent. Plain functions of what the peer sent, so that they
// can be driven with any input (tests/fuzz) without a connection around them.
#include "rtc/candidate.hpp"
#include "rtc/description.hpp"

#include <vector>

typedef struct x509_st X509;

namespace rtc::impl {

// One component: bundle and rtcp-mux.
constexpr uint32_t kIceComponent = 1;

// Why a remote candidate is left out, or `Use`.
enum class CandidateUse {
    Use,
    NotUdp,         // this agent speaks ICE over UDP only
    OtherComponent, // rtcp-mux: only component 1 exists
    Mdns,           // a browser's hidden host address (name.local)
    NotNumeric,     // a name: looking it up would block the thread that asked
};
CandidateUse remoteCandidateUse(const Candidate& candidate);

// Whether libnice reads `host` as an IPv4 or IPv6 address.
bool isNumericAddress(const string& host);

// Throws std::invalid_argument when `answer` cannot answer `offer`: no ICE credentials,
// no fingerprint or one of an algorithm `certificate` cannot be hashed with, a different
// number of sections, a section of another kind or mid, or every section rejected.
void checkAnswer(const Description& offer, const Description& answer, X509* certificate);

// What a datagram on the ICE component carries, by its first bytes (RFC 7983): DTLS
// (20 to 63), RTCP or RTP (128 to 191; RTCP by its packet type, 192 to 223, and at least
// 8 bytes), or something else (STUN is libnice's and never reaches us).
enum class DatagramKind { Other, Dtls, Rtp, Rtcp };
DatagramKind datagramKind(const byte* data, size_t size);

// Whether an RTCP compound speaks about one of `ssrcs` (of every compound when there are
// none): as a report block's source, a feedback's media source, a FIR entry or a REMB
// target. The walk stops at the first packet that is not RTCP version 2 or overruns.
bool rtcpConcerns(const byte* data, size_t size, const std::vector<uint32_t>& ssrcs);

} // namespace rtc::impl
