/*
 * Parses an SDP session description into a session part and an ordered list of media sections,
 * lets callers edit both, and writes them back as text. parse() handles the lines before the first
 * m= line itself and hands later attributes to parseLine() of the newest section, so line order
 * decides where an attribute lands. Attributes without a field of their own are kept as text and
 * written back by generate(). ICE credentials, fingerprint and setup role may sit at either level:
 * Description's getters ask the session first, then the sections, while generate() prefers the
 * section's value.
 */
#include "rtc/description.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rtc {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr() clamps to the text's length, so a shorter text compares unequal. An empty prefix
    // matches everything.
    return text.substr(0, prefix.size()) == prefix;
}

// Returns a view into the caller's text, which must outlive it. The casts are needed because
// isspace() is undefined for negative char values.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The whole text as a decimal number of type T; nullopt for anything else.
template <typename T>
optional<T> toNumber(std::string_view text) {
    T value = 0;
    if (text.empty()) return nullopt;
    // A value too large for T is an error, not a wrapped number: "4294967296" as uint32_t gives
    // nullopt. A signed T accepts "-1", so callers check the range themselves.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return nullopt;
    return value;
}

// "key:value" → value after the first colon; "key" → empty
std::pair<std::string_view, std::string_view> splitAttribute(std::string_view attribute) {
    const auto colon = attribute.find(':');
    if (colon == std::string_view::npos) return {attribute, {}};
    return {attribute.substr(0, colon), attribute.substr(colon + 1)};
}

std::vector<std::string_view> splitSpaces(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const auto space = text.find(' ', pos);
        const auto end = space == std::string_view::npos ? text.size() : space;
        // Runs of spaces produce no empty fields: "a  b" gives "a" and "b". Only the space
        // character separates, and the views point into text.
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

const char* directionText(Description::Direction direction) {
    switch (direction) {
    case Description::Direction::SendOnly: return "sendonly";
    case Description::Direction::RecvOnly: return "recvonly";
    case Description::Direction::SendRecv: return "sendrecv";
    case Description::Direction::Inactive: return "inactive";
    // nullptr tells generate() to write no direction line.
    default: return nullptr;
    }
}

const char* roleText(Description::Role role) {
    switch (role) {
    case Description::Role::Active: return "active";
    case Description::Role::Passive: return "passive";
    // Covers ActPass and any other value, so a role that is set always yields a setup line.
    default: return "actpass";
    }
}

optional<Description::Role> parseRole(std::string_view text) {
    if (text == "active") return Description::Role::Active;
    if (text == "passive") return Description::Role::Passive;
    if (text == "actpass") return Description::Role::ActPass;
    // role() treats nullopt as if no setup had been given and goes on searching.
    return nullopt;
}

string randomSessionId() {
    std::random_device device;
    // The upper bound of 2^62 keeps the id within a signed 64-bit integer, and starting at 1 rules
    // out zero.
    std::uniform_int_distribution<uint64_t> dist(1, (uint64_t(1) << 62));
    return std::to_string(dist(device));
}

} // namespace

// ---------------------------------------------------------------- RtpMap

Description::Media::RtpMap::RtpMap(int payloadType_, string format_, int clockRate_,
                                   string encParams_)
    : payloadType(payloadType_), format(std::move(format_)), clockRate(clockRate_),
      encParams(std::move(encParams_)) {}

void Description::Media::RtpMap::addFeedback(string feedback) {
    // Adding the same feedback twice has no effect. parseLine() appends directly instead, so
    // repeats in parsed text are kept.
    if (std::find(rtcpFbs.begin(), rtcpFbs.end(), feedback) == rtcpFbs.end())
        rtcpFbs.push_back(std::move(feedback));
}

void Description::Media::RtpMap::removeFeedback(const string& feedback) {
    // Matches by prefix: removing "nack" also removes "nack pli", while removing "nack pli" leaves
    // plain "nack" in place.
    rtcpFbs.erase(std::remove_if(rtcpFbs.begin(), rtcpFbs.end(),
                                 [&](const string& f) { return startsWith(f, feedback); }),
                  rtcpFbs.end());
}

void Description::Media::RtpMap::addParameter(string parameter) {
    fmtps.push_back(std::move(parameter));
}

// ---------------------------------------------------------------- Media

