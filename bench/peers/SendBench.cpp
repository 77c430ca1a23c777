// Cost of sending one encoded 1280x720 frame (about 40 kB of H.264) from
// PeerManager::sendVideo to the socket, for N viewers connected from a real browser:
// CPU time per frame of the sending thread (packetizing, into each viewer's pacer) and
// of the pacing thread (sender reports, NACK history, SRTP and the UDP send as each
// packet leaves), and allocations per frame on each once warmed up. Every viewer also asks for sound, and 20 ms Opus frames go through
// PeerManager::sendAudio between the video frames; their allocations are counted
// apart. The browser answers through run-send-bench.mjs over stdin/stdout.
// Frames go out at 5 per second by default (--fps): the cost per frame does not
// depend on the pace, and six Chromium tabs decoding 720p on a busy machine fall
// behind their ICE checks at higher rates.
//
// Allocations are counted on the sending thread only, during sendVideo: C++
// operator new (PeerManager and libs/rtc, both ours) and every malloc-family call
// (which adds OpenSSL, libsrtp2, libnice and GLib).
#include "BenchSupport.h"
#include "LavcTestEncoder.h"
#include "SignalingSink.h"
#include "base/Log.h"
#include "broadcast/TrackPolicy.h"
#include "peers/PeerManager.h"

#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace {

using nlohmann::json;

std::mutex outMutex;
void emit(const json& message) {
    std::lock_guard lock(outMutex);
    std::cout << message.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}


// One group of pictures of 1280x720 H.264 at about 40 kB a frame: noisy moving
// content from libx264, encoded before any viewer joins.
std::vector<std::vector<uint8_t>> encodeGop(int frames) {
    tz::test::LavcTestEncoder encoder({"libx264"}, 1280, 720, 60, [&](AVCodecContext& c) {
        c.gop_size = frames;
        c.bit_rate = 48'000 * 8 * 60; // ultrafast undershoots: about 40 kB a frame
        c.rc_max_rate = c.bit_rate;
        c.rc_buffer_size = int(c.bit_rate / 30);
        av_opt_set(c.priv_data, "preset", "ultrafast", 0);
        av_opt_set(c.priv_data, "tune", "zerolatency", 0);
    });
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> gop(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        AVFrame& picture = encoder.picture();
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1280; ++x)
                picture.data[0][y * picture.linesize[0] + x] = uint8_t(((x + i * 5) ^ (y * 3)) + (rng() & 0x1F));
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < 360; ++y)
                for (int x = 0; x < 640; ++x)
                    picture.data[p][y * picture.linesize[p] + x] = uint8_t(128 + ((x + y * p + i) & 0x3F));
        encoder.encode(i, i == 0, gop[size_t(i)]);
    }
    return gop;
}

// One second of a 440 Hz tone as 20 ms Opus frames at 64 kbit/s.
std::vector<std::vector<uint8_t>> encodeTone() {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (!encoder) throw std::runtime_error("cannot open the Opus encoder");
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<float> pcm(960 * 2);
    for (int f = 0; f < 50; ++f) {
        for (int i = 0; i < 960; ++i)
            pcm[size_t(i) * 2] = pcm[size_t(i) * 2 + 1] = 0.3f * float(std::sin(2 * M_PI * 440 * (f * 960 + i) / 48000.0));
        std::vector<uint8_t> out(1500);
        const int n = opus_encode_float(encoder, pcm.data(), 960, out.data(), int(out.size()));
        out.resize(size_t(std::max(n, 0)));
        frames.push_back(std::move(out));
    }
    opus_encoder_destroy(encoder);
    return frames;
}

} // namespace

