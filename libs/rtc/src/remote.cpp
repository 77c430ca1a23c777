/*
 * Sorts and checks what the peer sends, before it can touch connection state. Nothing here keeps
 * state between calls: each function works from its arguments and reports by return value, except
 * the answer check, which throws at the first mismatch. The two byte-level functions do their own
 * bounds checks, so a short or malformed datagram yields a plain result rather than a read past
 * its end.
 */
#include "remote.hpp"

#include "dtlstransport.hpp"

#include <agent.h>

#include <algorithm>
#include <stdexcept>

namespace rtc::impl {
namespace {

// Reads a big-endian (network order) value; the caller must have checked that four bytes are
// there. Widening before the shift keeps a top byte of 128 or more out of a signed int's sign bit.
uint32_t readUint32(const byte* p) {
    return std::to_integer<uint32_t>(p[0]) << 24 | std::to_integer<uint32_t>(p[1]) << 16 |
           std::to_integer<uint32_t>(p[2]) << 8 | std::to_integer<uint32_t>(p[3]);
}

} // namespace

bool isNumericAddress(const string& host) {
    NiceAddress address;
    nice_address_init(&address);
    return nice_address_set_from_string(&address, host.c_str());
}

CandidateUse remoteCandidateUse(const Candidate& candidate) {
    if (candidate.transportType() != Candidate::TransportType::Udp) return CandidateUse::NotUdp;
    if (candidate.component() != kIceComponent) return CandidateUse::OtherComponent;
    const string host = candidate.address();
    // Tested before the numeric check, which would otherwise report these names as NotNumeric. The
    // size test also keeps the subtraction from wrapping on short hosts.
    if (host.size() > 6 && host.compare(host.size() - 6, 6, ".local") == 0) return CandidateUse::Mdns;
    if (!isNumericAddress(host)) return CandidateUse::NotNumeric;
    return CandidateUse::Use;
}

void checkAnswer(const Description& offer, const Description& answer, X509* certificate) {
    if (answer.type() != Description::Type::Answer && answer.type() != Description::Type::Pranswer)
        throw std::invalid_argument("The remote description is not an answer");
    if (!answer.iceUfrag() || !answer.icePwd())
        throw std::invalid_argument("The remote description has no ICE credentials");
    const auto algorithm = answer.fingerprintAlgorithm();
    const auto fingerprint = answer.fingerprint();
    if (!algorithm || !fingerprint) throw std::invalid_argument("The remote description has no DTLS fingerprint");
    // The hash is computed only to learn whether the algorithm is supported; the peer's
    // fingerprint value is not compared here.
    if (!certificateFingerprint(certificate, *algorithm))
        throw std::invalid_argument("Unsupported fingerprint algorithm \"" + *algorithm + "\"");
    if (answer.mediaCount() != offer.mediaCount())
        throw std::invalid_argument("The remote description has " + std::to_string(answer.mediaCount()) +
                                    " media sections, the offer " + std::to_string(offer.mediaCount()));
    bool anyAccepted = false;
    for (int i = 0; i < answer.mediaCount(); ++i) {
        const auto* remote = std::get<0>(answer.media(i));
        const auto* local = std::get<0>(offer.media(i));
        // Sections pair up by index. An empty remote mid is accepted, so position and type alone
        // decide then.
        if (remote->type() != local->type() || (!remote->mid().empty() && remote->mid() != local->mid()))
            throw std::invalid_argument("Media section " + std::to_string(i) +
                                        " of the remote description does not match the offer");
        if (!remote->isRemoved()) anyAccepted = true;
    }
    if (!anyAccepted) throw std::invalid_argument("The remote description rejects every media section");
}

DatagramKind datagramKind(const byte* data, size_t size) {
    if (size == 0) return DatagramKind::Other;
    const auto first = std::to_integer<unsigned>(data[0]);
    if (first >= 20 && first <= 63) return DatagramKind::Dtls;
    if (first < 128 || first > 191 || size < 8) return DatagramKind::Other;
    const auto type = std::to_integer<unsigned>(data[1]);
    // In RTP this byte is the marker bit plus a 7-bit payload type: type 96 with the marker set
    // reads 224 and stays RTP, while types 64 to 95 with the marker would read as RTCP.
    return type >= 192 && type <= 223 ? DatagramKind::Rtcp : DatagramKind::Rtp;
}

bool rtcpConcerns(const byte* data, size_t size, const std::vector<uint32_t>& ssrcs) {
    if (ssrcs.empty()) return true;
    auto ours = [&](uint32_t ssrc) { return std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end(); };
    size_t offset = 0;
    while (offset + 4 <= size) {
        const byte* p = data + offset;
        const unsigned first = std::to_integer<unsigned>(p[0]);
        if ((first >> 6) != 2) break;
        // The header field counts 32-bit words minus one, so 7 means 32 bytes. The result is at
        // least 4, so the walk always advances.
        const size_t length =
            (size_t(std::to_integer<unsigned>(p[2]) << 8 | std::to_integer<unsigned>(p[3])) + 1) * 4;
        if (length > size - offset) break;
        const unsigned count = first & 0x1F;
        const unsigned type = std::to_integer<unsigned>(p[1]);
        if (type == 200 || type == 201) { // SR, RR: report blocks about the media sources
            // Bytes ahead of the first 24-byte report block. An RR with one block is 8 + 24 = 32
            // bytes, and its source is read at offset 8.
            const size_t blocks = type == 200 ? 28 : 8;
            for (unsigned i = 0; i < count && blocks + (i + 1) * 24 <= length; ++i)
                if (ours(readUint32(p + blocks + i * 24))) return true;
        } else if (type == 205 || type == 206) { // feedback: media source, FCI targets
            if (length >= 12 && ours(readUint32(p + 8))) return true;
            // FIR and REMB name their targets in the payload and normally leave the media source
            // zero, so the test above misses them.
            if (type == 206 && count == 4) // FIR: SSRCs in the FCI entries
                for (size_t at = 12; at + 8 <= length; at += 8)
                    if (ours(readUint32(p + at))) return true;
            if (type == 206 && count == 15 && length >= 20) { // REMB: listed SSRCs
                const unsigned n = std::to_integer<unsigned>(p[16]);
                for (unsigned i = 0; i < n && 20 + (i + 1) * 4 <= length; ++i)
                    if (ours(readUint32(p + 20 + i * 4))) return true;
            }
        }
        offset += length;
    }
    return false;
}

} // namespace rtc::impl
