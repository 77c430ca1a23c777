// The C++ side of the Chromium interop test: offers one send-only H.264 video track
// (and an Opus audio section) with libs/rtc, exchanges offer, answer and candidates as
// JSON lines on stdin/stdout, and streams a libx264 test pattern once connected.
//
//   rtc_interop_peer [--mode media|connect|bad-fingerprint] [--seconds N]
//                    [--width W] [--height H] [--withhold-first-key-frame 0|1]
#include <rtc/rtc.hpp>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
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

std::mutex outMutex;
void emit(const json& message) {
    std::lock_guard lock(outMutex);
    std::cout << message.dump() << std::endl;
}

// Minimal H.264 RTP packetization (single NAL unit and FU-A, RFC 6184), enough to
// prove that SRTP media reaches the browser's decoder.
class MiniH264Packetizer : public rtc::MediaHandler {
public:
    MiniH264Packetizer(uint32_t ssrc, uint8_t payloadType) : mSsrc(ssrc), mPayloadType(payloadType) {
        std::random_device device;
        mSequence = uint16_t(device());
    }

    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        rtc::message_vector out;
        for (const auto& message : messages) {
            if (message->type != rtc::Message::Binary || !message->frameInfo) {
                out.push_back(message);
                continue;
            }
            const auto nals = splitAnnexB(*message);
            for (size_t i = 0; i < nals.size(); ++i)
                packetize(out, nals[i].first, nals[i].second, message->frameInfo->timestamp,
                          i + 1 == nals.size());
        }
        messages.swap(out);
    }

private:
    static std::vector<std::pair<const rtc::byte*, size_t>> splitAnnexB(const rtc::binary& data) {
        std::vector<std::pair<const rtc::byte*, size_t>> nals;
        const auto* p = reinterpret_cast<const uint8_t*>(data.data());
        const size_t n = data.size();
        size_t start = SIZE_MAX;
        for (size_t i = 0; i + 3 <= n;) {
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
                if (start != SIZE_MAX) {
                    size_t end = i;
                    while (end > start && p[end - 1] == 0) --end;
                    nals.emplace_back(data.data() + start, end - start);
                }
                i += 3;
                start = i;
            } else {
                ++i;
            }
        }
        if (start != SIZE_MAX && start < n) nals.emplace_back(data.data() + start, n - start);
        return nals;
    }

    rtc::message_ptr header(size_t payload, uint32_t timestamp, bool marker) {
        auto packet = rtc::make_message(12 + payload, rtc::Message::Binary);
        auto* h = reinterpret_cast<uint8_t*>(packet->data());
        h[0] = 0x80;
        h[1] = uint8_t((marker ? 0x80 : 0) | mPayloadType);
        h[2] = uint8_t(mSequence >> 8);
        h[3] = uint8_t(mSequence);
        ++mSequence;
        for (int i = 0; i < 4; ++i) h[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(mSsrc >> (24 - 8 * i));
        return packet;
    }

    void packetize(rtc::message_vector& out, const rtc::byte* nal, size_t size, uint32_t ts, bool last) {
        constexpr size_t kMax = 1200;
        if (size == 0) return;
        if (size <= kMax) {
            auto packet = header(size, ts, last);
            std::memcpy(packet->data() + 12, nal, size);
            out.push_back(packet);
            return;
        }
        const auto nalHeader = std::to_integer<uint8_t>(nal[0]);
        size_t offset = 1;
        while (offset < size) {
            const size_t chunk = std::min(kMax - 2, size - offset);
            const bool first = offset == 1, end = offset + chunk == size;
            auto packet = header(chunk + 2, ts, last && end);
            auto* p = reinterpret_cast<uint8_t*>(packet->data());
            p[12] = uint8_t((nalHeader & 0xE0) | 28);
            p[13] = uint8_t((first ? 0x80 : 0) | (end ? 0x40 : 0) | (nalHeader & 0x1F));
            std::memcpy(p + 14, nal + offset, chunk);
            out.push_back(packet);
            offset += chunk;
        }
    }

    uint32_t mSsrc;
    uint8_t mPayloadType;
    uint16_t mSequence;
};

// Counts what Chromium sends back over SRTCP.
class RtcpCounter : public rtc::MediaHandler {
public:
    std::atomic<int> compounds{0}, receiverReports{0}, plis{0}, nacks{0}, rembs{0}, firs{0};
    std::atomic<bool> keyFrameWanted{false};

