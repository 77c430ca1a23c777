#pragma once

#include "common.hpp"

namespace rtc {

// One ICE candidate (RFC 8839 "candidate" attribute) and the media section it belongs to.
class Candidate {
public:
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
    enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };

    Candidate();
    // Accepts the attribute value with or without the "a=" and "candidate:" prefixes.
    // Throws std::invalid_argument for a malformed candidate.
    Candidate(string candidate, string mid = "");

    string candidate() const; // "candidate:..." without "a="
    string mid() const;
    void hintMid(string mid);

    Type type() const { return mType; }
    TransportType transportType() const { return mTransportType; }
    string foundation() const { return mFoundation; }
    uint32_t component() const { return mComponent; }
    uint32_t priority() const { return mPriority; }
    string address() const { return mAddress; }
    uint16_t port() const { return mPort; }
    optional<string> relatedAddress() const { return mRelatedAddress; }
    optional<uint16_t> relatedPort() const { return mRelatedPort; }

    operator string() const; // "a=candidate:..."
    bool operator==(const Candidate& other) const;

private:
    string mFoundation;
    uint32_t mComponent = 0;
    string mTransport;
    uint32_t mPriority = 0;
    string mAddress;
    uint16_t mPort = 0;
    string mTypeString;
    Type mType = Type::Unknown;
    TransportType mTransportType = TransportType::Unknown;
    optional<string> mRelatedAddress;
    optional<uint16_t> mRelatedPort;
    string mTail; // remaining extension attributes, kept verbatim
    string mMid;
};

} // namespace rtc
