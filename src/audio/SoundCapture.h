#pragma once
// Captures one process's sound, cuts it into 20 ms stereo frames at 48 kHz, leaves
// out digital silence after a short hang-over, encodes Opus and hands each packet
// with its 48 kHz timestamp to a callback, on a worker thread of its own.
#include "audio/ISoundPlatform.h"
#include "audio/StopSignal.h"
#include "base/Clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct OpusEncoder;

namespace tz {

using SoundPacketCallback = std::function<void(const uint8_t* data, size_t size, uint32_t timestamp)>;

// What accumulated since the previous read.
struct SoundStats {
    uint64_t frames = 0;
    uint64_t silentFrames = 0;
    uint64_t bytes = 0;
    uint64_t discontinuities = 0;
    uint64_t jumps = 0;
    uint64_t encodeMicros = 0;
    uint32_t maxEncodeMicros = 0;
    float peak = 0;
};

class SoundCapture {
public:
    static constexpr uint32_t kSampleRate = 48000;
    static constexpr uint32_t kFrameSamples = 960; // 20 ms
    static constexpr uint32_t kChannels = 2;
    static constexpr uint32_t kMaxPacket = 1500;
    static constexpr uint32_t kHangover = 5;
    static constexpr int64_t kJumpSamples = 9600;

    SoundCapture(std::unique_ptr<ISoundPlatform> platform, IClock& clock);
    ~SoundCapture();
    SoundCapture(const SoundCapture&) = delete;
    SoundCapture& operator=(const SoundCapture&) = delete;

    void start(uint32_t processId, SoundPacketCallback callback);
    // Stops the worker, drops the callback, returns the failed flag and clears it.
    bool stop();
    bool running() const { return worker_.joinable(); }
    bool failed() const { return failed_.load(); }
    SoundStats takeStats();

private:
    void run(uint32_t pid);
    bool attempt(uint32_t pid);
    int64_t samplesSinceStart() const;
    void processFrame(OpusEncoder* encoder);
    void publish();

    std::unique_ptr<ISoundPlatform> platform_;
    IClock& clock_;
    StopSignal stop_;
    std::thread worker_;
    std::mutex callbackMutex_;
    SoundPacketCallback callback_;
    int64_t startInstant_ = 0;
    bool startTaken_ = false;
    std::atomic<bool> failed_{false};

    // Shared counters, exchanged with zero by takeStats.
    std::atomic<uint64_t> frames_{0}, silentFrames_{0}, bytes_{0}, discontinuities_{0}, jumps_{0},
        encodeMicros_{0};
    std::atomic<uint32_t> maxEncodeMicros_{0};
    std::atomic<float> peak_{0};

    // Worker-only state.
    float frame_[kFrameSamples * kChannels] = {};
    uint8_t packet_[kMaxPacket] = {};
    uint32_t fill_ = 0;
    uint32_t hangover_ = 0;
    int64_t samplePos_ = 0;
    struct Period {
        uint64_t frames = 0, silent = 0, bytes = 0, discontinuities = 0, jumps = 0;
        double encodeMs = 0;
        double maxEncodeMs = 0;
        float peak = 0;
    } period_;
};

} // namespace tz
