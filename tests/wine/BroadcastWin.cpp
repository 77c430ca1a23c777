// The Windows network half as a console sender, for broadcast.test.mjs: the real
// Broadcast, room setup and SignalingSession over the WinHTTP WebSocket, PeerManager on
// libdatachannel (libjuice, Mbed TLS, libSRTP) and the Opus encoder, with a video
// platform that plays recorded H.264 streams (tz_h264_stream, made with libx264 at
// build time) in place of GPU capture and encoding, and a 440 Hz tone in place of a
// process's sound.
//
//   broadcast_win.exe --server URL --streams DIR [--commands FILE] [--password TEXT]
//                     [--name TEXT]
//
// DIR holds WIDTHxHEIGHT.h264 for each size a track may open at. Prints "Link da sala:
// LINK", "Estado: AO VIVO" and, at the end, "Fim" or "Fim: MESSAGE" (exit 0 or 1), and
// every log line after "log: ". Commands are the lines added to FILE: "expulsar ID",
// "encerrar", "parar".
#include "audio/ISoundPlatform.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "broadcast/Broadcast.h"
#include "net/RoomLinks.h"
#include "peers/RtcLogging.h"
#include "video/IVideoPlatform.h"

#include <rtc/global.hpp>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace tz {
namespace {

// One lock spans the text, its newline and the flush, so lines from the main loop and from the log
// observer stay whole even when they come from different threads.
std::mutex sayMutex;
void say(const std::string& line) {
    std::lock_guard lock(sayMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // A redirected stdout is buffered in blocks; without the flush the reading process would see
    // the lines late, or only at exit.
    std::fflush(stdout);
}

// One record of a .h264 file: its payload and the key frame flag from its header.
struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
};
using Stream = std::vector<AccessUnit>;

// The recorded streams by "WIDTHxHEIGHT".
std::map<std::string, Stream> loadStreams(const std::string& dir) {
    // A file that is missing, empty or does not open with a key frame leaves no entry here, so
    // callers test for the size by its key.
    std::map<std::string, Stream> streams;
    for (const char* size : {"1280x720", "960x540"}) {
        std::ifstream in(dir + "/" + size + ".h264", std::ios::binary);
        const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Stream s;
        // Each record is a 4-byte little-endian length, a flag byte and the payload. The bytes 03
        // 00 00 00 01 and three more give n = 3 and a key frame, and the next record starts at 8.
        // The condition keeps the five header bytes inside the file.
        for (size_t at = 0; at + 5 <= all.size();) {
            const uint32_t n = uint32_t(all[at]) | uint32_t(all[at + 1]) << 8 | uint32_t(all[at + 2]) << 16 |
                               uint32_t(all[at + 3]) << 24;
            // A last record cut short is dropped, and the whole ones before it are kept.
            if (at + 5 + n > all.size()) break;
            const auto bytes = all.begin() + std::ptrdiff_t(at + 5);
            s.push_back({std::vector<uint8_t>(bytes, bytes + std::ptrdiff_t(n)), all[at + 4] != 0});
            at += 5 + n;
        }
        // StreamEncoder goes back to index 0 both for a requested key frame and at the end of the
        // stream, so index 0 must exist and must be a key frame.
        if (!s.empty() && s.front().keyframe) streams[size] = std::move(s);
    }
    return streams;
}

// Hands out the recorded access units of its size in order, looping; a key frame
// asked for starts the stream again at its first (key) frame.
class StreamEncoder final : public IEncoder {
public:
    // Only a reference is kept: the map belongs to RecordedVideoPlatform and must outlive the
    // encoder.
    explicit StreamEncoder(const std::map<std::string, Stream>& streams) : streams_(streams) {}