Description::Media::Media(const string& mline, string mid, Direction direction)
    : mMid(std::move(mid)), mDirection(direction) {
    // mline is the text after "m=", for example "video 9 UDP/TLS/RTP/SAVPF 96 97". Type, port and
    // protocol are required; the format list may be empty.
    const auto fields = splitSpaces(trim(mline));
    if (fields.size() < 3) throw std::invalid_argument("Invalid media line \"" + mline + "\"");
    mType = string(fields[0]);
    // "9" or "9/2" (port and count)
    const auto portField = fields[1].substr(0, fields[1].find('/'));
    const auto port = toNumber<int>(portField);
    if (!port || *port < 0 || *port > 65535)
        throw std::invalid_argument("Invalid media line port \"" + mline + "\"");
    mPort = *port;
    mProtocol = string(fields[2]);
    const bool rtp = mProtocol.find("RTP") != string::npos;
    for (size_t i = 3; i < fields.size(); ++i) {
        const auto pt = toNumber<int>(fields[i]);
        // Numbers from 0 to 127 count as payload types only under an RTP protocol, and duplicates
        // are dropped. Anything else, such as "webrtc-datachannel", stays text in mFormats, which
        // generate() writes after the payload types.
        if (rtp && pt && *pt >= 0 && *pt <= 127) {
            if (!hasPayloadType(*pt)) mOrderedPayloadTypes.push_back(*pt);
        } else {
            mFormats.emplace_back(fields[i]);
        }
    }
}

void Description::Media::addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid,
                                 optional<string> trackId) {
    if (!hasSSRC(ssrc)) mSsrcs.push_back(ssrc);
    // Creates the entry even when no name or msid is given; generate() then writes a bare ssrc
    // line.
    auto& attrs = mSsrcAttributes[ssrc];
    if (name) attrs.push_back("cname:" + *name);
    if (msid) {
        // Without a track id the stream id serves as both: msid "s" becomes "msid:s s".
        const string msidValue = *msid + " " + trackId.value_or(*msid);
        attrs.push_back("msid:" + msidValue);
        const string attribute = "msid:" + msidValue;
        // The section-level msid line is added once, even when several SSRCs belong to the same
        // track.
        if (std::find(mAttributes.begin(), mAttributes.end(), attribute) == mAttributes.end())
            mAttributes.push_back(attribute);
    }
}

bool Description::Media::hasSSRC(uint32_t ssrc) const {
    return std::find(mSsrcs.begin(), mSsrcs.end(), ssrc) != mSsrcs.end();
}

std::vector<uint32_t> Description::Media::getSSRCs() const { return mSsrcs; }

// Returns nullptr when no map is stored, which can happen for a payload type that the m= line
// lists. The pointer leads into this section, so changes made through it show up in the generated
// text.
Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) {
    auto it = mRtpMaps.find(payloadType);
    return it == mRtpMaps.end() ? nullptr : &it->second;
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
    auto it = mRtpMaps.find(payloadType);
    return it == mRtpMaps.end() ? nullptr : &it->second;
}

bool Description::Media::hasPayloadType(int payloadType) const {
    return std::find(mOrderedPayloadTypes.begin(), mOrderedPayloadTypes.end(), payloadType) !=
           mOrderedPayloadTypes.end();
}

std::vector<int> Description::Media::payloadTypes() const {
    // A removed section reports no payload types, but the list itself stays and generate() still
    // writes it.
    if (isRemoved()) return {};
    return mOrderedPayloadTypes;
}

void Description::Media::addRtpMap(RtpMap map) {
    // Replacing the map of a known payload type keeps its place in the order; a new one goes to
    // the end.
    if (!hasPayloadType(map.payloadType)) mOrderedPayloadTypes.push_back(map.payloadType);
    const int pt = map.payloadType;
    mRtpMaps.insert_or_assign(pt, std::move(map));
}

void Description::Media::addAttribute(string attribute) {
    // generate() puts "a=" before every attribute, so one given here would be doubled. The text is
    // not interpreted: adding "sendonly" does not change mDirection.
    if (startsWith(attribute, "a=")) attribute.erase(0, 2);
    mAttributes.push_back(std::move(attribute));
}

