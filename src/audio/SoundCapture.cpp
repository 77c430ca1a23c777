/*
 * Runs one worker thread that records a process through the platform's session, cuts the sound
 * into fixed frames, encodes those worth sending and passes each packet to the callback. run()
 * repeats attempt() until a stop or a lasting failure. Within an attempt, wait and drain feed
 * onPacket, which fills frame_ and calls processFrame(). Counts gather in the worker's period_ and
 * reach the atomics through publish(), where takeStats() collects them. start() and stop() join
 * any earlier worker first, so the worker's own fields need no lock.
 */
#include "audio/SoundCapture.h"

#include "base/Log.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

namespace tz {
namespace {

constexpr uint32_t kGenericFailure = 0x80004005; // E_FAIL
// Far below one step of a 16-bit sample (2^-15), so only digital silence passes, not quiet sound.
constexpr float kSilence = 1.0f / 16777216.0f;   // 2^-24

bool frameIsSilent(const float* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // a NaN fails both comparisons and so counts as sound
        if (!(s[i] > -kSilence && s[i] < kSilence)) return false;
    }
    return true;
}

// Load then store is enough without a compare-exchange loop: only publish() on the worker raises
// these values, and takeStats() only swaps in zero.
template <typename T>
void raise(std::atomic<T>& target, T value) {
    T seen = target.load();
    if (value > seen) target.store(value);
}

} // namespace

SoundCapture::SoundCapture(std::unique_ptr<ISoundPlatform> platform, IClock& clock)
    : platform_(std::move(platform)), clock_(clock) {}

SoundCapture::~SoundCapture() { stop(); }

void SoundCapture::start(uint32_t processId, SoundPacketCallback callback) {
    // Joins the previous worker before its callback, flags and signal are replaced below.
    stop();
    {
        std::lock_guard lock(callbackMutex_);
        callback_ = std::move(callback);
    }
    failed_ = false;
    stop_.reset();
    // Taken on the first start only, so timestamps keep counting on one time line across restarts.
    // It is written before the thread exists, so the worker reads it without a lock.
    if (!startTaken_) {
        startInstant_ = clock_.ticksNow();
        startTaken_ = true;
    }
    try {
        worker_ = std::thread([this, processId] { run(processId); });
    } catch (const std::system_error& e) {
        logFormat("Som: o thread não abriu: {}", e.what());
    }
}

// Must not be called from the packet callback, which runs on the very thread joined here. A second
// call finds nothing to join and returns false, because the flag was cleared by the first.
bool SoundCapture::stop() {
    stop_.set();
    if (worker_.joinable()) worker_.join();
    {
        std::lock_guard lock(callbackMutex_);
        callback_ = nullptr;
    }
    return failed_.exchange(false);
}

// Each counter is swapped on its own, so nothing is counted twice, but a publish() in progress may
// be split between two reads.
SoundStats SoundCapture::takeStats() {
    SoundStats s;
    s.frames = frames_.exchange(0);
    s.silentFrames = silentFrames_.exchange(0);
    s.bytes = bytes_.exchange(0);
    s.discontinuities = discontinuities_.exchange(0);
    s.jumps = jumps_.exchange(0);
    s.encodeMicros = encodeMicros_.exchange(0);
    s.maxEncodeMicros = maxEncodeMicros_.exchange(0);
    s.peak = peak_.exchange(0);
    return s;
}

// With 10,000,000 ticks per second, 25,000,000 elapsed ticks give 2 x 48000 + 24000 = 120000
// samples.
int64_t SoundCapture::samplesSinceStart() const {
    const int64_t elapsed = clock_.ticksNow() - startInstant_;
    const int64_t freq = clock_.ticksPerSecond();
    // whole seconds plus remainder, so the product cannot overflow
    return (elapsed / freq) * kSampleRate + (elapsed % freq) * kSampleRate / freq;
}

void SoundCapture::run(uint32_t pid) {
    uint32_t code = 0;
    if (!platform_->threadInit(code)) {
        logLine(platform_->failureLine("CoInitializeEx", code));
        failed_ = true;
        return;
    }
    try {
        while (true) {
            // True means the stop signal ended it. False without failed_ means a running capture
            // broke off, which is retried with a new session after a second, or sooner ended by
            // the stop signal.
            if (attempt(pid) || failed_) break;
            if (stop_.waitFor(std::chrono::milliseconds(1000))) break;
        }
    } catch (const std::exception& e) {
        logFormat("Som: erro no thread: {}", e.what());
        failed_ = true;
    }
    platform_->threadDone();
}

