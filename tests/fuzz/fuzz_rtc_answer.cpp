// A viewer's answer and trickled candidates as our WebRTC layer takes them: the answer's
// checks against the offer, then which of its candidates and of the trickled ones (the
// lines after a line "--") would reach the ICE agent. Nothing a peer sends may be looked
// up by name: any lookup that is not a numeric parse is a finding.
#include "FuzzSupport.h"
#include "dtlstransport.hpp"
#include "remote.hpp"

#include <rtc/rtc.hpp>

#include <dlfcn.h>
#include <netdb.h>

#include <stdexcept>

// libnice reads addresses with AI_NUMERICHOST, which asks no one; anything else would.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    FUZZ_CHECK(!node || (hints && (hints->ai_flags & AI_NUMERICHOST)));
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, result);
}

namespace {

using rtc::Description;
using rtc::impl::CandidateUse;

// An offer as the connection writes it: video and audio, one transport.
struct Offer {
    rtc::impl::Certificate certificate;
    Description offer{Description::Type::Offer, Description::Role::ActPass};
    Offer() {
        offer.setIceAttributes("abcd", "0123456789abcdef012345");
        offer.setFingerprint("sha-256", certificate.fingerprint());
        Description::Video video("video", Description::Direction::SendOnly);
        video.addH264Codec(96, std::string("profile-level-id=640c20;packetization-mode=1"));
        video.addSSRC(0x11223344, "c", "c", "video");
        offer.addMedia(video);
        Description::Audio audio("audio", Description::Direction::SendOnly);
        audio.addOpusCodec(111);
        offer.addMedia(audio);
    }
};

void checkUse(const rtc::Candidate& candidate) {
    const CandidateUse use = rtc::impl::remoteCandidateUse(candidate);
    if (use != CandidateUse::Use) return;
    // What reaches the agent is a UDP candidate of our one component at an address.
    FUZZ_CHECK(candidate.transportType() == rtc::Candidate::TransportType::Udp);
    FUZZ_CHECK(candidate.component() == rtc::impl::kIceComponent);
    FUZZ_CHECK(rtc::impl::isNumericAddress(candidate.address()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Offer offer;
    const std::string_view text = tz::fuzz::asText(data, size);
    const size_t cut = text.find("\n--\n");
    const std::string sdp(text.substr(0, cut));
    bool accepted = false;
    try {
        Description answer(sdp, Description::Type::Unspec);
        answer.hintType(Description::Type::Answer);
        rtc::impl::checkAnswer(offer.offer, answer, offer.certificate.x509());
        accepted = true;
        FUZZ_CHECK(answer.iceUfrag() && answer.icePwd() && answer.fingerprint());
        FUZZ_CHECK(answer.mediaCount() == offer.offer.mediaCount());
        for (const auto& candidate : answer.candidates()) checkUse(candidate);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const std::bad_variant_access&) {
    }
    if (cut == std::string_view::npos || !accepted) return 0;
    for (std::string_view line : tz::fuzz::split(text.substr(cut + 4), '\n')) {
        try {
            checkUse(rtc::Candidate(std::string(line), "video"));
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
