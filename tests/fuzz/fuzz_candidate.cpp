// A viewer's trickled ICE candidate (attribute value and mid as relayed).
#include "FuzzSupport.h"

#include <rtc/rtc.hpp>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = tz::fuzz::asText(data, size);
    const size_t cut = text.find('\n');
    const std::string candidate(text.substr(0, cut));
    const std::string mid(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
    try {
        rtc::Candidate parsed(candidate, mid);
        const std::string written = parsed.candidate();
        FUZZ_CHECK(written.rfind("candidate:", 0) == 0);
        (void)parsed.type();
        (void)std::string(parsed);
        // What we write for a candidate reads back as the same candidate.
        try {
            rtc::Candidate again(written, parsed.mid());
            FUZZ_CHECK(again == parsed);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "written candidate does not parse again: %s\n", e.what());
            std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