    void incoming(rtc::message_vector& messages, const rtc::message_callback&) override {
        for (const auto& message : messages) {
            if (message->type != rtc::Message::Control) continue;
            ++compounds;
            const auto* p = reinterpret_cast<const uint8_t*>(message->data());
            size_t offset = 0, size = message->size();
            while (offset + 4 <= size) {
                const size_t length = (size_t(p[offset + 2] << 8 | p[offset + 3]) + 1) * 4;
                if ((p[offset] >> 6) != 2 || offset + length > size) break;
                const unsigned fmt = p[offset] & 0x1F, type = p[offset + 1];
                if (type == 201) ++receiverReports;
                if (type == 205 && fmt == 1) ++nacks;
                if (type == 206 && fmt == 1) {
                    ++plis;
                    keyFrameWanted = true;
                }
                if (type == 206 && fmt == 4) {
                    ++firs;
                    keyFrameWanted = true;
                }
                if (type == 206 && fmt == 15) ++rembs;
                offset += length;
            }
        }
    }
};

class Encoder {
public:
    Encoder(int width, int height, int fps) : mWidth(width), mHeight(height) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) throw std::runtime_error("libx264 is not available");
        mCtx = avcodec_alloc_context3(codec);
        mCtx->width = width;
        mCtx->height = height;
        mCtx->time_base = {1, fps};
        mCtx->framerate = {fps, 1};
        mCtx->pix_fmt = AV_PIX_FMT_YUV420P;
        mCtx->gop_size = fps * 2;
        mCtx->max_b_frames = 0;
        mCtx->bit_rate = 500000;
        av_opt_set(mCtx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(mCtx->priv_data, "tune", "zerolatency", 0);
        av_opt_set(mCtx->priv_data, "profile", "baseline", 0);
        if (avcodec_open2(mCtx, codec, nullptr) < 0) throw std::runtime_error("cannot open libx264");
        mFrame = av_frame_alloc();
        mFrame->format = AV_PIX_FMT_YUV420P;
        mFrame->width = width;
        mFrame->height = height;
        av_frame_get_buffer(mFrame, 0);
        mPacket = av_packet_alloc();
    }
    ~Encoder() {
        av_packet_free(&mPacket);
        av_frame_free(&mFrame);
        avcodec_free_context(&mCtx);
    }

    // One frame of moving bars; returns the Annex B access unit.
    rtc::binary encode(int index, bool keyFrame) {
        av_frame_make_writable(mFrame);
        for (int y = 0; y < mHeight; ++y)
            for (int x = 0; x < mWidth; ++x)
                mFrame->data[0][y * mFrame->linesize[0] + x] = uint8_t((x + index * 4) & 0xFF);
        for (int y = 0; y < mHeight / 2; ++y)
            for (int x = 0; x < mWidth / 2; ++x) {
                mFrame->data[1][y * mFrame->linesize[1] + x] = uint8_t(128 + (y & 0x3F));
                mFrame->data[2][y * mFrame->linesize[2] + x] = uint8_t(128 - (x & 0x3F));
            }
        mFrame->pts = index;
        mFrame->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        rtc::binary out;
        if (avcodec_send_frame(mCtx, mFrame) < 0) return out;
        while (avcodec_receive_packet(mCtx, mPacket) == 0) {
            auto* begin = reinterpret_cast<const rtc::byte*>(mPacket->data);
            out.insert(out.end(), begin, begin + mPacket->size);
            av_packet_unref(mPacket);
        }
        return out;
    }

private:
    int mWidth, mHeight;
    AVCodecContext* mCtx = nullptr;
    AVFrame* mFrame = nullptr;
    AVPacket* mPacket = nullptr;
};

