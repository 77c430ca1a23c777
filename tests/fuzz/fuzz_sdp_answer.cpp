// A browser's answer as the peer code reads it: the summary for the log, the video
// payload types and the H.264 choice, which of our header extensions it kept, its first
// candidates, then the library's parse. What the library writes
// back from a parsed answer must parse again.
#include "FuzzSupport.h"
#include "peers/OfferCodecs.h"
#include "support/SdpSections.h"

#include <rtc/rtc.hpp>

#include <algorithm>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sdp(tz::fuzz::asText(data, size));
    const std::string summary = tz::answerSummary(sdp);
    FUZZ_CHECK(summary.size() <= sdp.size() * 2 + 3);
    const auto types = tz::answerVideoPayloadTypes(sdp);
    const auto chosen = tz::chooseH264PayloadType(types);
    if (chosen) {
        FUZZ_CHECK(*chosen == 96 || *chosen == 97 || *chosen == 98);
        FUZZ_CHECK(std::find(types.begin(), types.end(), *chosen) != types.end());
    }
    struct Extension {
        int id;
        std::string_view uri;
    };
    for (const Extension& e : {Extension{tz::kPlayoutDelayExtensionId, tz::kPlayoutDelayUri},
                               Extension{tz::kAbsSendTimeExtensionId, tz::kAbsSendTimeUri},
                               Extension{tz::kTransportCcExtensionId, tz::kTransportCcUri}}) {
        if (!tz::answerVideoKeepsExtension(sdp, e.id, e.uri)) continue;
        // Kept means a video section's extmap line names it.
        const size_t video = sdp.find("m=video ");
        FUZZ_CHECK(video != std::string::npos);
        FUZZ_CHECK(sdp.find("a=extmap:", video) != std::string::npos);
        FUZZ_CHECK(sdp.find(e.uri, video) != std::string::npos);
    }
    // Cutting the candidates leaves every other line as it was, and a bound at least the
    // count leaves the whole answer.
    size_t found = 0;
    const std::string firstTwo = tz::keepFirstCandidates(sdp, 2, found);
    FUZZ_CHECK(firstTwo.size() <= sdp.size());
    size_t none = 0;
    const std::string without = tz::keepFirstCandidates(firstTwo, 0, none);
    FUZZ_CHECK(none == std::min<size_t>(found, 2));
    size_t again = 0;
    FUZZ_CHECK(tz::keepFirstCandidates(sdp, 0, again) == without && again == found);
    FUZZ_CHECK(tz::keepFirstCandidates(sdp, found, again) == sdp);
    try {
        rtc::Description answer(sdp, rtc::Description::Type::Answer);
        for (int i = 0; i < answer.mediaCount(); ++i) {
            const auto* media = tz::test::asMedia(answer.media(i));
            if (!media) continue; // an application section
            for (int pt : media->payloadTypes()) (void)media->rtpMap(pt);
        }
        (void)answer.candidates();
        (void)answer.fingerprint();
        const std::string written = answer.generateSdp();
        try {
            rtc::Description again(written, rtc::Description::Type::Answer);
            FUZZ_CHECK(again.mediaCount() == answer.mediaCount());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "written SDP does not parse again: %s\n", e.what());
            std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