// Expects an attribute without its "a=". Known ones go into fields, and the rest, along with
// rtpmap, fmtp, rtcp-fb, ssrc and candidate lines that cannot be read, are kept verbatim in
// mAttributes. Direction words are compared with the whole line because they take no value.
void Description::Media::parseLine(std::string_view line) {
    const auto [key, value] = splitAttribute(line);
    if (key == "mid") {
        mMid = string(trim(value));
    } else if (line == "sendonly") {
        mDirection = Direction::SendOnly;
    } else if (line == "recvonly") {
        mDirection = Direction::RecvOnly;
    } else if (line == "sendrecv") {
        mDirection = Direction::SendRecv;
    } else if (line == "inactive") {
        mDirection = Direction::Inactive;
    } else if (key == "rtpmap") {
        // rtpmap:PT FORMAT/CLOCK[/PARAMS]
        const auto space = value.find(' ');
        const auto pt = toNumber<int>(value.substr(0, space));
        if (!pt || space == std::string_view::npos) {
            mAttributes.emplace_back(line);
            return;
        }
        const auto spec = trim(value.substr(space + 1));
        // "111 opus/48000/2" gives format "opus", clock 48000 and params "2". A missing or
        // unreadable clock rate becomes 0.
        const auto slash1 = spec.find('/');
        string format(spec.substr(0, slash1));
        int clock = 0;
        string params;
        if (slash1 != std::string_view::npos) {
            const auto rest = spec.substr(slash1 + 1);
            const auto slash2 = rest.find('/');
            clock = toNumber<int>(rest.substr(0, slash2)).value_or(0);
            if (slash2 != std::string_view::npos) params = string(rest.substr(slash2 + 1));
        }
        auto it = mRtpMaps.find(*pt);
        if (it == mRtpMaps.end()) {
            mRtpMaps.emplace(*pt, RtpMap(*pt, std::move(format), clock, std::move(params)));
        } else {
            // An fmtp or rtcp-fb line may have come first and created the entry. Only these three
            // fields are filled in, so the parameters and feedback collected so far survive.
            it->second.format = std::move(format);
            it->second.clockRate = clock;
            it->second.encParams = std::move(params);
        }
    } else if (key == "fmtp" || key == "rtcp-fb") {
        const auto space = value.find(' ');
        const auto pt = toNumber<int>(value.substr(0, space));
        // This also catches the wildcard form "rtcp-fb:* nack", whose "*" is not a number.
        if (!pt || space == std::string_view::npos) {
            mAttributes.emplace_back(line);
            return;
        }
        auto it = mRtpMaps.find(*pt);
        // Makes a placeholder with an empty format until the rtpmap line arrives; generate()
        // writes no rtpmap line while the format is empty. The payload type is not added to
        // mOrderedPayloadTypes, so it is written only if the m= line lists it.
        if (it == mRtpMaps.end()) it = mRtpMaps.emplace(*pt, RtpMap(*pt, "", 0)).first;
        string rest(trim(value.substr(space + 1)));
        if (key == "fmtp") it->second.fmtps.push_back(std::move(rest));
        else it->second.rtcpFbs.push_back(std::move(rest));
    } else if (key == "ssrc") {
        const auto space = value.find(' ');
        const auto ssrc = toNumber<uint32_t>(value.substr(0, space));
        if (!ssrc) {
            mAttributes.emplace_back(line);
            return;
        }
        if (!hasSSRC(*ssrc)) mSsrcs.push_back(*ssrc);
        // An SSRC usually spans several lines, one attribute each. "1234 cname:x" adds "cname:x"
        // to the list of 1234, and the number itself is recorded once.
        if (space != std::string_view::npos)
            mSsrcAttributes[*ssrc].emplace_back(trim(value.substr(space + 1)));
    } else if (key == "candidate") {
        try {
            // The Candidate constructor throws on malformed text; catching that here keeps one bad
            // candidate from rejecting the whole description.
            mCandidates.emplace_back(string(line), mMid);
        } catch (const std::invalid_argument&) {
            mAttributes.emplace_back(line); // kept as written, never used for ICE
        }
    } else if (key == "ice-ufrag") {
        mIceUfrag = string(trim(value));
    } else if (key == "ice-pwd") {
        mIcePwd = string(trim(value));
    } else if (key == "fingerprint") {
        // Holds algorithm and digest as one string, unlike the session, which stores them apart.
        // sectionFingerprint() splits it on demand.
        mFingerprint = string(trim(value));
    } else if (key == "setup") {
        // Kept as text, so a value that parseRole() does not know is still written back unchanged.
        mSetup = string(trim(value));
    } else {
        mAttributes.emplace_back(line);
    }
}