int main(int argc, char** argv) {
    // The warm-up covers a key frame (every 60 frames), the largest burst of packets
    // the pools must hold beside the retransmission history.
    int viewers = 1, frames = 150, warmup = 70, fps = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--viewers") viewers = std::clamp(std::atoi(argv[i + 1]), 1, 6);
        else if (key == "--frames") frames = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--warmup") warmup = std::max(0, std::atoi(argv[i + 1]));
        else if (key == "--fps") fps = std::clamp(std::atoi(argv[i + 1]), 1, 60);
    }
    av_log_set_level(AV_LOG_ERROR);
    const auto t0 = std::chrono::steady_clock::now();
    if (std::getenv("TZ_BENCH_LOG")) {
        tz::setLogObserver([t0](std::string_view line) {
            std::cerr << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
                      << " " << line << "\n";
        });
        rtc::InitLogger(rtc::LogLevel::Info, [](rtc::LogLevel, std::string text) { tz::logLine("rtc: " + text); });
    }
    const auto gop = encodeGop(60);
    const auto tone = encodeTone();
    double gopBytes = 0;
    for (const auto& f : gop) gopBytes += double(f.size());

    tz::test::SignalingSink signaling([](const std::string& text) {
        emit(json::parse(text));
        return true;
    });
    tz::PeerManager manager(tz::routeViewer, tz::PeerCallbacks{[](tz::TrackId) {}, [] {}, {}, {}});
    manager.setSignaling(signaling);
    manager.setH264Level(tz::h264LevelFor(1280, 720, 60));

    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const json m = json::parse(line, nullptr, false);
            if (!m.is_object()) continue;
            const std::string t = m.value("t", ""), from = m.value("from", "");
            if (t == "answer") manager.applyAnswer(from, m.value("sdp", ""));
            else if (t == "cand") manager.addRemoteCandidate(from, m.value("cand", ""), m.value("mid", ""));
        }
    });
    reader.detach();

    for (int v = 1; v <= viewers; ++v) manager.join("v" + std::to_string(v), "bench");
    // Waits until every viewer's track of the given kind is open; gives up after 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto waitForEvery = [&](std::atomic<bool> tz::Peer::*open, const char* failure) {
        auto all = [&] {
            for (int v = 1; v <= viewers; ++v) {
                auto p = manager.findPeer("v" + std::to_string(v));
                if (!p || !((*p).*open)) return false;
            }
            return true;
        };
        while (!all() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!all()) {
            emit({{"t", "error"}, {"text", failure}});
            std::_Exit(1);
        }
    };
    waitForEvery(&tz::Peer::videoOpen, "not every video track opened");
    for (int v = 1; v <= viewers; ++v) {
        const auto p = manager.findPeer("v" + std::to_string(v));
        manager.setWish(p->id, tz::ViewerQuality::High, 0, true); // the high track, with sound
    }
    waitForEvery(&tz::Peer::audioOpen, "not every audio track opened");

    uint64_t packetsBefore = 0;
    double cpuMs = 0;
    bool pacingWatched = false;
    double pacingCpuBefore = 0;
    uint64_t newCalls = 0, mallocCalls = 0, bytes = 0;
    uint64_t audioFrames = 0, audioNewCalls = 0, audioMallocCalls = 0;
    uint64_t audioTimestamp = 0;
    size_t toneIndex = 0;
    const int audioPerVideo = std::max(1, 1000 / fps / 20);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < warmup + frames; ++i) {
        const auto& data = gop[size_t(i) % gop.size()];
        tz::EncodedFrame frame;
        frame.data = data.data();
        frame.size = data.size();
        frame.timestamp = tz::systemClock().ticksNow();
        frame.keyframe = i % int(gop.size()) == 0;
        frame.codec = tz::Codec::H264;
        const bool measured = i >= warmup;
        if (i == warmup) {
            packetsBefore = manager.findPeer("v1")->videoBytes->packets.load();
            // The packets leave on the pacing thread: its share is measured from here on.
            pacingWatched = tz::bench::watchNamedThread("tz-pacing");
            pacingCpuBefore = tz::bench::namedThreadCpuMs("tz-pacing");
        }
        const double before = tz::bench::threadCpuMs();
        const auto allocationsBefore = tz::bench::threadAllocations();
        manager.sendVideo(tz::EncodedFrames{{&frame, nullptr}});
        const auto allocations = tz::bench::threadAllocations() - allocationsBefore;
        if (measured) {
            cpuMs += tz::bench::threadCpuMs() - before;
            newCalls += allocations.operatorNew;
            mallocCalls += allocations.malloc;
            bytes += data.size();
        }
        for (int a = 0; a < audioPerVideo; ++a) {
            const auto& packet = tone[toneIndex++ % tone.size()];
            const auto allocationsBefore = tz::bench::threadAllocations();
            manager.sendAudio(packet.data(), packet.size(), audioTimestamp);
            const auto allocations = tz::bench::threadAllocations() - allocationsBefore;
            audioTimestamp += 960;
            if (measured) {
                ++audioFrames;
                audioNewCalls += allocations.operatorNew;
                audioMallocCalls += allocations.malloc;
            }
            std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / fps * i) +
                                          std::chrono::microseconds(1'000'000 / fps * (a + 1) / audioPerVideo));
        }
    }
    // The last frame's packets leave within the pacer's longest wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double pacingCpuMs = tz::bench::namedThreadCpuMs("tz-pacing") - pacingCpuBefore;
    const tz::bench::Allocations pacingAllocations = tz::bench::watchedAllocations();
    const uint64_t packets = manager.findPeer("v1")->videoBytes->packets.load() - packetsBefore;
    uint64_t sending = 0;
    for (const auto& s : manager.collectStats()) {
        if (s.sendingTrack == tz::TrackId::High && s.state == tz::PeerState::Connected) ++sending;
        std::cerr << s.id << " state " << int(s.state) << " sending " << (s.sendingTrack ? int(*s.sendingTrack) : -1)
                  << " video kbps " << s.videoKbps << "\n";
    }
    emit({{"t", "result"},
          {"viewers", viewers},
          {"receiving", sending},
          {"frames", frames},
          {"fps", fps},
          {"averageFrameBytes", double(bytes) / frames},
          {"gopAverageBytes", gopBytes / double(gop.size())},
          {"packetsPerFramePerViewer", double(packets) / frames},
          {"cpuMsPerFrame", cpuMs / frames},
          {"pacingFound", pacingWatched},
          {"pacingCpuMsPerFrame", pacingCpuMs / frames},
          {"pacingOperatorNewPerFrame", double(pacingAllocations.operatorNew) / frames},
          {"pacingMallocPerFrame", double(pacingAllocations.malloc) / frames},
          {"operatorNewPerFrame", double(newCalls) / frames},
          {"operatorNewTotal", newCalls},
          {"audioOperatorNewTotal", audioNewCalls},
          {"mallocPerFrame", double(mallocCalls) / frames},
          {"audioFrames", audioFrames},
          {"audioOperatorNewPerFrame", double(audioNewCalls) / double(std::max<uint64_t>(audioFrames, 1))},
          {"audioMallocPerFrame", double(audioMallocCalls) / double(std::max<uint64_t>(audioFrames, 1))}});
    std::cout.flush();
    std::_Exit(0);
}
