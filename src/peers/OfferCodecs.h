#pragma once
// The SDP vocabulary of our offers and the reading of a browser's answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz {

inline constexpr int kAv1PayloadType = 45;
inline constexpr int kOpusPayloadType = 111;
inline constexpr std::string_view kOpusFmtp = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1";

struct H264Offer {
    int payloadType;
    std::string_view profilePrefix;
};
// In the order they are offered; 98 (Constrained Baseline) is only a fallback.
inline constexpr H264Offer kH264Offers[] = {{96, "640c"}, {97, "6400"}, {98, "42e0"}};
// A viewer whose answer keeps only this one decodes nothing but Constrained Baseline.
inline constexpr int kH264BaselinePayloadType = 98;

std::string h264Fmtp(std::string_view profilePrefix, uint32_t level);
std::string av1Fmtp(uint32_t level);
// "640c", "6400", "42e0" for our H.264 payload types, "?" for others.
std::string_view h264ProfilePrefix(int payloadType);

// The answer's lines that begin with m=video, m=audio, a=rtpmap: or a=fmtp, without
// a trailing CR, joined by " | ".
std::string answerSummary(std::string_view sdp);

// The payload types of the first "m=video " line: fields after the port and the
// protocol that are integers; none when the port is "0".
std::vector<int> answerVideoPayloadTypes(std::string_view sdp);

// An addition to the browsers' usual offer: with a playout delay of 0 to 0 in every
// video packet, Chromium shows each frame as soon as it is decoded instead of holding
// it in its jitter buffer.
inline constexpr int kPlayoutDelayExtensionId = 1;
inline constexpr std::string_view kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The offer's attribute, without "a=".
std::string playoutDelayExtmap();

// The other addition: the time each video packet leaves (abs-send-time), from which the
// browser estimates the path's delay and sends a REMB worth following.
inline constexpr int kAbsSendTimeExtensionId = 2;
inline constexpr std::string_view kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
std::string absSendTimeExtmap();

// And the transport-wide sequence number of each video packet, with the browser's feedback
// ("transport-cc" on every video payload type) saying when each one arrived: the sender
// then estimates the path itself, from the delay.
inline constexpr int kTransportCcExtensionId = 3;
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kTransportCcFeedback = "transport-cc";
std::string transportCcExtmap();

// Whether the first video section of an answer keeps the header extension `uri` under
// `id` ("a=extmap:ID[/DIRECTION] URI"); a browser that does not know it leaves it out.
bool answerVideoKeepsExtension(std::string_view sdp, int id, std::string_view uri);

// The answer with only its first `limit` "a=candidate:" lines (every section counted
// together); `found` gets how many it had. Other lines are kept as they are.
std::string keepFirstCandidates(std::string_view sdp, size_t limit, size_t& found);

// The first 96 or 97 wins at once; otherwise the first 98; otherwise none.
std::optional<int> chooseH264PayloadType(const std::vector<int>& payloadTypes);

} // namespace tz
