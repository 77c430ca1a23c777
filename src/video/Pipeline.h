#pragma once
// Captured frames in, encoded frames of the two tracks ("Alta", "Baixa") out.
// Encoder sessions open on demand (the high track's at startCapture) and close ten
// seconds after nobody wants them; a failed open is retried after 30 s only if the
// track is still wanted. All per-frame work runs on the capture thread inside
// onFrame; other threads only post requests.
#include "base/Clock.h"
#include "video/CaptureTarget.h"
#include "video/EncoderTypes.h"
#include "video/ICapture.h"
#include "video/IEncoder.h"
#include "video/IScaler.h"
#include "video/IVideoPlatform.h"
#include "video/PipelineStats.h"
#include "video/TrackTiming.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tz {

// Receives the encoded output of one source frame on the capture thread; the
// frames pointed to are valid only during the call. Never both entries null.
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

    // Any thread. Bit 0 High, bit 1 Low: which tracks some viewer receives.
    void setTrackWanted(uint32_t mask);
    // Any thread. The codec the track must use from its next frame on.
    void setTrackCodec(TrackId track, Codec codec);
    // Any thread. The H.264 profile the track must use from its next frame on; an
    // open H.264 session reopens (the new stream starts with a key frame), an AV1
    // session keeps running and a later H.264 session takes it.
    void setTrackProfile(TrackId track, H264Profile profile);
    // Any thread. A new width, height, fps and bitrate (the codec field is ignored);
    // the session reopens at the new format. A record with a zero field is refused.
    void setTrackFormat(TrackId track, const EncoderConfig& config);
    // Any thread. A new bitrate without reopening the session; 0 is refused.
    void setTrackBitrate(TrackId track, uint32_t kbps);
    // Any thread.
    void requestKeyframe(TrackId track);
    // For a viewer whose picture has not started yet (IEncoder::requestKeyframeNow).
    void requestKeyframeNow(TrackId track);
    // Any thread. While paused nothing is scaled, encoded or sent.
    void setPaused(bool paused);
    // Any thread. The last published second.
    PipelineStats stats() const;

    // The capture callback (public so the capture object and tests can drive it).
    int64_t onFrame(CapturedImage& image, uint32_t width, uint32_t height, int64_t timestamp,
                    bool repeated);

    bool initialized() const { return capture_ != nullptr; }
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

private:
    struct Track {
        const char* name = "";
        EncoderConfig config;
        std::unique_ptr<IScaler> scaler;
        std::unique_ptr<IEncoder> encoder;
        std::optional<FramePacer> pacer;
        std::optional<RepeatSchedule> repeats;
        bool sessionOpen = false;
        int64_t idleSince = 0;
        VideoSurface* scaled = nullptr;
        EncodedFrame output;
        std::atomic<bool> wanted{false};
        std::atomic<int64_t> retryAfter{0};
        std::atomic<uint32_t> sessionKbps{0};
        std::atomic<bool> formatChanged{false};
        std::atomic<Codec> requestedCodec{Codec::H264};
        std::atomic<H264Profile> requestedProfile{H264Profile::High};
        std::mutex pendingMutex;
        EncoderConfig pending;
    };

    struct TrackPeriod {
        uint32_t frames = 0;
        double encodeSumMs = 0;
        double encodeMaxMs = 0;
        uint64_t bytes = 0;
        uint64_t qpSum = 0;
        uint32_t qpFrames = 0;
        uint32_t idrFrames = 0;
    };
    struct PeriodCounters {
        uint32_t sourceFrames = 0;
        uint32_t repeatedFrames = 0;
        uint32_t encodedFrames = 0;
        double scaleSumMs = 0;
        double bitstreamSumMs = 0;
        double sendSumMs = 0;
        std::array<TrackPeriod, kTrackCount> tracks{};
        int64_t start = 0;
    };
    struct TrackRun {
        uint64_t frames = 0;
        uint64_t idrFrames = 0;
        uint64_t bytes = 0;
        double encodeSumMs = 0;
        double encodeMaxMs = 0;
        uint32_t sessions = 0;
    };
    struct RunCounters {
        uint64_t sourceFrames = 0;
        uint64_t repeatedFrames = 0;
        uint64_t encodedFrames = 0;
        uint64_t failures = 0;
        double scaleSumMs = 0;
        double bitstreamSumMs = 0;
        double sendSumMs = 0;
        std::array<TrackRun, kTrackCount> tracks{};
    };

    Track& track(TrackId id) { return tracks_[size_t(id)]; }
    bool openSession(Track& t, size_t index, int64_t now);
    void closeSession(Track& t, const char* reason);
    void applyTrackChanges(Track& t, size_t index, int64_t arrival, bool wanted);
    int64_t nextDeadline() const;
    void publishStats(int64_t timestamp);
    void resetScalers();
    void wakeCapture();
    double ms(int64_t ticks) const;
    void logRunSummary();
    // Drops the capture object, fence, encoders, scalers and device (a failed
    // initialize, or the end of the pipeline).
    void releaseAll();

    std::unique_ptr<IVideoPlatform> platform_;
    IClock& clock_;
    int64_t frequency_;

    VideoDevice device_{};
    bool haveDevice_ = false;
    std::string adapterName_;
    std::optional<GpuVendor> vendor_;
    bool supportsAv1_ = false;
    std::shared_ptr<ICapture> capture_;
    std::array<Track, kTrackCount> tracks_;
    std::unique_ptr<IGpuFence> fence_;
    bool capturing_ = false;
    bool captureStarted_ = false;
    std::atomic<bool> paused_{false};
    FrameSink sink_;
    PeriodCounters period_;
    RunCounters run_;
    // Per-callback copies of the atomics the capture thread reads once per frame.
    std::array<bool, kTrackCount> wantedNow_{};
    mutable std::mutex statsMutex_;
    PipelineStats snapshot_;
};

} // namespace tz
