/*
 * Turns the text of one ICE candidate into fields and back. The constructor does all the parsing
 * and throws std::invalid_argument, quoting the text as given, when a required field is bad. The
 * transport and type are stored as spelled and also mapped to enumerations through lowercase
 * copies, so candidate() can write back the received spelling while comparisons ignore case.
 * Extension pairs other than raddr and rport are carried in mTail, so they survive the round trip.
 */
#include "rtc/candidate.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <stdexcept>

namespace rtc {
namespace {

bool startsWith(const string& text, const string& prefix) {
    // A text shorter than the prefix compares unequal, so it needs no length check of its own.
    return text.compare(0, prefix.size(), prefix) == 0;
}

string lower(string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Accepts only text that is a number from end to end and fits T. For the uint16_t of rport, "5000"
// passes, "65536" fails by overflow and "80x" fails because parsing stops before the x.
template <typename T>
bool parseNumber(const string& text, T& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void malformed(const string& text, const char* why) {
    throw std::invalid_argument("Invalid ICE candidate \"" + text + "\": " + why);
}

} // namespace

Candidate::Candidate() = default;

Candidate::Candidate(string candidate, string mid) : mMid(std::move(mid)) {
    const string original = candidate;
    while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n' ||
                                  candidate.back() == ' '))
        candidate.pop_back();
    // Both prefixes are optional, and the order matters: "a=candidate:1 1 UDP ..." loses "a="
    // first and only then starts with "candidate:".
    if (startsWith(candidate, "a=")) candidate.erase(0, 2);
    if (startsWith(candidate, "candidate:")) candidate.erase(0, 10);

    std::istringstream in(candidate);
    std::vector<string> fields;
    for (string field; in >> field;) fields.push_back(std::move(field));
    // foundation component transport priority address port "typ" type
    if (fields.size() < 8) malformed(original, "too few fields");
    if (fields[0].empty() || fields[0].size() > 32) malformed(original, "bad foundation");
    mFoundation = fields[0];
    if (!parseNumber(fields[1], mComponent) || mComponent < 1 || mComponent > 256)
        malformed(original, "bad component");
    mTransport = fields[2];
    if (!parseNumber(fields[3], mPriority)) malformed(original, "bad priority");
    mAddress = fields[4];
    if (mAddress.empty()) malformed(original, "empty address");
    if (!parseNumber(fields[5], mPort)) malformed(original, "bad port");
    if (fields[6] != "typ") malformed(original, "missing \"typ\"");
    mTypeString = fields[7];

    const string type = lower(mTypeString);
    if (type == "host") mType = Type::Host;
    else if (type == "srflx") mType = Type::ServerReflexive;
    else if (type == "prflx") mType = Type::PeerReflexive;
    else if (type == "relay") mType = Type::Relayed;
    else mType = Type::Unknown;

    const string transport = lower(mTransport);
    optional<string> tcpType;
    std::vector<string> rest;
    for (size_t i = 8; i < fields.size(); i += 2) { // key value pairs
        const string key = fields[i];
        if (i + 1 >= fields.size()) {
            rest.push_back(key);
            break;
        }
        const string& value = fields[i + 1];
        if (key == "raddr") {
            mRelatedAddress = value;
        } else if (key == "rport") {
            uint16_t port = 0;
            if (!parseNumber(value, port)) malformed(original, "bad rport");
            mRelatedPort = port;
        } else {
            // The tcptype pair is read here and still goes into the tail, which is where
            // candidate() gets it from.
            if (key == "tcptype") tcpType = lower(value);
            rest.push_back(key);
            rest.push_back(value);
        }
    }
    for (const auto& field : rest) mTail += (mTail.empty() ? "" : " ") + field;

    if (transport == "udp") {
        mTransportType = TransportType::Udp;
    } else if (transport == "tcp") {
        if (!tcpType) mTransportType = TransportType::TcpUnknown;
        else if (*tcpType == "active") mTransportType = TransportType::TcpActive;
        else if (*tcpType == "passive") mTransportType = TransportType::TcpPassive;
        else if (*tcpType == "so") mTransportType = TransportType::TcpSo;
        else mTransportType = TransportType::TcpUnknown;
    } else {
        mTransportType = TransportType::Unknown;
    }
}

// The related address and port come out before the tail, wherever they stood among the pairs of
// the parsed text.
string Candidate::candidate() const {
    std::ostringstream out;
    out << "candidate:" << mFoundation << ' ' << mComponent << ' ' << mTransport << ' ' << mPriority
        << ' ' << mAddress << ' ' << mPort << " typ " << mTypeString;
    if (mRelatedAddress) out << " raddr " << *mRelatedAddress;
    if (mRelatedPort) out << " rport " << *mRelatedPort;
    if (!mTail.empty()) out << ' ' << mTail;
    return out.str();
}

string Candidate::mid() const { return mMid; }

// A mid that is already set wins over the hint.
void Candidate::hintMid(string mid) {
    if (mMid.empty()) mMid = std::move(mid);
}

Candidate::operator string() const { return "a=" + candidate(); }

// Priority, related address, tail and mid do not count, so the same endpoint announced with
// another priority compares equal. Types are compared as enumerations, so two different unknown
// spellings match.
bool Candidate::operator==(const Candidate& other) const {
    return mFoundation == other.mFoundation && mComponent == other.mComponent &&
           lower(mTransport) == lower(other.mTransport) && mAddress == other.mAddress &&
           mPort == other.mPort && mType == other.mType;
}

} // namespace rtc