void Description::Media::generate(std::string& out, std::string_view eol,
                                  const Description& session) const {
    out += "m=" + mType + " " + std::to_string(mPort) + " " + mProtocol;
    for (int pt : mOrderedPayloadTypes) out += " " + std::to_string(pt);
    for (const auto& format : mFormats) out += " " + format;
    out += eol;
    // The same line is written for every section, whatever a parsed c= line said; parse() records
    // only that there was one.
    out += "c=IN IP4 0.0.0.0";
    out += eol;
    auto line = [&](const string& attribute) {
        out += "a=";
        out += attribute;
        out += eol;
    };
    if (!mMid.empty()) line("mid:" + mMid);
    if (const char* dir = directionText(mDirection)) line(dir);

    // User name fragment and password fall back to the session separately, so a section that sets
    // just one of them takes the other from the session.
    const auto ufrag = mIceUfrag ? mIceUfrag : session.mIceUfrag;
    const auto pwd = mIcePwd ? mIcePwd : session.mIcePwd;
    if (ufrag) line("ice-ufrag:" + *ufrag);
    if (pwd) line("ice-pwd:" + *pwd);
    if (mFingerprint) line("fingerprint:" + *mFingerprint);
    else if (session.mFingerprint)
        line("fingerprint:" + session.mFingerprintAlgorithm.value_or("sha-256") + " " +
             *session.mFingerprint);
    if (mSetup) line("setup:" + *mSetup);
    else if (session.mRole) line(string("setup:") + roleText(*session.mRole));

    for (const auto& attribute : mAttributes) line(attribute);

    for (int pt : mOrderedPayloadTypes) {
        auto it = mRtpMaps.find(pt);
        // A payload type may have no map, as with statically assigned ones; it then appears on the
        // m= line only.
        if (it == mRtpMaps.end()) continue;
        const auto& map = it->second;
        const string ptText = std::to_string(pt);
        // False for an entry created by fmtp or rtcp-fb alone; its feedback and parameters are
        // still written below.
        if (!map.format.empty()) {
            string rtpmap = "rtpmap:" + ptText + " " + map.format + "/" + std::to_string(map.clockRate);
            if (!map.encParams.empty()) rtpmap += "/" + map.encParams;
            line(rtpmap);
        }
        for (const auto& fb : map.rtcpFbs) line("rtcp-fb:" + ptText + " " + fb);
        for (const auto& fmtp : map.fmtps) line("fmtp:" + ptText + " " + fmtp);
    }
    for (uint32_t ssrc : mSsrcs) {
        auto it = mSsrcAttributes.find(ssrc);
        if (it == mSsrcAttributes.end() || it->second.empty()) {
            line("ssrc:" + std::to_string(ssrc));
            continue;
        }
        for (const auto& attribute : it->second) line("ssrc:" + std::to_string(ssrc) + " " + attribute);
    }
    // Written from the parsed fields rather than from the original line. Candidates that failed to
    // parse have already gone out with mAttributes.
    for (const auto& candidate : mCandidates) line(candidate.candidate());
}

// ---------------------------------------------------------------- Video / Audio

Description::Video::Video(string mid, Direction direction)
    : Media("video 9 UDP/TLS/RTP/SAVPF", std::move(mid), direction) {}

void Description::Video::addVideoCodec(int payloadType, string codec, optional<string> profile) {
    // 90000 Hz is the usual RTP clock rate for video. The profile, if given, becomes the text of
    // an fmtp line.
    RtpMap map(payloadType, std::move(codec), 90000);
    map.addFeedback("nack");
    map.addFeedback("nack pli");
    map.addFeedback("goog-remb");
    if (profile) map.addParameter(*profile);
    addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, optional<string> profile) {
    addVideoCodec(payloadType, "H264", std::move(profile));
}

void Description::Video::addAV1Codec(int payloadType, optional<string> profile) {
    addVideoCodec(payloadType, "AV1", std::move(profile));
}

Description::Audio::Audio(string mid, Direction direction)
    : Media("audio 9 UDP/TLS/RTP/SAVPF", std::move(mid), direction) {}

void Description::Audio::addAudioCodec(int payloadType, string codec, optional<string> profile) {
    // Describes two channels at 48000 Hz whatever the codec, so "opus" is written as
    // "opus/48000/2". A codec with other values needs its own RtpMap passed to addRtpMap().
    RtpMap map(payloadType, std::move(codec), 48000, "2");
    if (profile) map.addParameter(*profile);
    addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, optional<string> profile) {
    addAudioCodec(payloadType, "opus", std::move(profile));
}

