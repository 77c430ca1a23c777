#pragma once
// Captured frames in, encoded frames of the two tracks ("Alta", "Baixa") out.
// Encoder sessions open on demand (the high track's at startCapture) and close ten
// seconds after nobody wants them; a failed open is retried after 30 s only if the
// track is still wanted. Beside an open H.264 session a spare one waits in the other
// profile, so that a viewer who decodes only Constrained Baseline (or a return to High)
// costs no close and no open: the spare takes over at the next frame and starts with a
// key frame. All per-frame work runs on the capture thread inside onFrame; other
// threads only post requests.
#include "base/Clock.h"
#include "video/CaptureTarget.h"
#include "video/CrossThread.h"
#include "video/EncoderTypes.h"
#include "video/ICapture.h"
#include "video/IEncoder.h"
#include "video/IScaler.h"
#include "video/IVideoPlatform.h"
#include "video/PipelineCounters.h"
#include "video/PipelineStats.h"
#include "video/Degradation.h"
#include "video/TrackTiming.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tz {

// Receives encoded output on the capture thread, each track's picture as soon as it
// exists: one call per encoded track of a source frame, the other entry null. The
// frame pointed to is valid only during the call.
using FrameSink = std::function<void(const EncodedFrames&)>;

class Pipeline {
public:
    // `platform` supplies the device, scalers, encoders, fence and capture object
    // (createVideoPlatform() in the program, a scripted one in tests).
    explicit Pipeline(std::unique_ptr<IVideoPlatform> platform, IClock& clock = systemClock());
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Once at start-up: chooses the adapter (only `preferred`'s family when given),
    // creates the device, the track encoders, the fence and the capture object. On
    // false `error` holds the Portuguese text to show.
    bool initialize(std::optional<GpuVendor> preferred, std::string& error);

    // Starts a transmission's capture of `target`: the high track at `highConfig`, the
    // low track at its first tier (960x540, 30 fps, 1500 kbit/s), the high session
    // opened at once, the sink installed. On false `error` holds the text for the user and nothing runs.
    bool startCapture(const CaptureTarget& target, const EncoderConfig& highConfig,
                      FrameSink sink, std::string& error);
    // Moves a running capture to another source, keeping the encoder sessions; asks
    // both encoders for a key frame. On false `error` holds the reason.
    bool switchCapture(const CaptureTarget& target, std::string& error);
    // Ends the capture, closes the sessions, removes the sink, logs the run summary.
    void stopCapture();

    // Any thread. The tracks some viewer receives.
    void setTrackWanted(TrackSet tracks);
    TrackSet trackWanted() const;
    // Any thread. The codec the track must use from its next frame on.
    void setTrackCodec(TrackId track, Codec codec);
    // Any thread. The H.264 profile the track must use from its next frame on; an
    // open H.264 session hands over to its spare when the spare runs that profile,
    // and reopens otherwise (either way the new stream starts with a key frame); an
    // AV1 session keeps running and a later H.264 session takes it.
    void setTrackProfile(TrackId track, H264Profile profile);
    // Any thread. A new width, height, fps and bitrate (the codec field is ignored);
    // the session reopens at the new format. A record with a zero field is refused.
    void setTrackFormat(TrackId track, const EncoderConfig& config);
    // Any thread. A new bitrate without reopening the session; 0 is refused.
    void setTrackBitrate(TrackId track, uint32_t kbps);
    // Any thread.
    void requestKeyframe(TrackId track);
    // For a viewer whose picture has not started yet (IEncoder::requestKeyframeNow):
    // the key frame goes out at the next callback, a repeat of a still picture too.
    void requestKeyframeNow(TrackId track);
    // Any thread. While paused nothing is scaled, encoded or sent.
    void setPaused(bool paused);
    // Any thread. The last published second.
    PipelineStats stats() const;

    // The capture callback (public so the capture object and tests can drive it).
    int64_t onFrame(CapturedImage& image, uint32_t width, uint32_t height, int64_t timestamp,
                    bool repeated);

    bool initialized() const { return tracks_[0].encoders[0] != nullptr; }
    const std::string& adapterName() const { return adapterName_; }
    // The family of the chosen adapter; empty for a software fallback.
    std::optional<GpuVendor> vendor() const { return vendor_; }
    bool supportsAv1() const { return supportsAv1_; }
    // The capture object (isMinimized, isClosed); null before initialize succeeds.
    const std::shared_ptr<ICapture>& capture() const { return capture_; }
    bool capturing() const { return capturing_; }
    bool captureStarted() const { return captureStarted_; }
    // Any thread. No session open attempt for this track before this clock time
    // (0 = none): the track is unavailable until then.
    int64_t trackRetryAfter(TrackId track) const;

    // Any thread. The device was lost while capturing (driver update, TDR, a game
    // resetting the GPU): nothing is scaled or encoded until recoverDevice rebuilds it.
    bool deviceLost() const { return deviceLost_.load(); }
    // The thread that drives the pipeline, on each of its turns. After a lost device:
    // a new device of the same family, its capture object, scalers, fence and the
    // sessions that were open, the capture started again on the same source and every
    // track's next picture a key frame; the viewers see the picture go on. A failed
    // rebuild is tried again 5 s later, then 15 s. False only when three rebuilds failed
    // within a minute: `error` then holds the failure's text and nothing runs.
    bool recoverDevice(std::string& error);

private:
    // What other threads post to a track (setTrackWanted, setTrackFormat, ...). The
    // capture thread reads each once per frame.
    struct TrackRequests {
        std::atomic<bool> wanted{false};      // some viewer receives the track
        std::atomic<uint32_t> sessionKbps{0}; // the bitrate the next session opens with
        std::atomic<Codec> codec{Codec::H264};
        std::atomic<H264Profile> profile{H264Profile::High};
        std::atomic<bool> pictureNow{false};  // a viewer waits for its first picture
        Posted<EncoderConfig> format;         // width, height, fps, bitrate; not the codec
        // The encoder is given sessionKbps times this (in thousandths): a track paced
        // under its session's frame rate gives each frame the share it would have.
        std::atomic<uint32_t> rateFactorMilli{1000};
    };

    // The parts of a track more than one thread reaches.
    struct Track {
        const char* name = "";             // "Alta" / "Baixa" once initialized
        // The session in force and the spare. setBitrate and requestKeyframe from any
        // thread, the rest from the one that drives the track, which alone swaps them.
        std::array<std::unique_ptr<IEncoder>, 2> encoders;
        std::atomic<size_t> active{0};
        IEncoder& encoder() { return *encoders[active.load()]; }
        IEncoder& spareEncoder() { return *encoders[1 - active.load()]; }
        TrackRequests requests;
        // No session open attempt before this clock time (0: none). Written by the
        // thread that drives the track, read by any.
        std::atomic<int64_t> retryAfter{0};
    };

    // A track's session and its per-frame state.
    struct TrackSession {
        std::unique_ptr<IScaler> scaler;
        EncoderConfig config;                  // the codec, size, rate and bitrate in force
        std::optional<FramePacer> pacer;       // both set up afresh by each open
        std::optional<RepeatSchedule> repeats;
        bool open = false;
        int64_t idleSince = 0;                 // when first seen open and unwanted; 0: not idle
        // The spare: open only beside an open H.264 session, at its size, rate and
        // codec, in the other profile.
        bool spareOpen = false;
        H264Profile spareProfile = H264Profile::ConstrainedBaseline;
        int64_t spareRetryAfter = 0;           // no spare open attempt before this time
        VideoSurface* scaled = nullptr;        // this frame's picture from the scaler, or null
        EncodedFrame output;
        // What the track gives up on a rate too low for it (Degradation): `base` is the
        // format asked for (the preset's, or the one posted), `config` the one in force;
        // `pacedFps` the frame rate the pacer lets through.
        EncoderConfig base;
        Degradation degradation;
        uint32_t pacedFps = 0;
    };

    // Touched by one thread at a time: the capture thread inside onFrame while a
    // capture runs, the thread that starts, switches or stops the capture otherwise
    // (ICapture::start and stop hand it over).
    struct CaptureThreadState {
        std::array<TrackSession, kTrackCount> tracks;
        std::array<bool, kTrackCount> wanted{}; // this frame's reading of each request
        FrameSink sink;
        PeriodCounters period;
        RunCounters run;
    };

    // The adapter choice of initialize: the device, its adapter's name and family, AV1.
    bool chooseDevice(std::optional<GpuVendor> preferred, std::string& error);
    // Capture thread, after a picture or a session failed: whether the device is gone.
    void checkDevice();
    // A new device of the encoders' family, with its fence and capture object.
    bool replaceDevice(std::string& error);
    // One rebuild after a lost device; false with `error` set leaves nothing running.
    bool rebuildDevice(std::string& error);
    bool openSession(size_t track, int64_t now);
    void closeSession(size_t track, const char* reason);
    // Opens the spare beside an open H.264 session that has none.
    void openSpare(size_t track, int64_t now);
    void closeSpare(size_t track, const char* reason);
    // Closes every open spare, none to be opened again for 30 s; false when none was open.
    bool closeSpares(const char* reason, int64_t now);
    // The spare, in `profile`, becomes the session in force; false when there is none.
    bool takeSpare(size_t track, H264Profile profile);
    // Opens missing spares while no track is wanted, when the open delays no viewer.
    void keepSpares(int64_t arrival);
    void applyTrackChanges(size_t track, int64_t arrival);
    // Once a second: the degradation's verdict on the second gone, applied.
    void degrade(size_t track, int64_t arrival);
    // The pacer (and the repeats) at `fps`, the encoder's rate following.
    void pace(size_t track, uint32_t fps);
    void updateSessionLifetime(size_t track, int64_t arrival);
    // Scales the frame for each due track; false when no track has a picture.
    bool scaleDueTracks(CapturedImage& image, uint32_t width, uint32_t height, int64_t timestamp, bool repeated);
    // Encodes each scaled track and hands each picture to the sink at once.
    void encodeScaledTracks(int64_t timestamp, int64_t scaledAt, int64_t arrival);
    int64_t nextDeadline() const;
    void publishStats(int64_t timestamp);
    void resetScalers();
    void wakeCapture();
    double ms(int64_t ticks) const;
    void logRunSummary();
    // Drops the capture object, fence, encoders, scalers and device (a failed
    // initialize, or the end of the pipeline).
    void releaseAll();
    FrameCallback frameCallback();

    std::unique_ptr<IVideoPlatform> platform_;
    IClock& clock_;
    int64_t frequency_;

    // Chosen and made by initialize; unchanged while a capture runs, except by a
    // rebuild after a lost device (recoverDevice, while no capture thread runs).
    VideoDevice device_{};
    bool haveDevice_ = false;
    std::string adapterName_;
    std::optional<GpuVendor> vendor_;
    bool supportsAv1_ = false;
    std::shared_ptr<ICapture> capture_; // replaced only under captureMutex_; other threads wake it
    mutable std::mutex captureMutex_;
    std::unique_ptr<IGpuFence> fence_;
    CaptureTarget target_;              // the source of the running capture

    // After a lost device: set by the capture thread, cleared by a rebuild.
    std::atomic<bool> deviceLost_{false};
    std::atomic<int64_t> lostAt_{0};          // when the capture thread found it
    int64_t nextRebuild_ = 0;                 // no rebuild attempt before this time
    std::vector<int64_t> failedRebuilds_;     // within the last minute
    std::array<bool, kTrackCount> reopen_{};  // sessions open when the device went, until a rebuild reopens them

    std::array<Track, kTrackCount> tracks_;
    CaptureThreadState captureThread_;
    // The thread that drives the pipeline.
    bool capturing_ = false;
    bool captureStarted_ = false;
    // Any thread.
    std::atomic<bool> paused_{false};
    Guarded<PipelineStats> published_; // the last published second
};

} // namespace tz
