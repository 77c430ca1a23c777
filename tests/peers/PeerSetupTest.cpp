// A viewer's arrival must not hold up the viewers already watching. The sender's real
// signaling connection (WebSocket to a scripted room) runs PeerManager::join on its own
// thread while our WebRTC layer's thread gathers the newcomer's candidates and sends
// them through that same connection; meanwhile the first viewer keeps receiving media
// and its feedback keeps being handled. Runs inside a private network namespace.
#include "IceAnswerer.h"
#include "LogCapture.h"
#include "SdpSections.h"
#include "SignalingSink.h"
#include "support/TestServers.h"

#include "base/Clock.h"
#include "broadcast/TrackPolicy.h"
#include "net/WebSocket.h"
#include "peers/PeerManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

using namespace tz;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What the room relays from the sender, for the test thread to act on.
struct RoomInbox {
    void push(json message) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    }
    std::vector<json> take() {
        std::lock_guard lock(mutex);
        std::vector<json> out(messages.begin(), messages.end());
        messages.clear();
        return out;
    }
    std::mutex mutex;
    std::deque<json> messages;
};

struct SentRecord {
    json message;
    bool accepted;
};

// A receiver report from the viewer with one block about `ssrc`.
rtc::binary receiverReport(uint32_t ssrc) {
    rtc::binary p(32, rtc::byte{0});
    p[0] = rtc::byte{0x81};
    p[1] = rtc::byte{201};
    p[3] = rtc::byte{7};
    p[7] = rtc::byte{1};
    for (int i = 0; i < 4; ++i) p[8 + i] = rtc::byte((ssrc >> (24 - 8 * i)) & 0xFF);
    return p;
}

uint32_t videoSsrcOf(const std::string& offer) {
    const rtc::Description description(offer, "offer");
    const auto* video = tz::test::mediaSection(description, "video");
    return video ? video->getSSRCs().front() : 0;
}

