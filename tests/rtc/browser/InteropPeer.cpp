// The C++ side of the Chromium interop test: offers one send-only H.264 video track
// (and an Opus audio section) with libs/rtc, exchanges offer, answer and candidates as
// JSON lines on stdin/stdout, and streams a libx264 test pattern once connected through
// the library's handler chain (H.264 packetizer, sender reports, NACK responder, PLI).
//
//   rtc_interop_peer [--mode media|connect|hold|bad-fingerprint] [--seconds N]
//                    [--width W] [--height H] [--withhold-first-key-frame 0|1]
//                    [--ice-server URL]...
#include "LavcTestEncoder.h"

#include <rtc/rtc.hpp>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Library callbacks, the stdin reader and main write from different threads. The lock keeps each
// JSON object whole on its own line, and `std::endl` flushes it so that a reader on a pipe sees it
// at once.
std::mutex outMutex;
void emit(const json& message) {
    std::lock_guard lock(outMutex);
    std::cout << message.dump() << std::endl;
}

// Counts what Chromium sends back over SRTCP.
class RtcpCounter : public rtc::MediaHandler {
public:
    // The handler chain counts up while main reads the totals for its last report, so these are
    // atomics and need no lock.
    std::atomic<int> compounds{0}, receiverReports{0}, plis{0}, nacks{0}, rembs{0}, firs{0};
    std::atomic<bool> keyFrameWanted{false}; // set by the chain's PliHandler

    // Walks the packets inside each RTCP compound and leaves `messages` as it found them, so
    // counting does not change what other handlers see.
    void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (const auto& message : messages) {
            if (message->type != rtc::Message::Control) continue;
            ++compounds;
            const auto* p = reinterpret_cast<const uint8_t*>(message->data());
            size_t offset = 0, size = message->size();
            while (offset + 4 <= size) {
                // The header gives the length in 32-bit words minus one: bytes 00 07 mean (7 + 1)
                // * 4 = 32 bytes. The result is at least 4, so the walk moves forward on every
                // round.
                const size_t length = (size_t(p[offset + 2] << 8 | p[offset + 3]) + 1) * 4;
                // A wrong version or a length running past the end stops the walk for this
                // compound. Packets counted before that point stay counted.
                if ((p[offset] >> 6) != 2 || offset + length > size) break;
                // The low five bits are a format only in feedback packets (205 and 206). In a
                // receiver report they hold the number of report blocks, so the 201 test ignores
                // them.
                const unsigned fmt = p[offset] & 0x1F, type = p[offset + 1];
                if (type == 201) ++receiverReports;
                // Counts NACK packets, not the lost packets they list; one NACK can name several.
                if (type == 205 && fmt == 1) ++nacks;
                if (type == 206 && fmt == 1) ++plis;
                if (type == 206 && fmt == 4) ++firs;
                if (type == 206 && fmt == 15) ++rembs;
                offset += length;
            }
        }
    }
};

// One frame of moving bars.
void drawBars(AVFrame& picture, int index) {
    // Rows are addressed through `linesize`, which may be larger than the width. The value at x in
    // one frame was at x + 4 in the frame before, so the ramp moves left by four pixels a frame: x
    // = 10 in frame 3 gives 22.
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            picture.data[0][y * picture.linesize[0] + x] = uint8_t((x + index * 4) & 0xFF);
    // The chroma planes are half size in both directions (4:2:0) and do not depend on `index`. The
    // first runs from 128 to 191 down the picture, the second from 128 down to 65 across it.
    for (int y = 0; y < picture.height / 2; ++y)
        for (int x = 0; x < picture.width / 2; ++x) {
            picture.data[1][y * picture.linesize[1] + x] = uint8_t(128 + (y & 0x3F));
            picture.data[2][y * picture.linesize[2] + x] = uint8_t(128 - (x & 0x3F));
        }
}

