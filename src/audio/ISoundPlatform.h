#pragma once
// The platform side of capturing one process's sound: Windows process loopback,
// PulseAudio on Linux, a scripted source in tests. The worker logic (frames, silence
// gate, clock, Opus, counters) is shared and lives in SoundCapture.
#include "audio/StopSignal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tz {

// One packet of 32-bit float stereo at 48 kHz, as the platform delivered it.
struct SoundPacket {
    const float* samples = nullptr; // frames x 2 interleaved; ignored when silent
    uint32_t frames = 0;
    bool silent = false;        // the platform flagged it as silence: treat as zeros
    bool discontinuity = false; // the platform flagged a gap before it
};

enum class SoundWait { Stopped, Ready };

// One running capture of one process.
class ISoundSession {
public:
    virtual ~ISoundSession() = default;
    // Starts the stream. On failure returns false with the platform's code.
    virtual bool start(uint32_t& failCode) = 0;
    // Waits up to `timeoutMs` for data or the stop signal.
    virtual SoundWait wait(StopSignal& stop, int timeoutMs) = 0;
    // Hands every packet available now to `onPacket`. False with the platform's code
    // when a capture call failed.
    virtual bool drain(const std::function<void(const SoundPacket&)>& onPacket,
                       uint32_t& failCode) = 0;
    virtual void stop() = 0;
};

class ISoundPlatform {
public:
    virtual ~ISoundPlatform() = default;
    // Per-thread set-up (COM on Windows). False with the code on failure.
    virtual bool threadInit(uint32_t& failCode) = 0;
    virtual void threadDone() = 0;
    // Activates capture of `pid` and its descendants. Null on failure, after logging
    // it; `stopped` tells that the stop signal ended the activation (not a failure).
    virtual std::unique_ptr<ISoundSession> activate(uint32_t pid, StopSignal& stop,
                                                    bool& stopped) = 0;
    // The log line for a failed step.
    virtual std::string failureLine(std::string_view step, uint32_t code) = 0;
};

// The platform's implementation (process loopback on Windows, PulseAudio on Linux).
std::unique_ptr<ISoundPlatform> createSoundPlatform();

} // namespace tz