TEST(PeerSetup, AnArrivalNeverHoldsUpTheViewersAlreadyWatching) {
    tz::test::LogCapture log;
    RoomInbox room;
    // The room: announces viewer A at once and viewer B when the test asks for it, and
    // hands everything the sender sends to the test.
    tz::test::WsTestServer server([&](tz::test::WsConn& c) {
        if (!c.accept()) return;
        c.sendText(R"({"t":"joined","id":"A","name":"Ana"})");
        while (auto text = c.readText()) {
            if (*text == R"({"t":"next"})") c.sendText(R"({"t":"joined","id":"B","name":"Bia"})");
            else room.push(json::parse(*text));
        }
    });

    WebSocket ws;
    std::mutex sentMutex;
    std::vector<SentRecord> sent;
    std::atomic<int> firstKeyFrames{0};
    test::SignalingSink signaling([&](const std::string& text) {
        const bool ok = ws.send(text);
        std::lock_guard lock(sentMutex);
        sent.push_back({json::parse(text), ok});
        return ok;
    });
    PeerManager manager(
        routeViewer,
        PeerCallbacks{[](TrackId) {}, [] {}, [&](TrackId track) { firstKeyFrames += track == TrackId::High; }, {}},
        systemClock());
    manager.setSignaling(signaling);
    auto sentCandidatesFor = [&](const std::string& id) {
        std::lock_guard lock(sentMutex);
        return std::count_if(sent.begin(), sent.end(),
                             [&](const SentRecord& r) { return r.message["t"] == "cand" && r.message["to"] == id; });
    };

    // The connection thread is busy with B's arrival until the library's thread has sent
    // one of B's candidates through the connection.
    std::atomic<bool> handlerSawCandidate{false};
    ws.onMessage = [&](const std::string& text) {
        const json message = json::parse(text);
        if (message["t"] != "joined") return;
        manager.join(message["id"], message["name"]);
        if (message["id"] != "B") return;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sentCandidatesFor("B") == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        handlerSawCandidate = sentCandidatesFor("B") > 0;
    };
    ASSERT_TRUE(ws.connect(server.url()));

    std::map<std::string, std::unique_ptr<rtctest::Answerer>> viewers;
    std::map<std::string, uint32_t> ssrcs;
    std::map<std::string, long> candidatesRelayed;
    // Plays the viewers' browsers: answers offers and trickles candidates both ways.
    auto pump = [&] {
        for (const json& m : room.take()) {
            const std::string to = m.value("to", "");
            if (m["t"] == "offer") {
                auto& viewer = viewers[to] = std::make_unique<rtctest::Answerer>();
                ssrcs[to] = videoSsrcOf(m["sdp"]);
                manager.applyAnswer(to, viewer->answer(rtc::Description(m["sdp"].get<std::string>(), "offer")));
            } else if (m["t"] == "cand") {
                ++candidatesRelayed[to];
                if (viewers.count(to)) viewers[to]->addRemoteCandidate(m["cand"]);
            }
        }
        for (auto& [id, viewer] : viewers)
            for (const auto& c : viewer->takeCandidates()) manager.addRemoteCandidate(id, c, "video");
    };
    auto connected = [&](const std::string& id) {
        auto peer = manager.findPeer(id);
        return peer && peer->videoOpen && viewers.count(id) &&
               viewers[id]->read([](const rtctest::Answerer::Received& r) { return r.connected; });
    };
    auto rtpCount = [&](const std::string& id) {
        return viewers[id]->read([](const rtctest::Answerer::Received& r) { return r.rtp.size(); });
    };
    auto reportsHandled = [&](const std::string& id) { return manager.findPeer(id)->rtcpReader->snapshot().reportCount; };

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!connected("A") && std::chrono::steady_clock::now() < deadline) {
        pump();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(connected("A")) << ::testing::PrintToString(log.lines());
    // Its video track opened: its first key frame is asked for without the spacing.
    EXPECT_EQ(firstKeyFrames, 1);

    // A watches: pictures at 60 fps from a capture thread of its own.
    std::atomic<bool> feeding{true};
    std::thread capture([&] {
        static const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
        for (int n = 0; feeding; ++n) {
            EncodedFrame frame;
            frame.data = bytes;
            frame.size = sizeof bytes;
            frame.timestamp = systemClock().ticksNow();
            frame.keyframe = n % 60 == 0;
            EncodedFrames frames;
            frames.frames[size_t(TrackId::High)] = &frame;
            manager.sendVideo(frames);
            std::this_thread::sleep_for(16ms);
        }
    });
    ASSERT_TRUE(viewers["A"]->waitFor([](const rtctest::Answerer::Received& r) { return r.rtp.size() > 10; }));

    // B arrives; while it is set up, A's media and A's reports keep going.
    const size_t rtpBefore = rtpCount("A");
    const uint64_t reportsBefore = reportsHandled("A");
    ws.send(R"({"t":"next"})");
    const auto setupDeadline = std::chrono::steady_clock::now() + 20s;
    while (!connected("B") && std::chrono::steady_clock::now() < setupDeadline) {
        pump();
        viewers["A"]->sendRtcp(receiverReport(ssrcs["A"]));
        std::this_thread::sleep_for(5ms);
    }
    const bool bConnected = connected("B");
    const size_t rtpDuring = rtpCount("A") - rtpBefore;
    const uint64_t reportsDuring = reportsHandled("A") - reportsBefore;
    feeding = false;
    capture.join();

    EXPECT_TRUE(bConnected) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(firstKeyFrames, 2);
    EXPECT_TRUE(handlerSawCandidate);
    EXPECT_GT(rtpDuring, 0u);
    EXPECT_GT(reportsDuring, 0u);
    EXPECT_TRUE(connected("A"));
    {
        std::lock_guard lock(sentMutex);
        for (const auto& record : sent) EXPECT_TRUE(record.accepted) << record.message.dump();
    }
    // Every candidate the sender produced reached the room.
    for (int i = 0; i < 200 && (candidatesRelayed["A"] != sentCandidatesFor("A") ||
                                candidatesRelayed["B"] != sentCandidatesFor("B"));
         ++i) {
        std::this_thread::sleep_for(10ms);
        pump();
    }
    EXPECT_GT(sentCandidatesFor("B"), 0);
    EXPECT_EQ(candidatesRelayed["A"], sentCandidatesFor("A"));
    EXPECT_EQ(candidatesRelayed["B"], sentCandidatesFor("B"));
    EXPECT_FALSE(log.hasSubstring("WebSocket: falha ao enviar")) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.hasSubstring(": falhou")) << ::testing::PrintToString(log.lines());
    ws.close();
}

} // namespace
