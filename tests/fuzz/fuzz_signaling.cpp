// Messages from the room service, one per line, through the signaling session's routing
// and liveness rules, on a connection that is open and has said hello.
#include "FuzzSupport.h"
#include "base/Clock.h"
#include "net/SignalingFakes.h"
#include "net/SignalingSession.h"

namespace {

// Checks what the routing hands to the viewers' side.
class CheckingPeers final : public tz::ISignalingPeers {
public:
    void join(const std::string& id, const std::string&) override { FUZZ_CHECK(!id.empty()); }
    void leave(const std::string& id) override { FUZZ_CHECK(!id.empty()); }
    void applyAnswer(const std::string& id, const std::string& sdp) override {
        FUZZ_CHECK(!id.empty() && !sdp.empty());
    }
    void addRemoteCandidate(const std::string& id, const std::string& cand, const std::string&) override {
        FUZZ_CHECK(!id.empty() && !cand.empty());
    }
    void setWish(const std::string& id, tz::ViewerQuality quality, int height, bool) override {
        FUZZ_CHECK(!id.empty());
        FUZZ_CHECK(int(quality) >= 0 && int(quality) <= 2);
        FUZZ_CHECK(height >= 0 && height <= 4320);
    }
    void dropAll() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tz::ManualClock clock;
    tz::test::FakeConnection connection;
    CheckingPeers peers;
    tz::SignalingSession session(connection, peers, clock);
    tz::SignalingParams params;
    params.serverUrl = "http://127.0.0.1:8787";
    params.room.code = "ABCDEF";
    params.displayName = "Remetente";
    session.start(params);
    connection.open();
    session.tick();

    for (std::string_view line : tz::fuzz::split(tz::fuzz::asText(data, size), '\n')) {
        connection.receive(std::string(line));
        const auto event = session.takeRoomEvent();
        FUZZ_CHECK(int(event) >= 0 && int(event) <= 8);
        clock.advanceMs(1000);
        session.tick();
    }
    for (const auto& sent : connection.takeSent()) FUZZ_CHECK(sent.size() < 1024);
    session.stop();
    return 0;
}