const char* stateName(rtc::PeerConnection::State state) {
    switch (state) {
    case rtc::PeerConnection::State::New: return "new";
    case rtc::PeerConnection::State::Connecting: return "connecting";
    case rtc::PeerConnection::State::Connected: return "connected";
    case rtc::PeerConnection::State::Disconnected: return "disconnected";
    case rtc::PeerConnection::State::Failed: return "failed";
    case rtc::PeerConnection::State::Closed: return "closed";
    }
    // Reached only by a value outside the listed states; without a `default` the compiler can warn
    // when a state is not handled.
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = "media";
    int seconds = 4, width = 320, height = 240;
    bool withholdFirstKeyFrame = false;
    rtc::Configuration config;
    // Arguments are read as key and value pairs. A last key without a value is ignored, and an
    // unknown key is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--mode") mode = argv[i + 1];
        else if (key == "--seconds") seconds = std::stoi(argv[i + 1]);
        else if (key == "--width") width = std::stoi(argv[i + 1]);
        else if (key == "--height") height = std::stoi(argv[i + 1]);
        else if (key == "--ice-server") config.iceServers.emplace_back(std::string(argv[i + 1]));
        else if (key == "--withhold-first-key-frame") withholdFirstKeyFrame = std::string(argv[i + 1]) == "1";
    }

    av_log_set_level(AV_LOG_ERROR);
    // Library log lines go out as JSON too, because stdout carries the message protocol and plain
    // text would break it.
    rtc::InitLogger(rtc::LogLevel::Info, [](rtc::LogLevel level, std::string text) {
        emit({{"t", "log"}, {"level", int(level)}, {"text", text}});
    });

    const auto started = Clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    };

    // The callbacks change the three fields below under this mutex and signal `changed`; main's
    // waits test them under the same mutex.
    std::mutex mutex;
    std::condition_variable changed;
    rtc::PeerConnection::State lastState = rtc::PeerConnection::State::New;
    bool everConnected = false, videoOpen = false;

    auto pc = std::make_shared<rtc::PeerConnection>(config);
    pc->onLocalDescription([](rtc::Description description) {
        emit({{"t", "offer"}, {"sdp", std::string(description)}});
    });
    pc->onLocalCandidate([](rtc::Candidate candidate) {
        emit({{"t", "cand"}, {"cand", candidate.candidate()}, {"mid", candidate.mid()}});
    });
    pc->onStateChange([&](rtc::PeerConnection::State state) {
        emit({{"t", "state"}, {"state", stateName(state)}, {"ms", elapsedMs()}});
        std::lock_guard lock(mutex);
        lastState = state;
        // Stays true after the connection ends, so the exit code can tell a session that worked
        // and then closed from one that never came up.
        if (state == rtc::PeerConnection::State::Connected) everConnected = true;
        changed.notify_all();
    });

    const uint32_t videoSsrc = 0x1234567, audioSsrc = 0x2345678;
    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    // The shared "1f" completes each value: 96 offers profile-level-id=640c1f, 97 offers 64001f
    // and 98 offers 42e01f. The reader thread below looks for these same three numbers in the
    // answer.
    for (auto [pt, prefix] : {std::pair{96, "640c"}, {97, "6400"}, {98, "42e0"}}) {
        video.addH264Codec(pt, std::string("profile-level-id=") + prefix +
                                   "1f;packetization-mode=1;level-asymmetry-allowed=1");
        video.rtpMap(pt)->addFeedback("ccm fir");
    }
    // The packetizer must later send with this same SSRC, since the offer announces it for the
    // track.
    video.addSSRC(videoSsrc, "interop", "interop", "video");
    auto videoTrack = pc->addTrack(video);

    rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(111, "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1");
    audio.addSSRC(audioSsrc, "interop-audio", "interop-audio", "audio");
    // No audio frame is sent here; the track is there to put an audio section into the offer.
    auto audioTrack = pc->addTrack(audio);

    auto counter = std::make_shared<RtcpCounter>();
    std::atomic<int> payloadType{96};
    videoTrack->onOpen([&] {
        emit({{"t", "open"}, {"mid", "video"}, {"ms", elapsedMs()}});
        std::lock_guard lock(mutex);
        videoOpen = true;
        changed.notify_all();
    });

    // Tracks and callbacks must be in place before this call, because it produces the offer from
    // the tracks and hands it to onLocalDescription.
    pc->setLocalDescription();

    // stdin reader: answer and candidates
    std::thread reader([&] {
        for (std::string line; std::getline(std::cin, line);) {
            json message;
            try {
                message = json::parse(line);
            } catch (const std::exception&) {
                // A line that is not JSON is dropped without a reply, and reading goes on.
                continue;
            }
            const std::string type = message.value("t", "");
            try {
                if (type == "answer") {
                    std::string sdp = message.at("sdp");
                    if (mode == "bad-fingerprint") {
                        // Flip one hex digit of the browser's fingerprint.
                        const auto at = sdp.find("a=fingerprint:sha-256 ");
                        if (at != std::string::npos) {
                            // 22 is the length of the search text, so this is the first hex digit
                            // after it. "4F:" becomes "AF:", and a leading 'A' becomes 'B'. Only
                            // the first fingerprint line is changed.
                            char& c = sdp[at + 22];
                            c = c == 'A' ? 'B' : 'A';
                        }
                    }
                    rtc::Description answer(sdp, "answer");
                    // The answer's own order decides: "98 96" selects 98. If none of the three is
                    // listed, `payloadType` keeps its starting value of 96.
                    const auto pts = std::get<0>(answer.media(0))->payloadTypes();
                    for (int pt : pts)
                        if (pt == 96 || pt == 97 || pt == 98) {
                            // Set before setRemoteDescription() below, so the number is in place
                            // when the track opens and main builds its packetizer from it.
                            payloadType = pt;
                            break;
                        }
                    emit({{"t", "answer-applied"}, {"pt", payloadType.load()}});
                    pc->setRemoteDescription(answer);
                } else if (type == "cand") {
                    pc->addRemoteCandidate(rtc::Candidate(message.at("cand"), message.value("mid", "")));
                } else if (type == "quit") {
                    break;
                }
            } catch (const std::exception& e) {
                // A malformed answer or candidate is reported and the loop continues, so one bad
                // message does not stop later ones from being read.
                emit({{"t", "error"}, {"text", e.what()}});
            }
        }
    });
    reader.detach();

    // Wait for the outcome.
    {
        std::unique_lock lock(mutex);
        // A timeout is not handled apart: `videoOpen` is then still false, every mode branch below
        // is skipped and the final report is written all the same. Failed and Closed end the wait
        // early, which is how bad-fingerprint avoids the full 25 seconds.
        changed.wait_for(lock, std::chrono::seconds(25), [&] {
            return videoOpen || lastState == rtc::PeerConnection::State::Failed ||
                   lastState == rtc::PeerConnection::State::Closed;
        });
    }
    int framesSent = 0;
    if (videoOpen && mode == "media") {
        // The packetizer and the sender reporter share this object, so reports and packets agree
        // on SSRC and timestamps. 90000 is the RTP clock rate for video.
        auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(videoSsrc, "interop",
                                                                     uint8_t(payloadType.load()), 90000);
        auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence,
                                                                   rtpConfig, 1200);
        packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(rtpConfig));
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
        // Runs on a library thread, so it only raises a flag; the encoder is touched by the
        // sending loop alone.
        packetizer->addToChain(std::make_shared<rtc::PliHandler>([&] { counter->keyFrameWanted = true; }));
        packetizer->addToChain(counter);
        videoTrack->setMediaHandler(packetizer);
        // At 30 frames a second a `gop_size` of 60 puts key frames at most two seconds apart. The
        // zerolatency tune stops libx264 from holding frames back, so a frame can be sent in the
        // slot in which it was drawn.
        tz::test::LavcTestEncoder encoder({"libx264"}, width, height, 30, [](AVCodecContext& c) {
            c.gop_size = 60;
            c.bit_rate = 500000;
            av_opt_set(c.priv_data, "preset", "ultrafast", 0);
            av_opt_set(c.priv_data, "tune", "zerolatency", 0);
            av_opt_set(c.priv_data, "profile", "baseline", 0);
        });
        std::vector<uint8_t> frame;
        const uint32_t startTs = rtpConfig->startTimestamp;
        const auto begin = Clock::now();
        for (int i = 0; i < seconds * 30; ++i) {
            // Each deadline counts from `begin`, not from the previous frame, so neither encoding
            // time nor rounding adds up: frame 31 is due at 1033 ms.
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(i * 1000 / 30));
            // `exchange` reads and clears in one step, so a request that arrives during encoding
            // is kept for the next frame, and several requests before one frame cost a single key
            // frame. Frame 0 does not clear the flag.
            const bool key = i == 0 || counter->keyFrameWanted.exchange(false);
            drawBars(encoder.picture(), i);
            if (!encoder.encode(i, key, frame)) continue;
            // Starting with a frame the browser cannot decode makes it ask for a key frame.
            if (i == 0 && withholdFirstKeyFrame) continue;
            // 90000 ticks over 30 frames is 3000 ticks a frame, so frame 30 lies 90000 ticks, one
            // second, after the start. Skipped frames still use up their time.
            rtc::FrameInfo info(startTs + uint32_t(i * 3000));
            try {
                videoTrack->sendFrame(reinterpret_cast<const rtc::byte*>(frame.data()), frame.size(), info);
                ++framesSent;
            } catch (const std::exception& e) {
                // The track may close while frames are being sent. Leaving the loop instead of the
                // program lets the final report still go out.
                emit({{"t", "error"}, {"text", e.what()}});
                break;
            }
        }
    } else if (videoOpen && mode == "hold") {
        // Stays until the connection has ended (or the time is up): closed or failed, not
        // merely disconnected, which ICE may pass through on the way (or recover from).
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return lastState == rtc::PeerConnection::State::Closed || lastState == rtc::PeerConnection::State::Failed;
        });
    } else if (videoOpen) {
        // Modes other than media and hold just keep the open connection up for the given time.
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }

    rtc::Candidate local, remote;
    // Must come before close(), as the report describes the connection while it still exists.
    const bool pair = pc->getSelectedCandidatePair(&local, &remote);
    emit({{"t", "done"},
          {"everConnected", everConnected},
          {"state", stateName(pc->state())},
          {"framesSent", framesSent},
          {"rtcpCompounds", counter->compounds.load()},
          {"receiverReports", counter->receiverReports.load()},
          {"plis", counter->plis.load()},
          {"firs", counter->firs.load()},
          {"nacks", counter->nacks.load()},
          {"rembs", counter->rembs.load()},
          {"pair", pair ? local.candidate() + " <-> " + remote.candidate() : ""}});
    // Give the page time to read its statistics before the connection closes.
    std::string line;
    // The callbacks refer to main's local variables. Dropping them first also keeps this close
    // from being written out as one more state line.
    pc->resetCallbacks();
    pc->close();
    pc.reset();
    // Cleanup can finish only once the connection is released, hence the reset above. The wait is
    // limited to five seconds.
    rtc::Cleanup().wait_for(std::chrono::seconds(5));
    // With bad-fingerprint the exit code is 0 whatever happened, so that outcome has to be judged
    // from the JSON lines.
    return everConnected || mode == "bad-fingerprint" ? 0 : 1;
}
