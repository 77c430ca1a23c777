/*
 * Exercises SDP in both directions: text parsed into a Description, and media sections built in
 * code and written out as text. The reading tests start from a full browser answer or a short
 * handmade one and look at the session's transport attributes and its media sections. The writing
 * tests fill a Video or Audio section, wrap it in an offer with offerWith() and search the result
 * with hasLine() and expectLines(). A round trip joins the two halves by parsing what was just
 * written.
 */
#include <rtc/description.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace {

using rtc::Description;

// The answer Debian's Chromium 156 gave to our offer (H.264 96/97/98 and Opus): it keeps
// only the Constrained Baseline payload type. Both sections are bundled and carry the
// same transport attributes.
const std::string kChromiumTransport =
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:8AwV\r\n"
    "a=ice-pwd:mtHj/ThKzD4i7ciKbr7R66tu\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 1C:1C:6B:8F:4A:43:10:7E:26:F5:E1:EA:BE:DD:A7:B1:0B:68:58:E4:41:BB:89:CD:"
    "D2:C1:83:BE:BD:D4:6A:0D\r\n"
    "a=setup:active\r\n";
// The shared transport block is spliced into both sections, so it must be defined above this
// constant: globals in one source file are initialised in order of definition. Adjacent literals
// are merged before any + applies, which is why a plus sign appears only around
// kChromiumTransport.
const std::string kChromiumAnswer =
    "v=0\r\n"
    "o=- 3356182146972779302 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video audio\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98\r\n" +
    kChromiumTransport +
    "a=mid:video\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:98 H264/90000\r\n"
    "a=rtcp-fb:98 goog-remb\r\n"
    "a=rtcp-fb:98 ccm fir\r\n"
    "a=rtcp-fb:98 nack\r\n"
    "a=rtcp-fb:98 nack pli\r\n"
    "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" +
    kChromiumTransport +
    "a=mid:audio\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";

// std::getline removes the '\n' but leaves the '\r', which lets the caller check for CRLF endings.
// For example, "v=0\r\ns=-\r\n" gives "v=0\r" and "s=-\r", with no empty entry after the final
// newline.
std::vector<std::string> lines(const std::string& sdp) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Appending CRLF pins the end of the match. A search for "a=rtcp-fb:98 nack" is therefore not
// satisfied by the line "a=rtcp-fb:98 nack pli".
bool hasLine(const std::string& sdp, const std::string& line) {
    return sdp.find(line + "\r\n") != std::string::npos;
}

// Checks presence only, not the order of the lines. EXPECT_TRUE keeps going after a miss, so one
// run reports every absent line.
void expectLines(const std::string& sdp, std::initializer_list<std::string> expected) {
    for (const auto& line : expected) EXPECT_TRUE(hasLine(sdp, line)) << line;
}

// The SDP of an offer made of one media section.
std::string offerWith(const Description::Media& media) {
    // The ActPass role is what later appears as "a=setup:actpass". The return statement relies on
    // the conversion from Description to std::string, which produces the SDP text.
    Description offer(Description::Type::Offer, Description::Role::ActPass);
    offer.addMedia(media);
    return offer;
}

