// The offer's codec lines and the reading of the browser's answer.
#include "peers/OfferCodecs.h"

#include <gtest/gtest.h>

using namespace tz;

// H.264 levels go in as numbers and come out as two hex digits: 32 becomes 20, 51 becomes 33, and
// 10 keeps its leading zero as 0a. The AV1 level index stays decimal.
TEST(OfferCodecs, FmtpLines) {
    EXPECT_EQ(h264Fmtp("640c", 32), "profile-level-id=640c20;packetization-mode=1;level-asymmetry-allowed=1");
    EXPECT_EQ(h264Fmtp("42e0", 0x0a), "profile-level-id=42e00a;packetization-mode=1;level-asymmetry-allowed=1");
    EXPECT_EQ(h264Fmtp("6400", 51), "profile-level-id=640033;packetization-mode=1;level-asymmetry-allowed=1");
    EXPECT_EQ(av1Fmtp(8), "profile=0;level-idx=8;tier=0");
}

TEST(OfferCodecs, AnswerPayloadTypeChoice) {
    // The types are expected in the order of the answer, while the choice follows a fixed
    // preference: 96, then 97, then 98. With 45 alone there is no H.264 to choose.
    struct Case {
        const char* mline;
        std::vector<int> types;
        std::optional<int> chosen;
    };
    const Case cases[] = {
        {"m=video 9 UDP/TLS/RTP/SAVPF 98 97", {98, 97}, 97},  // High beats an earlier Baseline
        {"m=video 9 UDP/TLS/RTP/SAVPF 98", {98}, 98},
        {"m=video 9 UDP/TLS/RTP/SAVPF 45", {45}, std::nullopt},
        {"m=video 0 UDP/TLS/RTP/SAVPF 96 97", {}, std::nullopt}, // rejected section
        {"m=video 9 UDP/TLS/RTP/SAVPF 45 96 97 98", {45, 96, 97, 98}, 96},
        {"m=video 9 UDP/TLS/RTP/SAVPF x 98 97a", {98}, 98},     // non-integers skipped
        {"m=videox 9 UDP/TLS/RTP/SAVPF 98", {96}, 96}, // not a video line: the next one counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mline);
        // Each line stands between an audio section and a second video section, both listing 96. A
        // 96 that leaks into another case's result would show that the wrong section was read. The
        // rejected section gives an empty list and does not fall through to the second one.
        const std::string sdp = std::string("v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n") + c.mline +
                                "\r\na=rtpmap:96 H264/90000\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
        EXPECT_EQ(answerVideoPayloadTypes(sdp), c.types);
        EXPECT_EQ(chooseH264PayloadType(c.types), c.chosen);
    }
}

TEST(OfferCodecs, AnswerSummaryKeepsCodecLines) {
    // The mid and rtcp-fb lines are there to be dropped. The last two lines test the splitting:
    // one ends in a bare LF, the other has no ending.
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=video 9 UDP/TLS/RTP/SAVPF 97\r\n"
                            "a=mid:video\r\na=rtpmap:97 H264/90000\r\na=rtcp-fb:97 nack\r\n"
                            "a=fmtp:97 profile-level-id=640020\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                            "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10";
    EXPECT_EQ(answerSummary(sdp), "m=video 9 UDP/TLS/RTP/SAVPF 97 | a=rtpmap:97 H264/90000 | "
                                  "a=fmtp:97 profile-level-id=640020 | m=audio 9 UDP/TLS/RTP/SAVPF 111 | "
                                  "a=rtpmap:111 opus/48000/2 | a=fmtp:111 minptime=10");
    EXPECT_EQ(h264ProfilePrefix(96), "640c");
    EXPECT_EQ(h264ProfilePrefix(97), "6400");
    EXPECT_EQ(h264ProfilePrefix(98), "42e0");
}

TEST(OfferCodecs, PlayoutDelayKeptOnlyUnderOurIdInTheVideoSection) {
    const std::string uri(kPlayoutDelayUri);
    struct Case {
        std::string video, audio;
        bool kept;
    };
    // The id and the whole URI must both match. A direction after the id ("1/recvonly") and
    // attributes after the URI (" x") are allowed, but a URI that merely starts the same way is
    // not.
    const Case cases[] = {
        {"a=extmap:1 " + uri, "", true},
        {"a=extmap:1/recvonly " + uri, "", true},
        {"a=extmap:2 urn:ietf:params:rtp-hdrext:toffset\r\na=extmap:1 " + uri + " x", "", true},
        {"a=extmap:3 " + uri, "", false},                     // another id than the offer's
        {"a=extmap:1 urn:ietf:params:rtp-hdrext:toffset", "", false},
        {"a=extmap:1 " + uri + "x", "", false},
        {"", "a=extmap:1 " + uri, false},                     // only in the audio section
        {"a=extmap:1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video + " | " + c.audio);
        const std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\n" + c.video +
                                "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + c.audio + "\r\n";
        EXPECT_EQ(answerVideoKeepsExtension(sdp, kPlayoutDelayExtensionId, kPlayoutDelayUri), c.kept);
    }
    // The text comes without the "a=" that the answers above carry.
    EXPECT_EQ(playoutDelayExtmap(), "extmap:1 " + uri);
}

TEST(OfferCodecs, OnlyTheFirstCandidatesOfAnAnswerAreKept) {
    const std::string head = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video\r\n";
    const std::string c1 = "a=candidate:1 1 udp 1 198.18.0.2 5000 typ host\r\n";
    const std::string c2 = "a=candidate:2 1 udp 1 198.18.0.3 5000 typ host\n"; // a bare LF ending stays
    const std::string c3 = "a=candidate:3 1 udp 1 198.18.0.4 5000 typ host";   // no ending at all
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=end-of-candidates\r\n";
    struct Case {
        std::string sdp;
        size_t limit;
        std::string kept;
        size_t found;
    };
    // The last number counts the candidates present, not those kept: with three in the text and a
    // limit of 0, nothing is kept and 3 is reported. The lines a=end-of-candidates and
    // a=candidatex look similar but are neither counted nor removed.
    const Case cases[] = {
        {head + c1 + audio + c2, 2, head + c1 + audio + c2, 2},
        {head + c1 + audio + c2, 1, head + c1 + audio, 2},     // sections counted together
        {head + c1 + c2 + audio + c3, 0, head + audio, 3},
        {head + audio + c1 + c3, 1, head + audio + c1, 2},
        {head + "a=candidatex\r\n" + audio, 0, head + "a=candidatex\r\n" + audio, 0},
        {"", 5, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sdp);
        // Starts at a value no case expects, so a call that leaves it unwritten fails even where
        // the count is 0.
        size_t found = 99;
        EXPECT_EQ(keepFirstCandidates(c.sdp, c.limit, found), c.kept);
        EXPECT_EQ(found, c.found);
    }
}