// ---------------------------------------------------------------- Description

Description::Description(const string& sdp, Type type) : mType(type) { parse(sdp); }

// An unknown type string does not fail; it gives Unspec, which hintType() can replace later.
Description::Description(const string& sdp, string typeString)
    : Description(sdp, stringToType(typeString)) {}

Description::Description(Type type, Role role)
    : mType(type), mRole(role), mSessionId(randomSessionId()) {}

void Description::parse(const string& sdp) {
    std::istringstream in(sdp);
    bool sawVersion = false;
    for (string raw; std::getline(in, raw);) {
        // Trimming also removes the carriage return that getline() leaves on lines ending in CRLF.
        // The view points into raw and is valid only until the next line is read.
        const auto text = trim(raw);
        if (text.empty()) continue;
        // Every non-blank line must be a lower-case letter followed by "=", otherwise the whole
        // description is refused.
        if (text.size() < 2 || text[1] != '=' || !std::islower(static_cast<unsigned char>(text[0])))
            throw std::invalid_argument("Invalid SDP line \"" + string(text) + "\"");
        const char key = text[0];
        const auto value = text.substr(2);
        if (key == 'v') {
            sawVersion = true;
        } else if (key == 'm') {
            // Opens a new section, and all later lines belong to it until the next m= line. Its
            // mid is still empty here and comes from the a=mid line.
            mMedia.emplace_back(string(value), "");
        } else if (!mMedia.empty()) {
            // Other line types inside a section, such as b=, are skipped and do not reappear in
            // the output.
            if (key == 'c') mMedia.back().mHasConnectionLine = true;
            else if (key == 'a') mMedia.back().parseLine(value);
        } else if (key == 'o') {
            const auto fields = splitSpaces(value);
            // With fewer than two fields the session id stays empty and a random one is made after
            // the loop.
            if (fields.size() >= 2) {
                mUsername = string(fields[0]);
                mSessionId = string(fields[1]);
            }
        } else if (key == 'a') {
            const auto [name, attr] = splitAttribute(value);
            if (name == "ice-ufrag") mIceUfrag = string(trim(attr));
            else if (name == "ice-pwd") mIcePwd = string(trim(attr));
            else if (name == "setup") mRole = parseRole(trim(attr));
            else if (name == "fingerprint") setFingerprint("", string(trim(attr)));
            else mSessionAttributes.emplace_back(value);
        }
    }
    // A text without v= is accepted as long as it has a media section; one with neither, such as
    // an empty string, is refused.
    if (!sawVersion && mMedia.empty())
        throw std::invalid_argument("Not a session description");
    if (mSessionId.empty()) mSessionId = randomSessionId();
    // Candidates read before the section's mid line get it now.
    for (auto& media : mMedia)
        for (auto& candidate : media.mCandidates) candidate.hintMid(media.mMid);
}

string Description::typeToString(Type type) {
    switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    default: return "unspec";
    }
}

// The inverse of typeToString(): "unspec" and anything unknown give Unspec. The match is
// case-sensitive.
Description::Type Description::stringToType(const string& typeString) {
    if (typeString == "offer") return Type::Offer;
    if (typeString == "answer") return Type::Answer;
    if (typeString == "pranswer") return Type::Pranswer;
    if (typeString == "rollback") return Type::Rollback;
    return Type::Unspec;
}

string Description::typeString() const { return typeToString(mType); }

void Description::hintType(Type type) {
    // Never overrides a type that is already known.
    if (mType == Type::Unspec) mType = type;
}

namespace {
// "sha-256 AB:CD" → {"sha-256", "AB:CD"}
optional<std::pair<string, string>> splitFingerprint(const string& line) {
    const auto fields = splitSpaces(line);
    // Anything other than exactly two fields is not a fingerprint.
    if (fields.size() != 2) return nullopt;
    string algorithm(fields[0]);
    // Only the algorithm name is folded to lower case; the digest keeps the case it came in.
    std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return std::make_pair(algorithm, string(fields[1]));
}

// A transport attribute missing at the session level comes from the first media section
// still in use that gives it (answers write them per section).
template <typename Read>
auto fromSectionsInUse(const std::vector<Description::Media>& sections, Read read)
    -> decltype(read(sections.front())) {
    // A section that yields nullopt does not end the search. With no sections the loop does not
    // run, and front() in the return type is never evaluated.
    for (const auto& section : sections)
        if (!section.isRemoved())
            if (auto value = read(section)) return value;
    return nullopt;
}

optional<std::pair<string, string>> sectionFingerprint(const Description::Media& section) {
    const auto line = section.fingerprintLine();
    // A malformed line gives nullopt, so the search moves on to the next section.
    return line ? splitFingerprint(*line) : nullopt;
}
} // namespace

