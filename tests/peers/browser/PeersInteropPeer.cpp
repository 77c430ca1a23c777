// Drives a PeerManager against real browsers: the signaling messages go out as JSON
// lines on stdout and come back on stdin (answer, cand, q with the viewer's id in
// "from"; join, leave, removeFailed and stats as commands), frames are encoded with
// libavcodec (H.264 or AV1, or both in turns) and sound with Opus, and the end of the
// run prints the manager's statistics. By default one viewer called "viewer" joins at
// the start; with --relay the viewers come and go through the join and leave
// commands (a room service relayed by the test). Used by the peers browser tests.
#include "LavcTestEncoder.h"
#include "SignalingSink.h"
#include "base/Log.h"
#include "broadcast/TrackPolicy.h"
#include "peers/PeerManager.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <nlohmann/json.hpp>
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <utility>
#include <mutex>
#include <thread>

using nlohmann::json;

namespace {

std::mutex outMutex;

void emit(const json& message) {
    std::lock_guard lock(outMutex);
    std::cout << message.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// Opens libx264, or an AV1 encoder, for real-time use.
std::unique_ptr<tz::test::LavcTestEncoder> openEncoder(tz::Codec codec, int width, int height, int fps) {
    auto configure = [&](AVCodecContext& c) {
        c.gop_size = fps * 10;
        c.bit_rate = 1'500'000;
        if (codec == tz::Codec::H264) {
            av_opt_set(c.priv_data, "preset", "ultrafast", 0);
            av_opt_set(c.priv_data, "tune", "zerolatency", 0);
        } else {
            av_opt_set(c.priv_data, "usage", "realtime", 0);
            av_opt_set(c.priv_data, "cpu-used", "8", 0);
            av_opt_set(c.priv_data, "lag-in-frames", "0", 0);
            av_opt_set(c.priv_data, "preset", "12", 0);
        }
    };
    const std::vector<std::string> names =
        codec == tz::Codec::H264 ? std::vector<std::string>{"libx264"} : std::vector<std::string>{"libaom-av1", "libsvtav1"};
    return std::make_unique<tz::test::LavcTestEncoder>(names, width, height, fps, configure);
}

// Noisy moving content, so key frames are large enough to be fragmented.
void drawNoise(AVFrame& picture, int index) {
    uint32_t seed = 1234567u + uint32_t(index);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            seed = seed * 1103515245u + 12345u;
            picture.data[0][y * picture.linesize[0] + x] = uint8_t(((x + index * 3) ^ y) + (seed >> 28));
        }
    for (int y = 0; y < picture.height / 2; ++y)
        for (int x = 0; x < picture.width / 2; ++x) {
            picture.data[1][y * picture.linesize[1] + x] = uint8_t(128 + ((x + index) & 0x3F));
            picture.data[2][y * picture.linesize[2] + x] = uint8_t(128 - (y & 0x3F));
        }
}

json statsJson(const tz::PeerStats& s);

// collectStats belongs to one thread in the program; here the sending loop and the
// stdin reader both ask for it, one at a time.
std::mutex statsMutex;

std::vector<tz::PeerStats> collect(tz::PeerManager& manager) {
    std::lock_guard lock(statsMutex);
    return manager.collectStats();
}

json allStats(tz::PeerManager& manager) {
    json peers = json::array();
    for (const auto& s : collect(manager)) peers.push_back(statsJson(s));
    return peers;
}

json statsJson(const tz::PeerStats& s) {
    json j = {{"id", s.id},           {"state", int(s.state)},    {"viaTurn", s.viaTurn},
              {"videoKbps", s.videoKbps}, {"audioKbps", s.audioKbps}, {"networkCap", int(s.networkCap)}};
    if (s.sendingTrack) j["sendingTrack"] = int(*s.sendingTrack);
    if (s.nackLossPercent) j["nackLossPercent"] = *s.nackLossPercent;
    if (s.reportLossPercent) j["reportLossPercent"] = *s.reportLossPercent;
    if (s.rembKbps) j["rembKbps"] = *s.rembKbps;
    if (s.rttMs) j["rttMs"] = *s.rttMs;
    if (s.pathKbps) j["pathKbps"] = *s.pathKbps;
    j["pathChange"] = tz::rateChangeName(s.pathChange);
    return j;
}

} // namespace