TEST(Description, ReadsChromiumAnswer) {
    const Description answer(kChromiumAnswer, "answer");
    EXPECT_EQ(answer.type(), Description::Type::Answer);
    EXPECT_EQ(answer.typeString(), "answer");
    EXPECT_EQ(answer.iceUfrag(), "8AwV");
    EXPECT_EQ(answer.icePwd(), "mtHj/ThKzD4i7ciKbr7R66tu");
    EXPECT_EQ(answer.fingerprintAlgorithm(), "sha-256");
    EXPECT_EQ(answer.fingerprint(), "1C:1C:6B:8F:4A:43:10:7E:26:F5:E1:EA:BE:DD:A7:B1:0B:68:58:E4:41:BB:"
                                    "89:CD:D2:C1:83:BE:BD:D4:6A:0D");
    EXPECT_EQ(answer.role(), Description::Role::Active);
    // Has to be fatal, because the code below dereferences media(0) and media(1).
    ASSERT_EQ(answer.mediaCount(), 2);

    const auto* video = answer.media(0);
    EXPECT_EQ(video->type(), "video");
    EXPECT_EQ(video->mid(), "video");
    EXPECT_EQ(video->direction(), Description::Direction::RecvOnly);
    EXPECT_EQ(video->payloadTypes(), std::vector<int>{98});
    // rtpMap() returns a null pointer for a payload type without a mapping, so this check must
    // stop the test before the dereferences that follow.
    ASSERT_NE(video->rtpMap(98), nullptr);
    EXPECT_EQ(video->rtpMap(98)->format, "H264");
    EXPECT_EQ(video->rtpMap(98)->clockRate, 90000);
    // Only the part after the payload number is stored: "a=fmtp:98 " is gone, and the parameter
    // list stays one string instead of being split at the semicolons.
    EXPECT_EQ(video->rtpMap(98)->fmtps,
              std::vector<std::string>{"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
    EXPECT_EQ(video->rtpMap(98)->rtcpFbs,
              (std::vector<std::string>{"goog-remb", "ccm fir", "nack", "nack pli"}));

    const auto* audio = answer.media(1);
    EXPECT_EQ(audio->mid(), "audio");
    EXPECT_EQ(audio->payloadTypes(), std::vector<int>{111});
    // "opus/48000/2" is split at the slashes into format, clock rate and encoding parameters. The
    // last part is kept as text, hence "2" and not a number.
    EXPECT_EQ(audio->rtpMap(111)->encParams, "2");
    EXPECT_EQ(audio->rtpMap(111)->clockRate, 48000);
}

// Compares a second parse with the first instead of comparing the SDP strings, so the writer may
// order or format lines differently from the browser as long as the values survive.
TEST(Description, WritesWhatItReadWithCrlf) {
    const Description answer(kChromiumAnswer, "answer");
    const std::string sdp = answer;
    for (const auto& line : lines(sdp)) {
        // Guards the back() call below, which is undefined on an empty string. It also rejects a
        // bare '\n' in the output, since that would give an empty entry.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\r') << line;
    }
    // Passes the type as an enum value, while the first parse used the string "answer", so both
    // constructor forms are covered.
    const Description again(sdp, Description::Type::Answer);
    EXPECT_EQ(again.fingerprint(), answer.fingerprint());
    EXPECT_EQ(again.iceUfrag(), answer.iceUfrag());
    EXPECT_EQ(again.role(), Description::Role::Active);
    EXPECT_EQ(again.media(0)->payloadTypes(), answer.media(0)->payloadTypes());
    EXPECT_EQ(again.media(0)->rtpMap(98)->fmtps, answer.media(0)->rtpMap(98)->fmtps);
    EXPECT_EQ(again.media(1)->direction(), Description::Direction::RecvOnly);
}

TEST(Description, RejectedSectionListsNoPayloadTypes) {
    std::string sdp = kChromiumAnswer;
    // The count 10 is the length of "m=video 9 ", including the trailing space. Changing the port
    // to 0 is how SDP marks a media section as rejected. If the fixture stopped containing that
    // text, find() would return npos and replace() would throw std::out_of_range.
    sdp.replace(sdp.find("m=video 9 "), 10, "m=video 0 ");
    const Description answer(sdp, "answer");
    EXPECT_TRUE(answer.media(0)->isRemoved());
    EXPECT_TRUE(answer.media(0)->payloadTypes().empty());
    EXPECT_FALSE(answer.media(1)->isRemoved());
    // transport attributes come from the section still in use
    EXPECT_EQ(answer.iceUfrag(), "8AwV");
}

// Here the ICE and DTLS attributes stand before the first m= line, so they belong to the session
// and not to a section. The fingerprint algorithm is written "SHA-256" but expected as "sha-256",
// which means the parser normalises its case.
TEST(Description, SessionLevelTransportAttributesAndCandidates) {
    const std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
        "a=fingerprint:SHA-256 AA:BB\r\na=setup:passive\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 97 96\r\n"
        "a=candidate:1 1 udp 2113937151 198.18.0.1 5000 typ host\r\n"
        "a=mid:0\r\n"
        "a=rtpmap:96 H264/90000\r\na=rtpmap:97 H264/90000\r\n";
    const Description answer(sdp, Description::Type::Answer);
    EXPECT_EQ(answer.iceUfrag(), "abcd");
    EXPECT_EQ(answer.fingerprintAlgorithm(), "sha-256");
    EXPECT_EQ(answer.fingerprint(), "AA:BB");
    EXPECT_EQ(answer.role(), Description::Role::Passive);
    EXPECT_EQ(answer.media(0)->payloadTypes(), (std::vector<int>{97, 96})); // media line order
    const auto candidates = answer.candidates();
    // Stops the test before candidates[0] is read from a list that could be empty.
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].mid(), "0"); // the section's mid, even when written after it
    EXPECT_EQ(candidates[0].port(), 5000);
}