bool SoundCapture::attempt(uint32_t pid) {
    bool stopped = false;
    std::unique_ptr<ISoundSession> session = platform_->activate(pid, stop_, stopped);
    if (!session) {
        // A failed activation is final: failed_ keeps run() from retrying.
        if (!stopped) failed_ = true;
        return stopped;
    }
    // The session may have hooked itself to the stop signal; unhook before it goes.
    struct HookGuard {
        StopSignal& s;
        ~HookGuard() { s.setWakeHook(nullptr); }
    } hookGuard{stop_};

    int err = OPUS_OK;
    OpusEncoder* encoder =
        opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (!encoder || err != OPUS_OK) {
        logFormat("Som: o Opus não abriu ({})", opus_strerror(err));
        if (encoder) opus_encoder_destroy(encoder);
        encoder = nullptr;
    } else {
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000));
        opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    }
    struct EncoderGuard {
        OpusEncoder* e;
        ~EncoderGuard() {
            if (e) opus_encoder_destroy(e);
        }
    } guard{encoder};

    // Preset so that a start that fails without writing a code still logs one.
    uint32_t code = kGenericFailure;
    if (!encoder || !session->start(code)) {
        logLine(platform_->failureLine("iniciar a captura", encoder ? code : kGenericFailure));
        failed_ = true;
        return false;
    }

    // Taken from the clock rather than carried on, so the time lost before a retry shows as a gap
    // in the timestamps. With hangover_ at zero, silence before the first sound is not sent.
    samplePos_ = samplesSinceStart();
    fill_ = 0;
    hangover_ = 0;
    period_ = {};

    const auto onPacket = [&](const SoundPacket& p) {
        if (p.discontinuity) ++period_.discontinuities;
        uint32_t done = 0;
        while (done < p.frames) {
            // Packets need not match frames: with fill_ at 720, a packet of 480 puts 240 in this
            // frame, and the other 240 begin the next.
            const uint32_t n = std::min(p.frames - done, kFrameSamples - fill_);
            float* dst = frame_ + size_t(fill_) * kChannels;
            if (p.silent || !p.samples)
                std::fill(dst, dst + size_t(n) * kChannels, 0.0f);
            else
                std::copy(p.samples + size_t(done) * kChannels,
                          p.samples + size_t(done + n) * kChannels, dst);
            fill_ += n;
            done += n;
            if (fill_ == kFrameSamples) processFrame(encoder);
        }
    };

    while (true) {
        if (session->wait(stop_, 100) == SoundWait::Stopped) {
            session->stop();
            return true;
        }
        if (!session->drain(onPacket, code)) {
            session->stop();
            logLine(platform_->failureLine("capturar", code));
            return false;
        }
        const int64_t should = samplesSinceStart();
        // A source that delivers nothing lets the position fall behind the clock. Past 9600
        // samples (200 ms) it leaps forward and the partial frame is dropped; smaller lags are
        // left alone.
        if (samplePos_ + fill_ + kJumpSamples < should) {
            samplePos_ = should;
            fill_ = 0;
            ++period_.jumps;
        }
        publish();
    }
}

void SoundCapture::processFrame(OpusEncoder* encoder) {
    const size_t count = size_t(kFrameSamples) * kChannels;
    bool send = true;
    if (frameIsSilent(frame_, count)) {
        // After the last sound five silent frames (100 ms) are still sent; the sixth is left out
        // and counted.
        if (hangover_ == 0) {
            send = false;
            ++period_.silent;
        } else {
            --hangover_;
        }
    } else {
        hangover_ = kHangover;
    }
    if (send) {
        // Position of the frame's first sample, cut to 32 bits: it wraps after about 24.9 hours.
        const uint32_t timestamp = uint32_t(samplePos_);
        const int64_t t0 = clock_.ticksNow();
        const int bytes = opus_encode_float(encoder, frame_, int(kFrameSamples), packet_, kMaxPacket);
        const double ms = double(clock_.ticksNow() - t0) * 1000.0 / double(clock_.ticksPerSecond());
        if (bytes >= 1) {
            float peak = 0;
            for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(frame_[i]));
            period_.peak = std::max(period_.peak, peak);
            ++period_.frames;
            period_.bytes += uint64_t(bytes);
            period_.encodeMs += ms;
            period_.maxEncodeMs = std::max(period_.maxEncodeMs, ms);
            // Held during the call, so the callback must not wait for anything that needs this
            // mutex.
            std::lock_guard lock(callbackMutex_);
            if (callback_) callback_(packet_, size_t(bytes), timestamp);
        }
    }
    // Advances for skipped and failed frames too, so the receiver sees the gap in the timestamps.
    samplePos_ += kFrameSamples;
    fill_ = 0;
}

void SoundCapture::publish() {
    // Without a finished frame, jumps and discontinuities stay in period_ and go out with the next
    // one.
    if (period_.frames == 0 && period_.silent == 0) return;
    frames_ += period_.frames;
    silentFrames_ += period_.silent;
    bytes_ += period_.bytes;
    discontinuities_ += period_.discontinuities;
    jumps_ += period_.jumps;
    encodeMicros_ += uint64_t(period_.encodeMs * 1000.0);
    raise(maxEncodeMicros_, uint32_t(period_.maxEncodeMs * 1000.0));
    raise(peak_, period_.peak);
    period_ = {};
}

} // namespace tz
