// The room service's HTTP answers (create, unlock, ICE servers, error bodies), ICE
// server URLs and the site's version record. The transport is replaced by one that answers with the input:
// first byte: which call; next two: the status; the rest: the body.
#include "FuzzSupport.h"
#include "net/RoomApi.h"
#include "net/RoomLinks.h"
#include "net/UpdateCheck.h"
#include "net/Version.h"

#include <rtc/rtc.hpp>

namespace {
// Set once per input before any call below and read by the `httpRequest` that follows, so it is
// the only path from the input's bytes to the code under test.
tz::HttpResponse gAnswer;
}

namespace tz {
// Defined with the name and signature the tested code calls, so no socket is opened. The arguments
// are ignored: a call that makes several requests gets the same answer to each of them.
std::optional<HttpResponse> httpRequest(std::string_view, std::string_view, std::string_view, std::string& error,
                                        std::string_view) {
    // Status 0 plays the transport failure: no response, and a text in `error`, which the checks
    // below need to be non-empty whenever a call fails.
    if (gAnswer.status == 0) {
        error = "erro de rede 1";
        return std::nullopt;
    }
    return gAnswer;
}
} // namespace tz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t call = data[0];
    // High byte first, so 0x00 0xC8 is 200 and 0x01 0x94 is 404. All values up to 65535 can occur,
    // not just real HTTP statuses.
    gAnswer.status = uint32_t(data[1]) << 8 | data[2];
    gAnswer.body.assign(tz::fuzz::asText(data + 3, size - 3));
    const std::string server = "http://127.0.0.1:8787";
    std::string error;

    // The high bits that pick arguments also count in the remainder: 0x84 is 132, which gives case
    // 0 with a password, and 0xC3 is 195, which gives case 3 with both a code and a password.
    switch (call % 6) {
    case 0: {
        auto room = tz::createRoom(server, (call & 0x80) ? "senha boa" : "", error);
        if (room) {
            FUZZ_CHECK(tz::normalizeRoomCode(room->code) == room->code);
            FUZZ_CHECK(!room->ownerToken.empty());
            FUZZ_CHECK(!room->locked || tz::isValidRoomKey(room->key));
        } else {
            FUZZ_CHECK(!error.empty());
        }
        break;
    }
    case 1: {
        bool passwordProblem = false;
        auto key = tz::unlockRoom(server, "ABCDEF", "senha boa", error, passwordProblem);
        // An empty key is a valid success; only a non-empty one must have the key format.
        if (key) FUZZ_CHECK(key->empty() || tz::isValidRoomKey(*key));
        else FUZZ_CHECK(!error.empty());
        break;
    }
    case 2: {
        bool needsPassword = false;
        auto servers = tz::fetchIceServers(server, "ABCDEF", "", error, needsPassword);
        if (servers) {
            for (const auto& s : *servers) {
                FUZZ_CHECK(!s.hostname.empty());
                // Anything that is not STUN must be a relay over UDP; a TCP or TLS relay in the
                // returned list stops the run.
                FUZZ_CHECK(s.type == rtc::IceServer::Type::Stun || s.relayType == rtc::IceServer::RelayType::TurnUdp);
            }
        } else {
            FUZZ_CHECK(!error.empty());
        }
        break;
    }
    case 3: {
        const auto result = tz::runRoomSetup(server, (call & 0x80) ? "ABCDEF" : "", (call & 0x40) ? "senha boa" : "");
        FUZZ_CHECK(result.ready);
        // Exactly one of the two is present: a room without an error, or an error without a room.
        FUZZ_CHECK(result.room.has_value() == result.error.empty());
        break;
    }
    case 4: {
        // One ICE server URL as the document may hold it.
        try {
            // The constructor throws on a URL it cannot parse, which is a normal result here. The
            // catch cannot hide a failed check, because `FUZZ_CHECK` aborts instead of throwing.
            rtc::IceServer server(gAnswer.body);
            FUZZ_CHECK(!server.hostname.empty());
            FUZZ_CHECK(server.type == rtc::IceServer::Type::Stun || server.type == rtc::IceServer::Type::Turn);
        } catch (const std::exception&) {
        }
        (void)tz::httpStatusText(gAnswer);
        break;
    }
    case 5: {
        const auto result = tz::fetchSiteVersion(server + "/version.json");
        // Comparing the two `empty()` results with `!=` demands that exactly one of the strings is
        // filled.
        FUZZ_CHECK(result.version.empty() != result.error.empty());
        if (!result.version.empty()) {
            FUZZ_CHECK(tz::parseVersion(result.version).has_value());
            (void)tz::isNewerVersion(result.version, "0.6.2");
        }
        break;
    }
    }
    return 0;
}