// Covers three ways of adding a codec: AV1 and H.264 with a profile string, and the generic
// addVideoCodec() without one. Payload types are expected in the order they were added, both in
// payloadTypes() and on the m= line.
TEST(Description, VideoSectionCodecsFeedbackAndSsrc) {
    Description::Video video("video", Description::Direction::SendOnly);
    video.addAV1Codec(45, std::string("profile=0;level-idx=8;tier=0"));
    video.rtpMap(45)->addFeedback("ccm fir");
    video.addH264Codec(96, std::string("profile-level-id=640c20;packetization-mode=1;level-asymmetry-allowed=1"));
    video.rtpMap(96)->addFeedback("ccm fir");
    video.addVideoCodec(98, "H264");
    video.addSSRC(123456789, "vazezizidar", "vazezizidar", "video");
    EXPECT_EQ(video.payloadTypes(), (std::vector<int>{45, 96, 98}));
    EXPECT_EQ(video.mid(), "video");
    EXPECT_TRUE(video.hasSSRC(123456789));
    EXPECT_EQ(video.rtpMap(97), nullptr);

    const std::string sdp = offerWith(video);
    expectLines(sdp, {"m=video 9 UDP/TLS/RTP/SAVPF 45 96 98",
                      "a=mid:video",
                      "a=sendonly",
                      "a=setup:actpass",
                      "a=rtpmap:45 AV1/90000",
                      "a=fmtp:45 profile=0;level-idx=8;tier=0",
                      "a=rtpmap:96 H264/90000",
                      "a=fmtp:96 profile-level-id=640c20;packetization-mode=1;level-asymmetry-allowed=1",
                      "a=rtpmap:98 H264/90000",
                      "a=rtcp-fb:45 ccm fir",
                      "a=rtcp-fb:96 ccm fir",
                      "a=ssrc:123456789 cname:vazezizidar",
                      "a=ssrc:123456789 msid:vazezizidar video",
                      "a=msid:vazezizidar video"});
    EXPECT_EQ(sdp.find("a=fmtp:98"), std::string::npos); // no profile given
    // None of these three feedback types was requested above, so the add calls must supply them by
    // default: three payload types times three entries makes nine lines. "ccm fir" is different,
    // appearing only where addFeedback() asked for it, so 98 lacks it.
    for (int pt : {45, 96, 98})
        for (const char* fb : {"nack", "nack pli", "goog-remb"})
            EXPECT_TRUE(hasLine(sdp, "a=rtcp-fb:" + std::to_string(pt) + " " + fb)) << pt << " " << fb;
    EXPECT_FALSE(hasLine(sdp, "a=rtcp-fb:98 ccm fir"));
    // Calling rfind() with position 0 can match only at the very start, so this is a "begins with"
    // test and not a search through the whole text.
    EXPECT_EQ(sdp.rfind("v=0\r\n", 0), 0u);
}

TEST(Description, AudioSectionAndDirection) {
    Description::Audio audio("audio", Description::Direction::SendOnly);
    audio.addOpusCodec(111, std::string("minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1"));
    audio.addSSRC(42, "vazezizidar-audio", "vazezizidar-audio", "audio");
    // Replaces the SendOnly given to the constructor after the codec and SSRC were added. The
    // expected "a=sendrecv" shows that the direction is written as it stands when the offer is
    // built.
    audio.setDirection(Description::Direction::SendRecv);
    expectLines(offerWith(audio), {"m=audio 9 UDP/TLS/RTP/SAVPF 111",
                                   "a=rtpmap:111 opus/48000/2",
                                   "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1",
                                   "a=sendrecv",
                                   "a=ssrc:42 cname:vazezizidar-audio"});
    EXPECT_EQ(audio.payloadTypes(), std::vector<int>{111});
}

TEST(Description, TypeStrings) {
    // Only the first element names std::pair; the braced ones after it take their type from it, so
    // it has to remain first and explicit.
    for (auto [text, type] : {std::pair{"offer", Description::Type::Offer},
                              {"answer", Description::Type::Answer},
                              {"pranswer", Description::Type::Pranswer},
                              {"rollback", Description::Type::Rollback}}) {
        EXPECT_EQ(Description::stringToType(text), type);
        EXPECT_EQ(Description::typeToString(type), text);
    }
    // An unknown word maps to Unspec and does not throw, unlike malformed SDP text in the next
    // test.
    EXPECT_EQ(Description::stringToType("something"), Description::Type::Unspec);
}

TEST(Description, TextThatIsNotSdpThrows) {
    EXPECT_THROW(Description("hello world", "answer"), std::invalid_argument);
    EXPECT_THROW(Description("", "answer"), std::invalid_argument);
    // This text and the next begin with a valid version line, so it is the m= line that must be
    // refused: first for having no port, then for port 99999, which is above 65535.
    EXPECT_THROW(Description("v=0\r\nm=video\r\n", "answer"), std::invalid_argument); // bad media line
    EXPECT_THROW(Description("v=0\r\nm=video 99999 RTP/AVP 96\r\n", "answer"), std::invalid_argument);
}

} // namespace