int main(int argc, char** argv) {
    std::string codecName = "h264", viewerName = "viewer", lossTab;
    int seconds = 4, width = 640, height = 360, fps = 30;
    double lossPercent = 0, switchSeconds = 0;
    bool relay = false, skipFirstKey = false, offerAv1 = false;
    std::vector<rtc::IceServer> iceServers;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--relay") { relay = true; continue; }
        if (key == "--skip-first-key") { skipFirstKey = true; continue; }
        if (key == "--offer-av1") { offerAv1 = true; continue; }
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (key == "--codec") codecName = value;
        else if (key == "--seconds") seconds = std::stoi(value);
        else if (key == "--name") viewerName = value;
        else if (key == "--loss-tab") lossTab = value;
        else if (key == "--loss-percent") lossPercent = std::stod(value);
        else if (key == "--switch-seconds") switchSeconds = std::stod(value);
        else if (key == "--fps") fps = std::stoi(value);
        else if (key == "--ice-server") iceServers.emplace_back(value);
        else if (key == "--size") {
            const auto x = value.find('x');
            width = std::stoi(value.substr(0, x));
            height = std::stoi(value.substr(x + 1));
        }
    }
    const tz::Codec firstCodec = codecName == "av1" ? tz::Codec::AV1 : tz::Codec::H264;
    av_log_set_level(AV_LOG_ERROR);
    tz::setLogObserver([](std::string_view line) { emit({{"t", "log"}, {"text", std::string(line)}}); });

    std::atomic<bool> keyFrameWanted{true};
    std::atomic<int> keyFrameRequests{0};
    tz::test::SignalingSink signaling([](const std::string& text) {
        emit(json::parse(text));
        return true;
    });
    tz::PeerManager manager(tz::routeViewer, tz::PeerCallbacks{
        [&](tz::TrackId) {
            ++keyFrameRequests;
            keyFrameWanted = true;
        },
        [] {},
        {},   // a newcomer's key frame: as keyFrameWanted
        {}}); // a path that falls: nothing to lower here
    manager.setSignaling(signaling);
    if (firstCodec == tz::Codec::AV1 || switchSeconds > 0 || offerAv1)
        manager.setAv1Level(tz::av1LevelFor(uint32_t(width), uint32_t(height), uint32_t(fps)));
    manager.setH264Level(tz::h264LevelFor(uint32_t(width), uint32_t(height), uint32_t(fps)));
    if (!iceServers.empty()) manager.setIceServers(iceServers);
    if (!lossTab.empty()) manager.setTestLoss(lossTab, lossPercent, seconds);
    manager.setSoundOffered(true);

    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const json m = json::parse(line, nullptr, false);
            if (!m.is_object()) continue;
            const std::string t = m.value("t", "");
            const std::string from = m.value("from", "viewer");
            if (t == "answer") manager.applyAnswer(from, m.value("sdp", ""));
            else if (t == "cand") manager.addRemoteCandidate(from, m.value("cand", ""), m.value("mid", ""));
            else if (t == "q") {
                const std::string q = m.value("q", "");
                const tz::ViewerQuality quality = q == "high"  ? tz::ViewerQuality::High
                                                  : q == "low" ? tz::ViewerQuality::Low
                                                               : tz::ViewerQuality::Off;
                manager.setWish(from, quality, m.value("h", 0), m.value("a", false));
            } else if (t == "join") manager.join(m.value("id", ""), m.value("name", ""));
            else if (t == "leave") manager.leave(m.value("id", ""));
            else if (t == "removeFailed") manager.removeFailed();
            else if (t == "stats") emit({{"t", "stats"}, {"peers", allStats(manager)}});
            else if (t == "quit") break;
        }
    });
    reader.detach();

    std::shared_ptr<tz::Peer> peer;
    if (!relay) {
        manager.join("viewer", viewerName);
        // Wait for the video track to open, then send for `seconds`.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            peer = manager.findPeer("viewer");
            if (peer && peer->videoOpen) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!peer || !peer->videoOpen) {
            emit({{"t", "error"}, {"text", "the video track never opened"}});
            return 1;
        }
    }

    int opusError = 0;
    OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &opusError);
    std::unique_ptr<tz::test::LavcTestEncoder> encoders[2];
    auto encoderFor = [&](tz::Codec c) -> tz::test::LavcTestEncoder& {
        auto& e = encoders[c == tz::Codec::AV1 ? 1 : 0];
        if (!e) e = openEncoder(c, width, height, fps);
        return *e;
    };
    encoderFor(firstCodec);
    tz::Codec codec = firstCodec;
    std::vector<uint8_t> bitstream;
    int framesSent = 0, keyFrames = 0, switches = 0;
    bool firstKeySkipped = !skipFirstKey, passOffAsKey = false;
    int requestsBeforeFirstFrame = 0;
    uint64_t audioSamples = 0;
    std::vector<int16_t> pcm(960 * 2);
    std::vector<uint8_t> opusPacket(1500);
    const auto start = std::chrono::steady_clock::now();
    const auto frameTime = std::chrono::microseconds(1'000'000 / fps);
    const int switchFrames = int(switchSeconds * fps);
    json samples = json::array();
    int audioDue = 0;
    const int totalFrames = seconds * fps;
    for (int i = 0; i < totalFrames; ++i) {
        // Switches count frames, not wall time, so a slow machine sees the same turns.
        if (switchFrames > 0 && i > 0 && i % switchFrames == 0) {
            // A codec change starts with a key frame of the new codec, as when the
            // pipeline reopens its encoder.
            codec = codec == tz::Codec::H264 ? tz::Codec::AV1 : tz::Codec::H264;
            keyFrameWanted = true;
            ++switches;
            emit({{"t", "switch"}, {"codec", codec == tz::Codec::AV1 ? "av1" : "h264"}, {"frame", framesSent}});
        }
        bool isKey = false;
        auto& encoder = encoderFor(codec);
        drawNoise(encoder.picture(), i);
        if (encoder.encode(i, keyFrameWanted.exchange(false), bitstream, &isKey)) {
            if (isKey && !firstKeySkipped) {
                // The viewer's first picture will be a P frame passed off as a key
                // frame, like a stream joined in the middle: it has to ask for a real one.
                firstKeySkipped = true;
                passOffAsKey = true;
            } else {
                if (framesSent == 0) requestsBeforeFirstFrame = keyFrameRequests.load();
                tz::EncodedFrame frame;
                frame.data = bitstream.data();
                frame.size = bitstream.size();
                frame.timestamp = tz::systemClock().ticksNow();
                frame.keyframe = isKey || std::exchange(passOffAsKey, false);
                frame.codec = codec;
                manager.sendVideo(tz::EncodedFrames{{&frame, nullptr}});
                ++framesSent;
                keyFrames += isKey;
            }
        }
        // 20 ms Opus packets of a 440 Hz tone, as many as the frame time covers.
        audioDue += int(frameTime.count());
        for (; audioDue >= 20'000 && opus; audioDue -= 20'000) {
            for (int n = 0; n < 960; ++n) {
                const double t = double(audioSamples + uint64_t(n)) / 48000.0;
                pcm[size_t(2 * n)] = pcm[size_t(2 * n + 1)] = int16_t(8000 * std::sin(2 * M_PI * 440 * t));
            }
            const int bytes = opus_encode(opus, pcm.data(), 960, opusPacket.data(), int(opusPacket.size()));
            if (bytes > 0) manager.sendAudio(opusPacket.data(), size_t(bytes), audioSamples);
            audioSamples += 960;
        }
        if (i % fps == fps - 1 && i + 1 < totalFrames) { // the last second is collected below
            for (const auto& s : collect(manager)) samples.push_back(statsJson(s));
        }
        std::this_thread::sleep_until(start + frameTime * (i + 1));
    }
    json last = json::object();
    const json peers = allStats(manager);
    for (const auto& s : peers)
        if (last.empty() || s.value("id", "") == "viewer") last = s;
    if (!peer) peer = manager.findPeer("viewer");
    const auto snapshot = peer ? peer->rtcpReader->snapshot() : tz::RtcpReader::Snapshot{};
    const tz::TrackSet wanted = manager.summary().wanted;
    emit({{"t", "done"},
          {"framesSent", framesSent},
          {"keyFrames", keyFrames},
          {"keyFrameRequests", keyFrameRequests.load()},
          {"keyFrameRequestsWhileSending", keyFrameRequests.load() - requestsBeforeFirstFrame},
          {"switches", switches},
          {"wantedMask", uint32_t(wanted.has(tz::TrackId::High)) | uint32_t(wanted.has(tz::TrackId::Low)) << 1},
          {"nackedPackets", snapshot.nackedPackets},
          {"reportCount", snapshot.reportCount},
          {"transportFeedbacks", snapshot.transportFeedbacks},
          {"videoPackets", peer ? peer->videoBytes->packets.load() : 0},
          {"audioPackets", peer ? peer->audioBytes->packets.load() : 0},
          {"samples", samples},
          {"peers", peers},
          {"last", last}});
    if (opus) opus_encoder_destroy(opus);
    manager.reset();
    tz::setLogObserver(nullptr);
    std::cout.flush();
    std::_Exit(0); // the stdin reader may still be blocked
}