// Falls back to ActPass when neither the session nor a section in use names a role that
// parseRole() knows.
Description::Role Description::role() const {
    if (mRole) return *mRole;
    const auto role = fromSectionsInUse(mMedia, [](const Media& section) {
        const auto setup = section.setup();
        return setup ? parseRole(*setup) : nullopt;
    });
    return role.value_or(Role::ActPass);
}

optional<string> Description::iceUfrag() const {
    if (mIceUfrag) return mIceUfrag;
    return fromSectionsInUse(mMedia, [](const Media& section) { return section.iceUfrag(); });
}

optional<string> Description::icePwd() const {
    if (mIcePwd) return mIcePwd;
    return fromSectionsInUse(mMedia, [](const Media& section) { return section.icePwd(); });
}

optional<string> Description::fingerprintAlgorithm() const {
    // Tests mFingerprint, not the algorithm, just as fingerprint() does. Both getters therefore
    // take their half from the same source and the pair always matches.
    if (mFingerprint) return mFingerprintAlgorithm;
    if (auto split = fromSectionsInUse(mMedia, sectionFingerprint)) return split->first;
    return nullopt;
}

optional<string> Description::fingerprint() const {
    if (mFingerprint) return mFingerprint;
    if (auto split = fromSectionsInUse(mMedia, sectionFingerprint)) return split->second;
    return nullopt;
}

// Returns copies in section order, including those of removed sections, so changing the result
// does not affect the description.
std::vector<Candidate> Description::candidates() const {
    std::vector<Candidate> out;
    for (const auto& media : mMedia)
        out.insert(out.end(), media.mCandidates.begin(), media.mCandidates.end());
    return out;
}

Description::Media* Description::media(int index) {
    // Negative indexes are ruled out before the cast to size_t. The pointer leads into mMedia, and
    // addMedia() may relocate its elements, so fetch it again after adding a section.
    return index >= 0 && index < mediaCount() ? &mMedia[size_t(index)] : nullptr;
}

const Description::Media* Description::media(int index) const {
    return index >= 0 && index < mediaCount() ? &mMedia[size_t(index)] : nullptr;
}

// Returns the index to use with media(). Sections are stored as plain Media, so a Video or Audio
// passed in keeps only its Media part.
int Description::addMedia(Media media) {
    mMedia.push_back(std::move(media));
    return mediaCount() - 1;
}

// Sets the session's values, which iceUfrag() and icePwd() return from then on. In the generated
// text, a section with its own credentials still uses those.
void Description::setIceAttributes(string ufrag, string pwd) {
    mIceUfrag = std::move(ufrag);
    mIcePwd = std::move(pwd);
}

void Description::setFingerprint(string algorithm, string fingerprint) {
    if (algorithm.empty()) {
        // a whole attribute value "sha-256 AB:..."
        if (auto split = splitFingerprint(fingerprint)) {
            mFingerprintAlgorithm = split->first;
            mFingerprint = split->second;
        }
        return;
    }
    mFingerprintAlgorithm = std::move(algorithm);
    mFingerprint = std::move(fingerprint);
}

void Description::addSessionAttribute(string attribute) {
    // Pass the text without "a=": unlike Media::addAttribute() this does not strip it, and
    // generateSdp() adds its own.
    mSessionAttributes.push_back(std::move(attribute));
}

string Description::generateSdp(std::string_view eol) const {
    string out;
    auto line = [&](const string& text) {
        out += text;
        out += eol;
    };
    line("v=0");
    // The version after the session id is always 0, and parsed values for it are not kept.
    line("o=" + mUsername + " " + mSessionId + " 0 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    for (const auto& attribute : mSessionAttributes) line("a=" + attribute);
    // Sections receive the session because its ICE credentials, fingerprint and role are written
    // only inside them; without any section they do not appear in the text.
    for (const auto& media : mMedia) media.generate(out, eol, *this);
    return out;
}

} // namespace rtc
