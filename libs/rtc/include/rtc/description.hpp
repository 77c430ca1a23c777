#pragma once

#include "candidate.hpp"
#include "common.hpp"

#include <map>
#include <string_view>
#include <variant>

namespace rtc {

// A session description (RFC 8866 with the WebRTC attributes of RFC 8829): parsed from
// the browser's answer, or built by the peer connection for its offer.
class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    enum class Role { ActPass, Passive, Active };
    enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

    // Throws std::invalid_argument for text that is not a session description.
    Description(const string& sdp, Type type = Type::Unspec);
    Description(const string& sdp, string typeString);

    Type type() const { return mType; }
    string typeString() const;
    void hintType(Type type);
    static Type stringToType(const string& typeString);
    static string typeToString(Type type);

    // Transport attributes, from the session level or else the first section that has them.
    Role role() const;
    optional<string> iceUfrag() const;
    optional<string> icePwd() const;
    optional<string> fingerprintAlgorithm() const; // lower case, e.g. "sha-256"
    optional<string> fingerprint() const;          // colon-separated hex as written
    std::vector<Candidate> candidates() const;     // a=candidate lines of every section

    class Media {
    public:
        struct RtpMap {
            RtpMap(int payloadType, string format, int clockRate, string encParams = "");
            void addFeedback(string feedback);
            void removeFeedback(const string& feedback);
            void addParameter(string parameter);

            int payloadType;
            string format;
            int clockRate;
            string encParams;
            std::vector<string> rtcpFbs;
            std::vector<string> fmtps;
        };

        // `mline` is the media line's value after "m=", e.g. "video 9 UDP/TLS/RTP/SAVPF"
        // (payload types after the protocol are taken as the section's format list).
        Media(const string& mline, string mid, Direction direction = Direction::SendOnly);
        virtual ~Media() = default;

        string type() const { return mType; }
        string mid() const { return mMid; }
        Direction direction() const { return mDirection; }
        void setDirection(Direction direction) { mDirection = direction; }
        bool isRemoved() const { return mPort == 0; } // port 0: rejected section
        int port() const { return mPort; }
        string protocol() const { return mProtocol; }

        void addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid = nullopt,
                     optional<string> trackId = nullopt);
        bool hasSSRC(uint32_t ssrc) const;
        std::vector<uint32_t> getSSRCs() const;

        RtpMap* rtpMap(int payloadType); // null when absent
        const RtpMap* rtpMap(int payloadType) const;
        bool hasPayloadType(int payloadType) const;
        std::vector<int> payloadTypes() const; // in the media line's order
        void addRtpMap(RtpMap map);

        void addAttribute(string attribute); // without "a="
        const std::vector<string>& attributes() const { return mAttributes; }
        const std::vector<Candidate>& candidates() const { return mCandidates; }

        // Transport attributes written in this section (answers put them here).
        optional<string> iceUfrag() const { return mIceUfrag; }
        optional<string> icePwd() const { return mIcePwd; }
        optional<string> fingerprintLine() const { return mFingerprint; } // "sha-256 AB:..."
        optional<string> setup() const { return mSetup; }

    protected:
        friend class Description;
        void parseLine(std::string_view line); // an "a=" line of this section, without "a="
        void generate(std::string& out, std::string_view eol, const Description& session) const;

        string mType;
        int mPort = 9;
        string mProtocol;
        std::vector<string> mFormats; // media line formats that are not RTP payload types
        string mMid;
        Direction mDirection = Direction::Unknown;
        std::vector<int> mOrderedPayloadTypes;
        std::map<int, RtpMap> mRtpMaps;
        std::vector<uint32_t> mSsrcs;
        std::map<uint32_t, std::vector<string>> mSsrcAttributes;
        std::vector<string> mAttributes;
        std::vector<Candidate> mCandidates;
        optional<string> mIceUfrag, mIcePwd, mFingerprint, mSetup;
        bool mHasConnectionLine = false;
    };

    class Video : public Media {
    public:
        Video(string mid = "video", Direction direction = Direction::SendOnly);
        // a=rtpmap:PT CODEC/90000, a=fmtp:PT PROFILE when given, and the feedback
        // "nack", "nack pli" and "goog-remb" for that payload type.
        void addVideoCodec(int payloadType, string codec, optional<string> profile = nullopt);
        void addH264Codec(int payloadType, optional<string> profile =
                              "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
        void addAV1Codec(int payloadType, optional<string> profile = nullopt);
    };

    class Audio : public Media {
    public:
        Audio(string mid = "audio", Direction direction = Direction::SendOnly);
        void addAudioCodec(int payloadType, string codec, optional<string> profile = nullopt);
        // a=rtpmap:PT opus/48000/2 and the fmtp
        void addOpusCodec(int payloadType, optional<string> profile = "minptime=10;useinbandfec=1");
    };

    // A data channel section; this layer writes and reads none, so media() never holds one.
    class Application;

    int mediaCount() const { return int(mMedia.size()); }
    // Throws std::out_of_range for an index outside 0 to mediaCount() - 1.
    std::variant<Media*, Application*> media(int index);
    std::variant<const Media*, const Application*> media(int index) const;
    int addMedia(Media media); // returns its index

    string generateSdp(std::string_view eol = "\r\n") const;
    operator string() const { return generateSdp("\r\n"); }

    // Used by the peer connection to write its offer.
    Description(Type type, Role role);
    void setIceAttributes(string ufrag, string pwd);
    void setFingerprint(string algorithm, string fingerprint);
    void addSessionAttribute(string attribute);

private:
    void parse(const string& sdp);

    Type mType = Type::Unspec;
    optional<Role> mRole;
    string mSessionId;
    string mUsername = "rtc";
    std::vector<string> mSessionAttributes;
    optional<string> mIceUfrag, mIcePwd;
    optional<string> mFingerprintAlgorithm, mFingerprint;
    std::vector<Media> mMedia;
};

} // namespace rtc