    bool open(VideoDevice&, const EncoderConfig& config) override {
        // Nothing is scaled or encoded, so only the exact sizes that loadStreams found can open.
        // Another size or codec fails and leaves its reason in error_.
        const auto it = streams_.find(std::to_string(config.width) + "x" + std::to_string(config.height));
        if (config.codec != Codec::H264 || it == streams_.end()) {
            error_ = "sem fluxo gravado de " + std::to_string(config.width) + "x" + std::to_string(config.height);
            return false;
        }
        stream_ = &it->second;
        codec_ = config.codec;
        next_ = 0;
        return true;
    }
    // The surface is ignored, and out points straight into the recorded unit. Those bytes stay
    // valid as long as the platform's map does, not just until the next call.
    bool encode(VideoSurface&, int64_t timestamp, EncodedFrame& out) override {
        if (!stream_) return false;
        // The exchange reads and clears the request in one step, and it stands first so that it
        // also runs at the end of the stream. Several requests between two frames therefore cause
        // one restart. With 300 units, next_ is 300 after the last one and wraps to 0.
        if (keyframeWanted_.exchange(false) || next_ >= stream_->size()) next_ = 0;
        const AccessUnit& au = (*stream_)[next_++];
        out.data = au.bytes.data();
        out.size = au.bytes.size();
        out.timestamp = timestamp;
        out.keyframe = au.keyframe;
        out.codec = codec_;
        out.qp = 0;
        return true;
    }
    // Only an atomic flag is set, so a thread other than the encoding one may ask; the next encode
    // acts on it.
    void requestKeyframe() override { keyframeWanted_ = true; }
    // The recordings have a fixed rate, so a new bitrate is accepted without effect and only zero
    // is refused.
    bool setBitrate(uint32_t kbps) override { return kbps != 0; }
    // From here encode returns false until open picks a stream again.
    void close() override { stream_ = nullptr; }
    bool probe(VideoDevice&) override { return !streams_.empty(); }
    bool supportsAv1() const override { return false; }
    const std::string& lastError() const override { return error_; }

private:
    const std::map<std::string, Stream>& streams_;
    const Stream* stream_ = nullptr;
    Codec codec_ = Codec::H264;
    size_t next_ = 0;
    std::atomic<bool> keyframeWanted_{false};
    std::string error_;
};

// The encoders read nothing of the picture: the scaler only hands out surfaces.
class PassScaler final : public IScaler {
public:
    bool configure(VideoDevice&, uint32_t width, uint32_t height) override {
        surface_.width = width;
        surface_.height = height;
        return true;
    }
    void reset() override { surface_ = {}; }
    // Null before configure has set a size and again after reset; otherwise the same surface each
    // time.
    VideoSurface* process(const CapturedImage&, uint32_t, uint32_t) override {
        return surface_.width ? &surface_ : nullptr;
    }

private:
    VideoSurface surface_;
};

// 60 pictures a second of 1280x720, each with the clock's time, on a thread of its own
// as Windows.Graphics.Capture would.
class PacedCapture final : public ICapture {
public:
    explicit PacedCapture(IClock& clock) : clock_(clock) {}
    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // first.
    ~PacedCapture() override { stop(); }

