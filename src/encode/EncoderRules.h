#pragma once
// The rules every encoder family shares, whatever drives the hardware or software:
// when a requested key frame may be forced, and how a posted bitrate reaches the
// encoding thread.
#include <atomic>
#include <cstdint>

namespace tz {

// Key-frame requests from any thread coalesce into one flag. The encoding thread
// forces an IDR only when a request is pending and either no key frame has come out
// of this session yet or the picture is at least one second (in clock ticks) after
// the last key frame that came out, whether requested or the encoder's own.
class KeyframeGate {
public:
    explicit KeyframeGate(int64_t ticksPerSecond) : frequency_(ticksPerSecond) {}

    // Any thread.
    void request() { requested_.store(true); }
    // Any thread: a viewer whose picture has not started yet waits for no spacing. The
    // spacing stops storms of requests from viewers already watching; a newcomer asks
    // once per connection, and newcomers arriving together share one IDR.
    void requestNow() {
        now_.store(true);
        requested_.store(true);
    }
    bool pending() const { return requested_.load(); }

    // Encoding thread, before a picture: true when this picture must be an IDR; the
    // request is then consumed. Otherwise it stays pending for a later picture.
    bool takeFor(int64_t timestamp) {
        if (!requested_.load()) return false;
        if (haveKeyframe_ && timestamp - lastKeyframe_ < frequency_ && !now_.load()) return false;
        takenNow_ = now_.exchange(false);
        requested_.store(false);
        return true;
    }
    // Encoding thread: the IDR taken by takeFor never came out; it stays owed, as
    // urgent as it was.
    void giveBack() {
        if (takenNow_) requestNow();
        else request();
    }
    // Encoding thread, after a picture came out.
    void noteOutput(bool keyframe, int64_t timestamp) {
        if (!keyframe) return;
        lastKeyframe_ = timestamp;
        haveKeyframe_ = true;
    }
    // At close: no request, no remembered key frame.
    void clear() {
        requested_.store(false);
        now_.store(false);
        haveKeyframe_ = false;
        lastKeyframe_ = 0;
    }

private:
    int64_t frequency_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> now_{false};
    int64_t lastKeyframe_ = 0;
    bool haveKeyframe_ = false;
    bool takenNow_ = false;
};

// A bitrate posted from any thread for the next encode; the last value posted wins.
class PendingBitrate {
public:
    // False, and nothing changes, for 0.
    bool post(uint32_t kbps) {
        if (kbps == 0) return false;
        value_.store(kbps);
        return true;
    }
    // Encoding thread: the posted value, or 0 when none; leaves none behind.
    uint32_t take() { return value_.exchange(0); }
    void clear() { value_.store(0); }

private:
    std::atomic<uint32_t> value_{0};
};

// Rate-control buffer of one frame: bits per second divided by the frame rate.
inline uint64_t oneFrameBufferBits(uint32_t kbps, uint32_t fps) {
    return fps ? uint64_t(kbps) * 1000 / fps : uint64_t(kbps) * 1000;
}

} // namespace tz