const char* stateName(rtc::PeerConnection::State state) {
    switch (state) {
    case rtc::PeerConnection::State::New: return "new";
    case rtc::PeerConnection::State::Connecting: return "connecting";
    case rtc::PeerConnection::State::Connected: return "connected";
    case rtc::PeerConnection::State::Disconnected: return "disconnected";
    case rtc::PeerConnection::State::Failed: return "failed";
    case rtc::PeerConnection::State::Closed: return "closed";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = "media";
    int seconds = 4, width = 320, height = 240;
    bool withholdFirstKeyFrame = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--mode") mode = argv[i + 1];
        else if (key == "--seconds") seconds = std::stoi(argv[i + 1]);
        else if (key == "--width") width = std::stoi(argv[i + 1]);
        else if (key == "--height") height = std::stoi(argv[i + 1]);
        else if (key == "--withhold-first-key-frame") withholdFirstKeyFrame = std::string(argv[i + 1]) == "1";
    }

    av_log_set_level(AV_LOG_ERROR);
    rtc::InitLogger(rtc::LogLevel::Info, [](rtc::LogLevel level, std::string text) {
        emit({{"t", "log"}, {"level", int(level)}, {"text", text}});
    });

    const auto started = Clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    };

    std::mutex mutex;
    std::condition_variable changed;
    rtc::PeerConnection::State lastState = rtc::PeerConnection::State::New;
    bool everConnected = false, videoOpen = false;

    auto pc = std::make_shared<rtc::PeerConnection>(rtc::Configuration{});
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
        if (state == rtc::PeerConnection::State::Connected) everConnected = true;
        changed.notify_all();
    });

    const uint32_t videoSsrc = 0x1234567, audioSsrc = 0x2345678;
    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    for (auto [pt, prefix] : {std::pair{96, "640c"}, {97, "6400"}, {98, "42e0"}}) {
        video.addH264Codec(pt, std::string("profile-level-id=") + prefix +
                                   "1f;packetization-mode=1;level-asymmetry-allowed=1");
        video.rtpMap(pt)->addFeedback("ccm fir");
    }
    video.addSSRC(videoSsrc, "interop", "interop", "video");
    auto videoTrack = pc->addTrack(video);

    rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(111, "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1");
    audio.addSSRC(audioSsrc, "interop-audio", "interop-audio", "audio");
    auto audioTrack = pc->addTrack(audio);

    auto counter = std::make_shared<RtcpCounter>();
    std::atomic<int> payloadType{96};
    videoTrack->onOpen([&] {
        emit({{"t", "open"}, {"mid", "video"}, {"ms", elapsedMs()}});
        std::lock_guard lock(mutex);
        videoOpen = true;
        changed.notify_all();
    });

    pc->setLocalDescription();

    // stdin reader: answer and candidates
    std::thread reader([&] {
        for (std::string line; std::getline(std::cin, line);) {
            json message;
            try {
                message = json::parse(line);
            } catch (const std::exception&) {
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
                            char& c = sdp[at + 22];
                            c = c == 'A' ? 'B' : 'A';
                        }
                    }
                    rtc::Description answer(sdp, "answer");
                    const auto pts = answer.media(0)->payloadTypes();
                    for (int pt : pts)
                        if (pt == 96 || pt == 97 || pt == 98) {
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
                emit({{"t", "error"}, {"text", e.what()}});
            }
        }
    });
    reader.detach();

    // Wait for the outcome.
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(25), [&] {
            return videoOpen || lastState == rtc::PeerConnection::State::Failed ||
                   lastState == rtc::PeerConnection::State::Closed;
        });
    }
    int framesSent = 0;
    if (videoOpen && mode == "media") {
        auto packetizer = std::make_shared<MiniH264Packetizer>(videoSsrc, uint8_t(payloadType.load()));
        packetizer->addToChain(counter);
        videoTrack->setMediaHandler(packetizer);
        Encoder encoder(width, height, 30);
        const uint32_t startTs = 12345;
        const auto begin = Clock::now();
        for (int i = 0; i < seconds * 30; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(i * 1000 / 30));
            const bool key = i == 0 || counter->keyFrameWanted.exchange(false);
            auto frame = encoder.encode(i, key);
            if (frame.empty()) continue;
            // Starting with a frame the browser cannot decode makes it ask for a key frame.
            if (i == 0 && withholdFirstKeyFrame) continue;
            rtc::FrameInfo info(startTs + uint32_t(i * 3000));
            try {
                videoTrack->sendFrame(std::move(frame), info);
                ++framesSent;
            } catch (const std::exception& e) {
                emit({{"t", "error"}, {"text", e.what()}});
                break;
            }
        }
    } else if (videoOpen) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }

    rtc::Candidate local, remote;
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
    pc->resetCallbacks();
    pc->close();
    pc.reset();
    rtc::Cleanup().wait_for(std::chrono::seconds(5));
    return everConnected || mode == "bad-fingerprint" ? 0 : 1;
}