    bool start(const CaptureTarget&, FrameCallback callback) override {
        // A second start must join the old thread before thread_ is assigned, because assigning
        // over a joinable thread terminates the program.
        stop();
        // Set before the thread exists; otherwise its loop could read false and end without a
        // single picture.
        running_ = true;
        thread_ = std::thread([this, cb = std::move(callback)] {
            CapturedImage image;
            image.width = 1280;
            image.height = 720;
            const auto period = std::chrono::microseconds(16667);
            // The deadline moves by a fixed period from the first one, so time spent in the
            // callback does not add up as drift. After a slow callback the sleeps return at once
            // until the schedule is caught up.
            auto next = std::chrono::steady_clock::now();
            while (running_) {
                cb(image, 1280, 720, clock_.ticksNow(), false);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
        return true;
    }
    void stop() override {
        running_ = false;
        // The join waits for a callback in progress and the rest of its period, about 17 ms. For
        // that reason stop must not be called from within the callback.
        if (thread_.joinable()) thread_.join();
    }
    void wake() override {}
    bool isMinimized() const override { return false; }
    bool isClosed() const override { return false; }

private:
    IClock& clock_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// No GPU work is submitted here, so there is nothing to wait for.
class NoFence final : public IGpuFence {
public:
    void waitForGpu(uint32_t) override {}
};

class RecordedVideoPlatform final : public IVideoPlatform {
public:
    explicit RecordedVideoPlatform(std::map<std::string, Stream> streams) : streams_(std::move(streams)) {}
    bool captureSupported() override { return true; }
    std::vector<VideoAdapter> listAdapters() override { return {{"Fluxo gravado (libx264)", 0x10DE, false, 0}}; }
    bool createDevice(const VideoAdapter&, VideoDevice&) override { return true; }
    void releaseDevice(VideoDevice&) override {}
    // The vendor is ignored: each encoder plays from this platform's own map, so the platform has
    // to live longer than the encoders it hands out.
    std::unique_ptr<IEncoder> createEncoder(const VideoDevice&, std::optional<GpuVendor>) override {
        return std::make_unique<StreamEncoder>(streams_);
    }
    std::unique_ptr<IScaler> createScaler() override { return std::make_unique<PassScaler>(); }
    std::unique_ptr<IGpuFence> createFence(VideoDevice&) override { return std::make_unique<NoFence>(); }
    std::shared_ptr<ICapture> createCapture(VideoDevice&, IClock& clock) override {
        return std::make_shared<PacedCapture>(clock);
    }

private:
    std::map<std::string, Stream> streams_;
};

// A 440 Hz tone at a fifth of full scale, delivered in real time in 10 ms packets.
class ToneSession final : public ISoundSession {
public:
    bool start(uint32_t&) override {
        // The reference point from which drain works out how many frames are due.
        started_ = std::chrono::steady_clock::now();
        return true;
    }
    // Waits at most 10 ms, the length of one packet, however long the caller allows. Ready only
    // means that it is time to look: drain may still find no full packet due.
    SoundWait wait(StopSignal& stop, int timeoutMs) override {
        return stop.waitFor(std::chrono::milliseconds(std::min(timeoutMs, 10))) ? SoundWait::Stopped
                                                                                  : SoundWait::Ready;
    }
    bool drain(const std::function<void(const SoundPacket&)>& onPacket, uint32_t&) override {
        const auto elapsed = std::chrono::steady_clock::now() - started_;
        // Microseconds become frames at 48 kHz: after 25 ms, 25000 * 48 / 1000 = 1200 frames are
        // due. Two packets of 480 go out and the other 240 wait for a later call. A late call
        // sends several packets to catch up.
        const uint64_t due = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) * 48 / 1000;
        while (delivered_ + 480 <= due) {
            for (uint32_t i = 0; i < 480; ++i) {
                // The phase follows the running frame count, not the index in the packet, so the
                // sine goes on without a jump from one packet to the next.
                const float v = 0.2f * float(std::sin(2 * std::numbers::pi * 440.0 * double(delivered_ + i) / 48000.0));
                samples_[2 * i] = samples_[2 * i + 1] = v;
            }
            SoundPacket p;
            // The packet refers to the session's one buffer, which the next round overwrites, so
            // the callback has to use or copy the samples before it returns.
            p.samples = samples_;
            p.frames = 480;
            onPacket(p);
            delivered_ += 480;
        }
        return true;
    }
    void stop() override {}

private:
    std::chrono::steady_clock::time_point started_;
    uint64_t delivered_ = 0;
    float samples_[960] = {};
};

class ToneSoundPlatform final : public ISoundPlatform {
public:
    bool threadInit(uint32_t&) override { return true; }
    void threadDone() override {}
    // The process id is ignored. A new session each time starts its frame count at zero along with
    // its clock.
    std::unique_ptr<ISoundSession> activate(uint32_t, StopSignal&, bool& stopped) override {
        stopped = false;
        return std::make_unique<ToneSession>();
    }
    std::string failureLine(std::string_view step, uint32_t code) override {
        return "Som: falhou ao " + std::string(step) + " (" + std::to_string(code) + ")";
    }
};

// The lines the test added to the command file since the last look.
class CommandFile {
public:
    explicit CommandFile(std::string path) : path_(std::move(path)) {}
    std::vector<std::string> take() {
        std::vector<std::string> out;
        if (path_.empty()) return out;
        std::ifstream in(path_, std::ios::binary);
        // While the file does not exist the seek fails and offset_ stays as it was, so the next
        // look simply tries again.
        if (!in.seekg(std::streamoff(offset_))) return out;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0, nl;
        // Only lines already ended by a newline are taken. With "parar\nexp" in the file, start
        // ends at 6 and "exp" is read again next time, when the rest may have arrived.
        while ((nl = text.find('\n', start)) != std::string::npos) {
            std::string line = text.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
            start = nl + 1;
        }
        // Counts raw bytes, carriage returns included, which matches the seek because the file is
        // opened in binary mode.
        offset_ += start;
        return out;
    }

private:
    std::string path_;
    size_t offset_ = 0;
};

std::string argument(int argc, char** argv, const std::string& name) {
    // Stops one short of the end, so an option given last without a value counts as absent. The
    // first match wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return {};
}

int run(int argc, char** argv) {
    const std::string server = argument(argc, argv, "--server");
    const std::string streamDir = argument(argc, argv, "--streams");
    auto streams = loadStreams(streamDir);
    // The broadcast below opens at 1280x720, so that recording is required, while 960x540 may be
    // missing. Exit code 2 keeps wrong usage apart from the 0 and 1 of a finished run.
    if (server.empty() || streams.count("1280x720") == 0) {
        say("uso: broadcast_win.exe --server URL --streams PASTA [--commands ARQUIVO] [--password SENHA] [--name NOME]");
        return 2;
    }
    // Lines end in "\n" alone, as on the Linux side that reads them.
    _setmode(_fileno(stdout), _O_BINARY);
    // Installed before the RTC logging and the Broadcast are set up, so that their first lines are
    // printed too.
    setLogObserver([](std::string_view line) { say("log: " + std::string(line)); });
    initRtcLogging();

    auto broadcast = std::make_unique<Broadcast>(BroadcastDeps{
        nullptr, std::make_unique<RecordedVideoPlatform>(std::move(streams)),
        std::make_unique<ToneSoundPlatform>(), nullptr, nullptr, nullptr});
    std::string error;
    if (!broadcast->pipeline().initialize(std::nullopt, error)) {
        say("Fim: " + error);
        return 1;
    }
    CaptureTarget target;
    target.kind = CaptureKind::Monitor;
    target.title = "Fluxo gravado 1280x720";
    RoomRequest request;
    request.server = server;
    request.name = argument(argc, argv, "--name").empty() ? "Wine" : argument(argc, argv, "--name");
    request.self = "wineBroadcast-01";
    request.password = argument(argc, argv, "--password");
    request.soundPid = GetCurrentProcessId();
    broadcast->start(target, EncoderConfig{Codec::H264, 1280, 720, 60, 4000}, request);

    CommandFile commands(argument(argc, argv, "--commands"));
    bool linkShown = false, liveShown = false, stopAsked = false;
    while (!stopAsked) {
        // Ticks and commands run on this one thread, in rounds about 50 ms apart.
        broadcast->tick();
        if (!linkShown && broadcast->room()) {
            if (auto link = roomLink(server, broadcast->room()->code)) say("Link da sala: " + *link);
            linkShown = true;
        }
        if (!liveShown && broadcast->state() == BroadcastState::Live) {
            say("Estado: AO VIVO");
            liveShown = true;
        }
        // Leaves the loop when the broadcast has ended by itself; a command still in the file is
        // then not read.
        if (broadcast->state() == BroadcastState::Idle) break;
        for (const std::string& line : commands.take()) {
            // rfind at position 0 is a prefix test, and the prefix with its space is 9 characters
            // long: "expulsar ab12" kicks "ab12".
            if (line.rfind("expulsar ", 0) == 0) broadcast->kick(line.substr(9));
            else if (line == "encerrar") broadcast->endRoom();
            else if (line == "parar") stopAsked = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Copied now, since the Broadcast is destroyed before the message is printed.
    const std::string end = broadcast->endMessage();
    broadcast->stop();
    broadcast.reset();
    // Library cleanup comes after the Broadcast and its connections are gone. It finishes in the
    // background, and the wait is bounded so that a slow shutdown cannot hold the program for more
    // than 3 seconds.
    rtc::Cleanup().wait_for(std::chrono::seconds(3));
    // Detached before the closing line, so that "Fim" is not followed by log lines.
    setLogObserver(nullptr);
    say(end.empty() ? "Fim" : "Fim: " + end);
    return end.empty() ? 0 : 1;
}

} // namespace
} // namespace tz

int main(int argc, char** argv) { return tz::run(argc, argv); }
