// Room links and codes as typed or pasted by the user, server addresses from the
// settings or the command line, and the URLs built from them.
#include "FuzzSupport.h"
#include "net/Http.h"
#include "net/RoomLinks.h"

#include <string>

namespace {

bool isCode(const std::string& code) {
    if (code.size() != 6) return false;
    for (char c : code)
        if (std::string_view(tz::kRoomCodeAlphabet).find(c) == std::string_view::npos) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // server \n site \n pasted text (the text may hold more lines)
    const auto text = tz::fuzz::asText(data, size);
    auto parts = tz::fuzz::split(text, '\n');
    const std::string server(parts[0]);
    const std::string site(parts.size() > 1 ? parts[1] : std::string_view());
    size_t rest = std::min(text.size(), server.size() + site.size() + 2);
    const std::string pasted(text.substr(rest));

    if (auto code = tz::roomCodeFromText(pasted)) FUZZ_CHECK(isCode(*code));
    if (auto code = tz::normalizeRoomCode(pasted)) FUZZ_CHECK(isCode(*code));
    if (auto code = tz::pickRoomLink(server, site, pasted)) FUZZ_CHECK(isCode(*code));
    if (auto match = tz::findRoomLink(server, pasted)) {
        FUZZ_CHECK(isCode(match->code));
        FUZZ_CHECK(match->position < pasted.size());
    }
    if (auto base = tz::normalizeServerUrl(server)) {
        FUZZ_CHECK(base->starts_with("http://") || base->starts_with("https://"));
        // Blanks are cut before the trailing "/", so "x/ /" keeps its inner blank: the
        // result has no trailing "/" but need not normalize to itself.
        FUZZ_CHECK(!base->ends_with('/'));
        (void)tz::adminUrl(server);
        (void)tz::splitUrl(*base);
        for (const auto& code : {std::string("ABCDEF"), pasted}) {
            if (auto link = tz::roomLink(server, code)) {
                // A link we print is found again in a text that holds it.
                FUZZ_CHECK(tz::pickRoomLink(server, "", "veja " + *link + " agora") == tz::normalizeRoomCode(code));
            }
            if (auto ws = tz::signalingUrl(server, code, site)) {
                FUZZ_CHECK(ws->starts_with("ws://") || ws->starts_with("wss://"));
                (void)tz::splitWebSocketUrl(*ws);
            }
        }
    }
    if (auto parts2 = tz::splitUrl(pasted)) FUZZ_CHECK(!parts2->host.empty());
    (void)tz::isValidRoomKey(pasted);
    (void)tz::roomKeyHeader(pasted);
    return 0;
}
