/*
 * Turns captured pictures into encoded video for two tracks: it chooses a graphics adapter, runs
 * one capture on it, and scales, encodes and hands out each arriving picture for the tracks that
 * are wanted and due. Control calls mostly just post wishes into a track's requests and wake the
 * capture; onFrame picks them up before it touches the picture, so sessions and scalers change
 * between pictures and not under them. The methods that start, switch, stop or rebuild use that
 * same capture-thread state without a lock, which holds because no capture runs while they do.
 * initialize has to succeed before startCapture. The frame path merely flags a lost device; the
 * rebuild happens when recoverDevice is called.
 */
#include "video/Pipeline.h"

#include "base/Log.h"
#include "base/Product.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace tz {

namespace {

// How long an unwanted track keeps its session, so that a viewer who comes back within this time
// does not wait for a new open.
constexpr int64_t kIdleCloseSeconds = 10;
// A lost device: tries again this many seconds after the first and the second failed
// rebuild; the third failure within a minute ends the transmission.
constexpr int64_t kRebuildRetrySeconds[] = {5, 15};
// With the waits above, quick failures at 0, 5 and 20 s are three within the window, so a device
// that does not come back is given up after about 20 s.
constexpr size_t kRebuildFailuresToGiveUp = 3;
constexpr int64_t kRebuildWindowSeconds = 60;
// The wait after a failed open, for a track's session and for its spare alike, and also before a
// spare that gave up its place may open again.
constexpr int64_t kRetrySeconds = 30;
// Upper bound of the wait per picture. After a time-out the encode goes ahead, and what is left of
// the scaling is measured as encode time.
constexpr uint32_t kFenceWaitMs = 100;
// Indexed by the TrackId value, so the order has to match the enum.
constexpr const char* kTrackNames[kTrackCount] = {"Alta", "Baixa"};

// The two profiles a track swaps between: the spare session is opened with the one the session in
// force does not use.
H264Profile otherProfile(H264Profile p) {
    return p == H264Profile::High ? H264Profile::ConstrainedBaseline : H264Profile::High;
}

const char* profileName(H264Profile p) {
    return p == H264Profile::ConstrainedBaseline ? "Constrained Baseline" : "High";
}

// "Trilha Alta: H.264 Constrained Baseline 1280x720@60, 4000 kbps"; High goes unnamed.
void logTrackFormat(const char* track, const EncoderConfig& c, uint32_t kbps) {
    // An AV1 track still remembers an H.264 profile, so the codec is tested too; otherwise the log
    // would name a profile the stream does not have.
    const bool baseline = c.codec == Codec::H264 && c.h264Profile == H264Profile::ConstrainedBaseline;
    logFormat("Trilha {}: {}{} {}x{}@{}, {} kbps", track, codecName(c.codec),
              baseline ? " Constrained Baseline" : "", c.width, c.height, c.fps, kbps);
}

constexpr std::string_view kNotInitialized = "Pipeline não inicializado.";
constexpr std::string_view kScalerFailed = "Falha ao criar o conversor de vídeo da GPU.";
// A prefix: the encoder's lastError is appended to it.
constexpr std::string_view kEncoderFailed = "Não foi possível iniciar o codificador de vídeo: ";
constexpr std::string_view kCaptureFailed = "Não foi possível capturar essa janela.";
constexpr std::string_view kNoEncoder = "codificador de vídeo indisponível";

// Empty for a vendor outside the three families, which makes chooseDevice leave the adapter out.
std::optional<GpuVendor> vendorOfPciId(uint32_t id) {
    for (GpuVendor v : {GpuVendor::Nvidia, GpuVendor::Amd, GpuVendor::Intel})
        if (pciVendorId(v) == id) return v;
    return std::nullopt;
}

} // namespace

Pipeline::Pipeline(std::unique_ptr<IVideoPlatform> platform, IClock& clock)
    : platform_(std::move(platform)), clock_(clock), frequency_(clock.ticksPerSecond()) {}

// The capture has to stop first: its callback holds a bare `this`, and the sessions are closed
// while their device still exists.
Pipeline::~Pipeline() {
    stopCapture();
    releaseAll();
}

// Drops what was made on the device before the device itself. It also cleans up after an
// initialize that failed half way, so it copes with encoders, scalers and a capture that were not
// made yet.
void Pipeline::releaseAll() {
    {
        // The mutex guards the pointer, not the capture: wakeCapture copies it from other threads.
        std::lock_guard lock(captureMutex_);
        capture_.reset();
    }
    fence_.reset();
    for (size_t i = 0; i < kTrackCount; ++i) {
        for (auto& e : tracks_[i].encoders) e.reset();
        tracks_[i].active = 0;
        captureThread_.tracks[i].scaler.reset();
    }
    // The platform expects one releaseDevice per successful createDevice; the flag keeps a second
    // releaseAll from releasing again.
    if (haveDevice_) platform_->releaseDevice(device_);
    haveDevice_ = false;
    device_ = {};
    adapterName_.clear();
    vendor_.reset();
    supportsAv1_ = false;
}

// Clock ticks to milliseconds: at 10,000,000 ticks per second, 25,000 ticks are 2.5 ms.
double Pipeline::ms(int64_t ticks) const { return double(ticks) * 1000.0 / double(frequency_); }

// Builds from the bottom up: capability check, device, two encoders and a scaler per track, fence,
// capture. A failure once the device exists goes through releaseAll, so false leaves nothing half
// made. A missing fence is no failure; it only blurs the timing figures.
bool Pipeline::initialize(std::optional<GpuVendor> preferred, std::string& error) {
    error.clear();
    if (initialized()) return true;
    if (!platform_) {
        error = kNotInitialized;
        return false;
    }
    if (!platform_->captureSupported()) {
        error = fmt::format("Este Windows não tem a captura de tela e de som de que o {} precisa. É preciso o "
                            "Windows 10 versão 2004 ou mais novo.",
                            kProductName);
        return false;
    }

    if (!chooseDevice(preferred, error)) return false;

    // chooseDevice may have left the complaint of an adapter it passed over before it found one
    // that works.
    error.clear();
    if (vendor_)
        logFormat("GPU de captura/encode: {} ({})", adapterName_, vendorName(*vendor_));
    else
        logFormat("GPU de captura/encode: nenhuma; codificador {}", adapterName_);

    for (size_t i = 0; i < kTrackCount; ++i) {
        // Both encoders are created closed: one serves the track, the other waits as the spare for
        // the other H.264 profile.
        for (auto& e : tracks_[i].encoders) e = platform_->createEncoder(device_, vendor_);
        captureThread_.tracks[i].scaler = platform_->createScaler();
        if (!tracks_[i].encoders[0] || !tracks_[i].encoders[1] || !captureThread_.tracks[i].scaler) {
            error = fmt::format("{}: {}", adapterName_, kNoEncoder);
            releaseAll();
            return false;
        }
    }

    fence_ = platform_->createFence(device_);
    if (!fence_) logLine("ID3D11Fence indisponível; o tempo de escala ficará somado ao de encode");

    auto capture = platform_->createCapture(device_, clock_);
    if (!capture) {
        error = kNotInitialized;
        releaseAll();
        return false;
    }
    {
        std::lock_guard lock(captureMutex_);
        // Published only once complete, so a thread in wakeCapture sees either no capture or a
        // finished one.
        capture_ = std::move(capture);
    }
    for (size_t i = 0; i < kTrackCount; ++i) tracks_[i].name = kTrackNames[i];
    return true;
}

// Takes the first adapter whose device can be created and whose encoder passes the probe, and
// fills device_, adapterName_, vendor_ and supportsAv1_ from it. On failure those members keep
// their values. `error` may hold text even when the result is true, so callers clear it.
bool Pipeline::chooseDevice(std::optional<GpuVendor> preferred, std::string& error) {
    struct Candidate {
        VideoAdapter adapter;
        GpuVendor vendor;
    };
    std::vector<Candidate> candidates;
    for (const VideoAdapter& a : platform_->listAdapters()) {
        if (a.software) continue;
        if (auto v = vendorOfPciId(a.pciVendorId)) candidates.push_back({a, *v});
    }
    // NVIDIA first, then AMD, then Intel; each group in enumeration order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.vendor < b.vendor; });
    // Other families are removed, not moved to the end: with a preferred family there is no quiet
    // change to another vendor. replaceDevice needs this, because the tracks' existing encoder
    // objects belong to the family in force.
    if (preferred)
        std::erase_if(candidates, [&](const Candidate& c) { return c.vendor != *preferred; });

    // Creates the device on one adapter and probes its encoder; keeps both on success.
    auto tryAdapter = [&](const VideoAdapter& adapter, std::optional<GpuVendor> vendor) {
        // Local until the probe passes, so an adapter that fails leaves the members alone.
        VideoDevice device{};
        if (!platform_->createDevice(adapter, device)) {
            logFormat("{}: não foi possível criar o device D3D11", adapter.description);
            return false;
        }
        // A throwaway encoder: its answers are kept, while the tracks get encoders of their own in
        // initialize.
        std::unique_ptr<IEncoder> probe = platform_->createEncoder(device, vendor);
        if (probe && probe->probe(device)) {
            device_ = device;
            haveDevice_ = true;
            adapterName_ = adapter.description;
            vendor_ = vendor;
            supportsAv1_ = probe->supportsAv1();
            return true;
        }
        // The first complaint wins. Adapters are tried in order of preference, so if an NVIDIA and
        // an Intel adapter both fail the probe, the caller reads about the NVIDIA one.
        if (error.empty())
            error = fmt::format("{}: {}", adapter.description,
                                probe ? probe->lastError() : std::string(kNoEncoder));
        // The encoder goes before the device it was probed on.
        probe.reset();
        platform_->releaseDevice(device);
        return false;
    };

    if (candidates.empty()) {
        if (preferred)
            error = fmt::format("Nenhuma placa de vídeo com {} encontrada.", vendorName(*preferred));
        else
            error = fmt::format("Nenhuma placa de vídeo NVIDIA, AMD ou Intel encontrada. O {} usa o "
                                "codificador de vídeo da placa para transmitir.",
                                kProductName);
    }
    for (const Candidate& c : candidates)
        if (tryAdapter(c.adapter, c.vendor)) break;

    // The port's software encoder serves only when no family was asked for.
    if (!haveDevice_ && !preferred) {
        VideoAdapter fallback;
        if (platform_->softwareFallback(fallback)) {
            // tryAdapter writes only into an empty text, so the earlier one is set aside. If the
            // fallback fails too, the complaint about the graphics cards comes back; the
            // fallback's own stays only when there was no other.
            const std::string before = error;
            error.clear();
            if (!tryAdapter(fallback, std::nullopt) && !before.empty()) error = before;
        }
    }
    return haveDevice_;
}

void Pipeline::resetScalers() {
    for (TrackSession& s : captureThread_.tracks)
        if (s.scaler) s.scaler->reset();
}

// Copies the pointer under the lock and calls wake outside it. The copy keeps the capture alive if
// replaceDevice drops it meanwhile, and no other thread waits on the mutex for as long as wake
// takes.
void Pipeline::wakeCapture() {
    std::shared_ptr<ICapture> capture;
    {
        std::lock_guard lock(captureMutex_);
        capture = capture_;
    }
    if (capture) capture->wake();
}

// Passes onFrame's result back to the capture: the next time a track has something due, or 0 for
// none.
FrameCallback Pipeline::frameCallback() {
    return [this](CapturedImage& image, uint32_t w, uint32_t h, int64_t timestamp, bool repeated) {
        return onFrame(image, w, h, timestamp, repeated);
    };
}

// Brings both tracks to a known state, opens the high track's session, then starts the capture.
// The high session opens here so that an encoder that cannot start is an error of this call; the
// low one opens at the first picture after somebody wants it. On false no session stays open and
// the scalers are empty.
bool Pipeline::startCapture(const CaptureTarget& target, const EncoderConfig& highConfig,
                            FrameSink sink, std::string& error) {
    error.clear();
    stopCapture();
    // Encoders exist only after a successful initialize, so the first one stands for the whole.
    if (!tracks_[0].encoders[0]) {
        error = kNotInitialized;
        return false;
    }
    // A device lost while no capture ran (a driver update between transmissions), or
    // one whose rebuild failed.
    std::string reason;
    // haveDevice_ comes first, so the platform is asked only about a device that exists.
    if (!haveDevice_ || platform_->deviceLost(device_, reason)) {
        if (haveDevice_) logFormat("GPU: o device de vídeo foi perdido ({}); um novo para esta transmissão", reason);
        if (!replaceDevice(error)) return false;
    }
    // No capture runs: this thread has the capture thread's state until capture_->start.
    CaptureThreadState& own = captureThread_;
    own.tracks[size_t(TrackId::High)].config = highConfig;
    own.tracks[size_t(TrackId::Low)].config = kLowTiers[0];

    for (size_t i = 0; i < kTrackCount; ++i) {
        Track& t = tracks_[i];
        TrackSession& s = own.tracks[i];
        // Wishes left from an earlier run must not act on this one. Codec and profile are set to
        // those of the configuration, so the first applyTrackChanges finds no difference and does
        // not reopen the session opened below.
        t.requests.format.clear();
        t.requests.pictureNow = false;
        t.requests.codec = s.config.codec;
        t.requests.profile = s.config.h264Profile;
        if (!s.scaler->configure(device_, s.config.width, s.config.height)) {
            resetScalers();
            error = kScalerFailed;
            return false;
        }
        // sessionKbps is the rate asked for; rateFactorMilli, in thousandths, is what pace raises
        // it by. 1000 means the rate as asked.
        t.requests.sessionKbps = s.config.bitrateKbps;
        t.requests.rateFactorMilli = 1000;
        // `base` is the format asked for, `config` the one that runs. Degradation steps are worked
        // out from `base`, so one reduction does not build on another.
        s.base = s.config;
        s.degradation.reset(s.config.fps, i == size_t(TrackId::High));
        s.pacedFps = s.config.fps;
        // A wish set before the start does not carry over; setTrackWanted has to be called again
        // afterwards.
        t.requests.wanted = false;
        t.retryAfter = 0;
        s.open = false;
        s.idleSince = 0;
        s.spareOpen = false;
        s.spareRetryAfter = 0;
        s.scaled = nullptr;
    }
    own.wanted = {};
    paused_ = false;
    own.period = {};
    own.run = {};
    published_.update([](PipelineStats& published) { published = {}; });

    const size_t high = size_t(TrackId::High);
    // Opened although nobody wants the track yet. If that stays so, updateSessionLifetime closes
    // it after the idle time.
    if (!openSession(high, clock_.ticksNow())) {
        resetScalers();
        error = std::string(kEncoderFailed) + tracks_[high].encoder().lastError();
        return false;
    }
    // Nobody watches yet: the spare's open delays no one now.
    openSpare(high, clock_.ticksNow());

    // The sink, the target and a cleared deviceLost_ have to be in place before start, since
    // pictures may arrive from then on and onFrame drops them while the flag is set.
    own.sink = std::move(sink);
    target_ = target;
    deviceLost_ = false;
    // Failed rebuilds of an earlier transmission do not count towards giving up on this one.
    failedRebuilds_.clear();
    nextRebuild_ = 0;
    reopen_ = {};
    captureStarted_ = capture_->start(target, frameCallback());
    if (captureStarted_) {
        capturing_ = true;
        return true;
    }
    for (size_t i = 0; i < kTrackCount; ++i) closeSession(i, "falha na captura");
    resetScalers();
    own.sink = nullptr;
    error = kCaptureFailed;
    return false;
}

// Changes the source under running sessions: encoders and output sizes stay, so viewers keep their
// stream. capturing_ says that a transmission is on, captureStarted_ that the capture itself runs;
// after a failed start the first stays true, so stopCapture still closes the sessions.
bool Pipeline::switchCapture(const CaptureTarget& target, std::string& error) {
    error.clear();
    if (!capturing_) {
        error = kCaptureFailed;
        return false;
    }
    if (deviceLost_.load() || !capture_) {
        // The rebuild starts the capture, on this source.
        target_ = target;
        return true;
    }
    capture_->stop();
    captureStarted_ = false;
    // With its start back at zero, the period begins again at the new source's first picture, so
    // the gap of the switch does not lower the published rates.
    captureThread_.period = {};
    for (TrackSession& s : captureThread_.tracks) s.scaler->forgetInputs();
    target_ = target;
    captureStarted_ = capture_->start(target, frameCallback());
    if (!captureStarted_) {
        error = kCaptureFailed;
        return false;
    }
    // The new source's picture has little to do with the last one sent. The spare is not asked,
    // since takeSpare requests its own key frame.
    for (Track& t : tracks_) t.encoder().requestKeyframe();
    capture_->wake();
    return true;
}

// Stops the capture before touching the sessions, because until then the capture thread owns them.
// Does nothing when no transmission is on, so startCapture and the destructor call it without
// asking. capture_ can be null here after a rebuild that failed.
void Pipeline::stopCapture() {
    if (!capturing_) return;
    if (capture_) capture_->stop();
    capturing_ = false;
    captureStarted_ = false;
    for (size_t i = 0; i < kTrackCount; ++i) {
        closeSession(i, "fim da transmissão");
        TrackSession& s = captureThread_.tracks[i];
        s.scaler->reset();
        s.scaled = nullptr;
        tracks_[i].requests.wanted = false;
        tracks_[i].retryAfter = 0;
    }
    captureThread_.sink = nullptr;
    logRunSummary();
}

void Pipeline::logRunSummary() {
    const RunCounters& run = captureThread_.run;
    const double encoded = double(run.encodedFrames);
    // Averages are taken per picture that was encoded on at least one track, and are 0 when there
    // was none.
    auto average = [&](double sum) { return run.encodedFrames ? sum / encoded : 0.0; };
    logFormat("Resumo: {} frames da fonte, {} repetidos com a fonte parada, {} com encode ({} "
              "falhas); escala média {:.3f} ms; chegada->bitstream média {:.2f} ms; envio médio "
              "{:.3f} ms",
              run.sourceFrames, run.repeatedFrames, run.encodedFrames, run.failures,
              average(run.scaleSumMs), average(run.bitstreamSumMs), average(run.sendSumMs));
    for (size_t i = 0; i < kTrackCount; ++i) {
        const RunTrack& r = run.tracks[i];
        logFormat("Resumo da trilha {}: {} sessão(ões), {} frames ({} IDR), {:.2f} MB, encode "
                  "médio {:.2f} ms (máx {:.2f})",
                  tracks_[i].name, r.sessions, r.frames, r.idrFrames, double(r.bytes) / 1048576.0,
                  r.frames ? r.encodeSumMs / double(r.frames) : 0.0, r.encodeMaxMs);
    }
}

// Records who is wanted and leaves the opening and closing of sessions to updateSessionLifetime.
// exchange returns the old value, so repeating the same set does not wake the capture.
void Pipeline::setTrackWanted(TrackSet tracks) {
    bool changed = false;
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const bool want = tracks.has(track);
        if (tracks_[size_t(track)].requests.wanted.exchange(want) != want) changed = true;
    }
    if (changed) wakeCapture();
}

TrackSet Pipeline::trackWanted() const {
    TrackSet wanted;
    for (TrackId track : {TrackId::High, TrackId::Low})
        if (tracks_[size_t(track)].requests.wanted.load()) wanted.add(track);
    return wanted;
}

// Takes effect at the next picture. Of two calls before it, only the later one is seen.
void Pipeline::setTrackCodec(TrackId id, Codec codec) {
    tracks_[size_t(id)].requests.codec = codec;
    wakeCapture();
}

// When the spare session already has this profile, the change is a swap in takeSpare and needs no
// new session.
void Pipeline::setTrackProfile(TrackId id, H264Profile profile) {
    tracks_[size_t(id)].requests.profile = profile;
    wakeCapture();
}

// Uses size, frame rate and bitrate of `config`; its codec and profile are ignored, as they have
// requests of their own.
void Pipeline::setTrackFormat(TrackId id, const EncoderConfig& config) {
    // A zero size, rate or bitrate cannot be encoded; keep the format in force.
    if (config.width == 0 || config.height == 0 || config.fps == 0 || config.bitrateKbps == 0)
        return;
    tracks_[size_t(id)].requests.format.post(config);
    wakeCapture();
}

// Unlike the format, the rate goes to the encoders at once and needs no wake. It is stored before
// it is passed on: openSession and openSpare read it again after opening and so catch a rate
// posted meanwhile.
void Pipeline::setTrackBitrate(TrackId id, uint32_t kbps) {
    // 0 would make the next session open without a bitrate.
    if (kbps == 0) return;
    Track& t = tracks_[size_t(id)];
    t.requests.sessionKbps = kbps;
    // 4000 kbps at factor 2000 gives the encoder 8000. The product is taken in 64 bits, as at
    // factor 1000 it passes 32 bits from 4,294,968 kbps on.
    const uint32_t given = uint32_t(uint64_t(kbps) * t.requests.rateFactorMilli.load() / 1000);
    // Both: the spare takes the posted rate at its first picture.
    for (auto& e : t.encoders)
        if (e) e->setBitrate(given);
}

// Two marks work together: the encoder makes its next picture a key frame, and pictureNow lets
// that picture past the repeat and pacing schedules. The encoder is told first, so the picture let
// through finds the request in place.
void Pipeline::requestKeyframeNow(TrackId id) {
    Track& t = tracks_[size_t(id)];
    if (t.encoders[0]) t.encoder().requestKeyframeNow();
    t.requests.pictureNow = true;
    wakeCapture();
}

// Leaves pictureNow alone, so the key frame comes with the next picture the schedules allow.
void Pipeline::requestKeyframe(TrackId id) {
    Track& t = tracks_[size_t(id)];
    if (t.encoders[0]) t.encoder().requestKeyframe();
    wakeCapture();
}

// Pausing needs no wake, as the next picture sees the flag. Resuming does: while paused, onFrame
// returns 0 and so asks for no further call on a still source.
void Pipeline::setPaused(bool paused) {
    paused_ = paused;
    if (!paused) wakeCapture();
}

PipelineStats Pipeline::stats() const {
    return published_.get();
}

// The clock tick from which a failed open may be tried again, 0 when none is pending.
int64_t Pipeline::trackRetryAfter(TrackId id) const {
    return tracks_[size_t(id)].retryAfter.load();
}

// Called after a failed scale, encode or open to tell a single failure from a lost device. It asks
// the platform first, then both encoders of each track, since an encoder's runtime may notice the
// loss by itself. A loss is logged once and otherwise just flagged.
void Pipeline::checkDevice() {
    if (deviceLost_.load()) return;
    std::string reason;
    bool lost = platform_->deviceLost(device_, reason);
    for (size_t i = 0; i < kTrackCount && !lost; ++i)
        for (const auto& e : tracks_[i].encoders)
            if (e && e->deviceLost()) {
                lost = true;
                reason = fmt::format("o codificador da trilha {} perdeu o device", tracks_[i].name);
                break;
            }
    if (!lost) return;
    logFormat("GPU: o device de vídeo foi perdido ({}); a transmissão continua com um novo", reason);
    // Set before the flag, because recoverDevice reads it once it has seen the flag.
    lostAt_ = clock_.ticksNow();
    deviceLost_ = true;
}

// Meant to be called again and again. True covers nothing lost, still waiting, rebuilt, and failed
// with another attempt planned; in the last case `error` keeps the reason. False means giving up.
bool Pipeline::recoverDevice(std::string& error) {
    error.clear();
    if (!capturing_ || !deviceLost_.load()) return true;
    const int64_t now = clock_.ticksNow();
    if (now < nextRebuild_) return true;
    if (rebuildDevice(error)) {
        logFormat("GPU: device refeito em {:.0f} ms depois da perda; {} ({})", ms(clock_.ticksNow() - lostAt_),
                  adapterName_, vendor_ ? vendorName(*vendor_) : "software");
        nextRebuild_ = 0;
        error.clear();
        return true;
    }
    logFormat("GPU: não foi possível refazer o device: {}", error);
    // Failures that have left the window no longer count: one at 0 s is gone when the next comes
    // at 60 s.
    std::erase_if(failedRebuilds_, [&](int64_t t) { return now - t >= kRebuildWindowSeconds * frequency_; });
    failedRebuilds_.push_back(now);
    if (failedRebuilds_.size() >= kRebuildFailuresToGiveUp) return false;
    // The first failure gives index 0 and a 5 s wait, the second index 1 and 15 s. The list holds
    // at least the entry just added, so the subtraction cannot wrap. The wait runs from the start
    // of the attempt, not from its end.
    const size_t step = std::min(failedRebuilds_.size(), std::size(kRebuildRetrySeconds)) - 1;
    nextRebuild_ = now + kRebuildRetrySeconds[step] * frequency_;
    return true;
}

// Swaps the device and what is made on it alone, the capture and the fence. Encoder and scaler
// objects survive, so callers must have closed the sessions and reset the scalers before.
bool Pipeline::replaceDevice(std::string& error) {
    {
        std::lock_guard lock(captureMutex_);
        capture_.reset();
    }
    fence_.reset();
    if (haveDevice_) platform_->releaseDevice(device_);
    haveDevice_ = false;
    device_ = {};
    // The track encoders stay (other threads reach them): a device of their family.
    const std::optional<GpuVendor> family = vendor_;
    const std::string adapter = adapterName_;
    if (!chooseDevice(family, error)) {
        // A failed createDevice is only logged, so chooseDevice can fail without a text.
        if (error.empty()) error = fmt::format("{}: não foi possível criar o device D3D11", adapter);
        return false;
    }
    fence_ = platform_->createFence(device_);
    auto capture = platform_->createCapture(device_, clock_);
    if (!capture) {
        error = kNotInitialized;
        return false;
    }
    std::lock_guard lock(captureMutex_);
    capture_ = std::move(capture);
    return true;
}

// One whole attempt: stop, close everything, get a new device, reopen the tracks that had a
// session, start the capture on target_. It begins by tearing down whatever is there, so it can be
// repeated after an attempt that stopped half way.
bool Pipeline::rebuildDevice(std::string& error) {
    // No capture thread runs from here on: this thread has its state.
    if (capture_) capture_->stop();
    CaptureThreadState& own = captureThread_;
    for (size_t i = 0; i < kTrackCount; ++i) {
        // Adds to what is remembered. After a failed attempt the sessions are closed, and looking
        // at `open` alone would make the next attempt forget which tracks to bring back.
        reopen_[i] = reopen_[i] || own.tracks[i].open;
        closeSession(i, "device perdido");
        own.tracks[i].scaler->reset();
        own.tracks[i].scaled = nullptr;
    }
    if (!replaceDevice(error)) return false;
    for (size_t i = 0; i < kTrackCount; ++i) {
        TrackSession& s = own.tracks[i];
        // Uses the configuration in force, so a track that had been degraded comes back at its
        // reduced size.
        if (!s.scaler->configure(device_, s.config.width, s.config.height)) {
            resetScalers();
            error = kScalerFailed;
            return false;
        }
        // These waits came from failures on the lost device and say nothing about the new one.
        tracks_[i].retryAfter = 0;
        s.spareRetryAfter = 0;
    }
    const int64_t now = clock_.ticksNow();
    for (size_t i = 0; i < kTrackCount; ++i) {
        if (!reopen_[i]) continue;
        if (!openSession(i, now)) {
            // All or nothing: if the second track fails, the first is closed again too. reopen_
            // still names both for the next attempt.
            for (size_t k = 0; k < kTrackCount; ++k) closeSession(k, "device perdido");
            resetScalers();
            error = std::string(kEncoderFailed) + tracks_[i].encoder().lastError();
            return false;
        }
        // Viewers wait for a picture they can start from.
        tracks_[i].encoder().requestKeyframeNow();
        tracks_[i].requests.pictureNow = true;
    }
    // Cleared before the start, since onFrame drops each picture while it is set.
    deviceLost_ = false;
    captureStarted_ = capture_->start(target_, frameCallback());
    if (!captureStarted_) {
        deviceLost_ = true; // nothing runs; the next attempt starts over
        for (size_t k = 0; k < kTrackCount; ++k) closeSession(k, "falha na captura");
        error = kCaptureFailed;
        return false;
    }
    // Forgotten only now that the whole attempt has succeeded.
    reopen_ = {};
    capture_->wake();
    return true;
}

// Opens the active encoder at the rate asked for times the pacing factor and starts fresh
// schedules. On failure the track stays closed with a retry time; callers on the frame path then
// ask checkDevice whether the device is the cause.
bool Pipeline::openSession(size_t index, int64_t now) {
    Track& t = tracks_[index];
    TrackSession& s = captureThread_.tracks[index];
    EncoderConfig settings = s.config;
    // Taken from the requests and not from s.config, because setTrackBitrate changes only the
    // former.
    const uint32_t kbps = t.requests.sessionKbps.load();
    const uint32_t factor = t.requests.rateFactorMilli.load();
    settings.bitrateKbps = uint32_t(uint64_t(kbps) * factor / 1000);
    const int64_t begin = clock_.ticksNow();
    bool ok = t.encoder().open(device_, settings);
    // GPUs run only so many sessions at once: a spare gives its place up.
    if (!ok && closeSpares("vaga para outra sessão", now)) ok = t.encoder().open(device_, settings);
    if (!ok) {
        t.retryAfter = now + kRetrySeconds * frequency_;
        logFormat("Trilha {}: a sessão do codificador não abriu; nova tentativa em {} s se alguém "
                  "ainda quiser",
                  t.name, kRetrySeconds);
        return false;
    }
    const int64_t opened = clock_.ticksNow();
    // Another thread may have posted a new rate while open ran with the old one; posting it again
    // makes sure it is not lost.
    const uint32_t latest = t.requests.sessionKbps.load();
    if (latest != kbps) t.encoder().setBitrate(uint32_t(uint64_t(latest) * factor / 1000));
    s.open = true;
    t.retryAfter = 0;
    s.idleSince = 0;
    // A reduced pace survives a reopen: at 60 fps paced to 30 it stays 30, matching the rate
    // factor that is kept as well. Zero, or a pace above the session's rate, falls back to that
    // rate.
    if (s.pacedFps == 0 || s.pacedFps > s.config.fps) s.pacedFps = s.config.fps;
    s.pacer.emplace(frequency_, s.pacedFps);
    s.repeats.emplace(frequency_, s.pacedFps);
    captureThread_.run.tracks[index].sessions += 1;
    logFormat("Trilha {}: sessão aberta em {:.1f} ms", t.name, ms(opened - begin));
    return true;
}

// Takes the spare down first, since a spare is kept only beside an open session. Calling it on a
// closed track does nothing, so the failure paths close both tracks without asking.
void Pipeline::closeSession(size_t index, const char* reason) {
    TrackSession& s = captureThread_.tracks[index];
    closeSpare(index, reason);
    if (!s.open) return;
    tracks_[index].encoder().close();
    s.open = false;
    s.idleSince = 0;
    logFormat("Trilha {}: sessão fechada ({})", tracks_[index].name, reason);
}

// Opens the second encoder with the other H.264 profile, so that a later profile change is a swap.
// Only an open H.264 session gets one. A failure does not harm the track: it is logged and tried
// again after the wait.
void Pipeline::openSpare(size_t index, int64_t now) {
    Track& t = tracks_[index];
    TrackSession& s = captureThread_.tracks[index];
    if (!s.open || s.spareOpen || s.config.codec != Codec::H264 || now < s.spareRetryAfter) return;
    EncoderConfig settings = s.config;
    settings.h264Profile = otherProfile(s.config.h264Profile);
    const uint32_t kbps = t.requests.sessionKbps.load();
    settings.bitrateKbps = uint32_t(uint64_t(kbps) * t.requests.rateFactorMilli.load() / 1000);
    IEncoder& spare = t.spareEncoder();
    const int64_t begin = clock_.ticksNow();
    if (!spare.open(device_, settings)) {
        s.spareRetryAfter = now + kRetrySeconds * frequency_;
        logFormat("Trilha {}: a sessão de reserva ({}) não abriu; nova tentativa em {} s", t.name,
                  profileName(settings.h264Profile), kRetrySeconds);
        return;
    }
    const int64_t opened = clock_.ticksNow();
    const uint32_t latest = t.requests.sessionKbps.load();
    if (latest != kbps) spare.setBitrate(uint32_t(uint64_t(latest) * t.requests.rateFactorMilli.load() / 1000));
    s.spareOpen = true;
    s.spareProfile = settings.h264Profile;
    s.spareRetryAfter = 0;
    logFormat("Trilha {}: sessão de reserva ({}) aberta em {:.1f} ms", t.name,
              profileName(settings.h264Profile), ms(opened - begin));
}

// Tells openSession whether a place was freed, as a second try makes sense only then. The retry
// time keeps keepSpares from taking that place straight back.
bool Pipeline::closeSpares(const char* reason, int64_t now) {
    bool closed = false;
    for (size_t i = 0; i < kTrackCount; ++i) {
        TrackSession& s = captureThread_.tracks[i];
        if (!s.spareOpen) continue;
        closeSpare(i, reason);
        s.spareRetryAfter = now + kRetrySeconds * frequency_;
        closed = true;
    }
    return closed;
}

void Pipeline::closeSpare(size_t index, const char* reason) {
    TrackSession& s = captureThread_.tracks[index];
    if (!s.spareOpen) return;
    tracks_[index].spareEncoder().close();
    s.spareOpen = false;
    logFormat("Trilha {}: sessão de reserva fechada ({})", tracks_[index].name, reason);
}

// Swaps the roles of the two open sessions. With High in force and a Constrained Baseline spare,
// asking for Constrained Baseline turns `active` from 0 to 1 and leaves High as the spare. False
// changes nothing, and the caller then reopens the session.
bool Pipeline::takeSpare(size_t index, H264Profile profile) {
    Track& t = tracks_[index];
    TrackSession& s = captureThread_.tracks[index];
    if (!s.open || !s.spareOpen || s.spareProfile != profile) return false;
    // The session in force stays open as the spare, ready for the way back.
    const H264Profile previous = s.config.h264Profile;
    // Has to come before the key frame request below, so that encoder() is already the one taking
    // over.
    t.active = 1 - t.active.load();
    s.spareProfile = previous;
    s.config.h264Profile = profile;
    // A spare that ran before continues its old stream: the new one starts with a key frame.
    t.encoder().requestKeyframeNow();
    s.pacer.emplace(frequency_, s.pacedFps);
    s.repeats.emplace(frequency_, s.pacedFps);
    logFormat("Trilha {}: a sessão de reserva assume (perfil novo)", t.name);
    return true;
}

// Runs only while no track is wanted, because opening a session holds up the capture thread and
// would delay a viewer's pictures.
void Pipeline::keepSpares(int64_t arrival) {
    const CaptureThreadState& own = captureThread_;
    for (bool wanted : own.wanted)
        if (wanted) return;
    for (size_t i = 0; i < kTrackCount; ++i) openSpare(i, arrival);
}

// Brings the posted format, codec and profile into force together, so several changes cost one
// reopen. There are three ways out: nothing changed, the spare takes over, or the session closes
// and reopens.
void Pipeline::applyTrackChanges(size_t index, int64_t arrival) {
    Track& t = tracks_[index];
    TrackSession& s = captureThread_.tracks[index];
    uint32_t width = s.config.width, height = s.config.height, fps = s.config.fps,
             kbps = s.config.bitrateKbps;
    bool formatChanged = false;
    if (const std::optional<EncoderConfig> pending = t.requests.format.take()) {
        width = pending->width;
        height = pending->height;
        fps = pending->fps;
        kbps = pending->bitrateKbps;
        // Compared with what runs, not with `base`: after a step down from 1920x1080 to 1280x720,
        // posting 1920x1080 again is a change and lifts the reduction.
        formatChanged = width != s.config.width || height != s.config.height ||
                        fps != s.config.fps || kbps != s.config.bitrateKbps;
    }
    const Codec codec = t.requests.codec.load();
    const H264Profile profile = t.requests.profile.load();
    // The profile matters only to an H.264 session; an AV1 one just remembers it.
    const bool profileChanged = codec == Codec::H264 && profile != s.config.h264Profile;
    if (!formatChanged && codec == s.config.codec && !profileChanged) {
        s.config.h264Profile = profile;
        return;
    }

    // The spare differs from the session only in its profile, so it can serve no other kind of
    // change.
    if (!formatChanged && codec == s.config.codec && takeSpare(index, profile)) {
        logTrackFormat(t.name, s.config, t.requests.sessionKbps.load());
        return;
    }
    // Worked out before closeSession clears `open`. A track nobody wants just takes the new
    // settings, and updateSessionLifetime opens it with them later.
    const bool reopen = s.open && captureThread_.wanted[index];
    closeSession(index, formatChanged              ? "tamanho novo"
                        : codec != s.config.codec ? "codec novo"
                                                  : "perfil novo");
    // A failed configure leaves the scaler empty, so the old size is configured again. Only the
    // size goes back; the new frame rate and bitrate still apply.
    if (formatChanged && !s.scaler->configure(device_, width, height)) {
        logFormat("Trilha {}: falha ao criar a escala {}x{}; continua em {}x{}", t.name, width,
                  height, s.config.width, s.config.height);
        width = s.config.width;
        height = s.config.height;
        s.scaler->configure(device_, width, height);
    }
    logTrackFormat(t.name, EncoderConfig{codec, width, height, fps, kbps, profile},
                   formatChanged ? kbps : t.requests.sessionKbps.load());
    s.config.codec = codec;
    s.config.h264Profile = profile;
    s.config.width = width;
    s.config.height = height;
    s.config.fps = fps;
    s.config.bitrateKbps = kbps;
    // A change of codec or profile alone keeps the asked rate, `base` and the degradation state.
    if (formatChanged) {
        t.requests.sessionKbps = kbps;
        // A format asked for anew: nothing given up yet.
        s.base = s.config;
        s.degradation.reset(fps, index == size_t(TrackId::High));
        s.pacedFps = fps;
        t.requests.rateFactorMilli = 1000;
    }
    if (reopen && !openSession(index, arrival)) checkDevice();
}

// Sends fewer pictures through the same session. The encoder goes on sharing its bitrate out at
// the frame rate it was opened with, so the rate is raised by the same ratio: 60 fps paced to 30
// gives factor 2000, and 4000 kbps is posted as 8000, which at half the pictures is about 4000
// again. `fps` must not be 0, as it divides.
void Pipeline::pace(size_t index, uint32_t fps) {
    Track& t = tracks_[index];
    TrackSession& s = captureThread_.tracks[index];
    s.pacedFps = std::min(fps, s.config.fps);
    s.pacer.emplace(frequency_, s.pacedFps);
    s.repeats.emplace(frequency_, s.pacedFps);
    const uint32_t factor = s.config.fps * 1000 / s.pacedFps;
    t.requests.rateFactorMilli = factor;
    const uint32_t given = uint32_t(uint64_t(t.requests.sessionKbps.load()) * factor / 1000);
    for (auto& e : t.encoders)
        if (e) e->setBitrate(given);
}

// Called by publishStats once per period. It lets the degradation state judge the frames reported
// by encodeScaledTracks and carries out the step it returns, either by pacing the session in force
// or by opening a new one.
void Pipeline::degrade(size_t index, int64_t arrival) {
    Track& t = tracks_[index];
    TrackSession& s = captureThread_.tracks[index];
    if (!s.open || !captureThread_.wanted[index]) return;
    const uint32_t asked = t.requests.sessionKbps.load();
    const std::optional<DegradationStep> step = s.degradation.onSecond(asked);
    if (!step) return;
    const DegradedFormat f = degradedFormat(s.base.width, s.base.height, *step);
    const std::optional<double> changed = s.degradation.lastChanged();
    logFormat("Trilha {}: {}x{} a {} fps ({}, QP {:.0f}, {} kbps{})", t.name, f.width, f.height, f.fps,
              s.degradation.kind() == ContentKind::Detail ? "detalhe" : "movimento", s.degradation.lastQp(), asked,
              changed ? fmt::format(", {:.0f} % da imagem mudou", *changed * 100) : std::string());
    // Fewer frames than the session's rate: the same session, paced.
    if (f.width == s.config.width && f.height == s.config.height && f.fps <= s.config.fps) {
        pace(index, f.fps);
        return;
    }
    // Another size, or more frames than the session was opened for: a new session at the
    // rung's size and frame rate.
    closeSession(index, "tamanho novo");
    if (s.scaler->configure(device_, f.width, f.height)) {
        s.config.width = f.width;
        s.config.height = f.height;
    } else {
        logFormat("Trilha {}: falha ao criar a escala {}x{}; continua em {}x{}", t.name, f.width, f.height,
                  s.config.width, s.config.height);
        s.scaler->configure(device_, s.config.width, s.config.height);
    }
    // Applies even if the scaler stayed at the old size. The session now opens at the reduced
    // frame rate itself, so the factor returns to 1000, and it must do so before openSession reads
    // it.
    s.config.fps = f.fps;
    s.pacedFps = f.fps;
    t.requests.rateFactorMilli = 1000;
    if (!openSession(index, arrival)) checkDevice();
}

// Opens a wanted track once its retry time has passed and closes one left unwanted for longer than
// the idle time. idleSince is 0 while the track is wanted; the first picture without a viewer
// starts the count.
void Pipeline::updateSessionLifetime(size_t index, int64_t arrival) {
    TrackSession& s = captureThread_.tracks[index];
    if (captureThread_.wanted[index]) {
        s.idleSince = 0;
        if (!s.open && tracks_[index].retryAfter.load() <= arrival && !openSession(index, arrival)) checkDevice();
    } else if (s.open) {
        if (s.idleSince == 0)
            s.idleSince = arrival;
        else if (arrival - s.idleSince > kIdleCloseSeconds * frequency_)
            closeSession(index, "ninguém na trilha");
    }
}

// Handles one picture on the capture thread and returns the next deadline, 0 for none. `timestamp`
// belongs to the picture and drives the schedules; `arrival` is the clock now and drives retries
// and timing.
int64_t Pipeline::onFrame(CapturedImage& image, uint32_t width, uint32_t height,
                          int64_t timestamp, bool repeated) {
    // Nothing works on a lost device; the rebuild starts a new capture.
    if (deviceLost_.load()) return 0;
    CaptureThreadState& own = captureThread_;
    const int64_t arrival = clock_.ticksNow();
    if (own.period.start == 0) own.period.start = timestamp;
    own.period.arrived(repeated);
    own.run.arrived(repeated);

    for (size_t i = 0; i < kTrackCount; ++i) {
        // Read once per picture, so the later steps agree even if setTrackWanted runs in between.
        // Changes are applied before the lifetime step, so a session opened there already has the
        // new settings.
        own.wanted[i] = tracks_[i].requests.wanted.load();
        applyTrackChanges(i, arrival);
        updateSessionLifetime(i, arrival);
    }
    keepSpares(arrival);

    // Repeats are left out, so lastSource remains the time of the last real picture.
    if (!repeated)
        for (TrackSession& s : own.tracks)
            if (s.open) s.repeats->lastSource = timestamp;

    // Placed after the steps above, so that sessions still follow requests during a pause; only
    // scaling and encoding stop.
    if (paused_.load()) {
        publishStats(timestamp);
        return 0;
    }
    if (!scaleDueTracks(image, width, height, timestamp, repeated)) {
        publishStats(timestamp);
        return nextDeadline();
    }

    // One wait after all tracks are scaled, so tScaled marks the end of the scaling for both.
    if (fence_) fence_->waitForGpu(kFenceWaitMs);
    const int64_t tScaled = clock_.ticksNow();
    encodeScaledTracks(timestamp, tScaled, arrival);
    // Comes after the encodes because it may call degrade, which can reconfigure a scaler and
    // release its pictures. nextDeadline comes later still, as degrade may also replace the
    // schedules it reads.
    publishStats(timestamp);
    return nextDeadline();
}

// Leaves in each track's `scaled` the picture to encode, or null, and returns whether there is one
// at all. False also covers pictures that were not due, and lets onFrame skip the fence wait.
bool Pipeline::scaleDueTracks(CapturedImage& image, uint32_t width, uint32_t height, int64_t timestamp,
                              bool repeated) {
    CaptureThreadState& own = captureThread_;
    bool anyScaled = false;
    for (size_t i = 0; i < kTrackCount; ++i) {
        TrackSession& s = own.tracks[i];
        // Cleared before the checks, so that encodeScaledTracks cannot encode the previous picture
        // again.
        s.scaled = nullptr;
        if (!s.open || !own.wanted[i]) continue;
        // A viewer waiting for its first picture does not wait for the repeat or the
        // pacing schedule; the pictures after it make up for it.
        if (tracks_[i].requests.pictureNow.exchange(false)) {
            s.pacer->force(timestamp);
        } else {
            // Asked before the pacer, so a repeat that is not due does not reach it.
            if (repeated && !s.repeats->repeatDue(timestamp)) continue;
            if (!s.pacer->take(timestamp)) continue;
        }
        s.scaled = s.scaler->process(image, width, height);
        if (s.scaled) {
            anyScaled = true;
        } else {
            ++own.run.failures;
            checkDevice();
        }
    }
    return anyScaled;
}

// Encodes and sends track by track, and feeds the period and run counters and the degradation
// state. A failed encode is counted and skipped, and the other track still gets its turn.
void Pipeline::encodeScaledTracks(int64_t timestamp, int64_t scaledAt, int64_t arrival) {
    CaptureThreadState& own = captureThread_;
    bool anyEncoded = false;
    // Each track's encode time runs from the end of the previous encode or send of this frame.
    int64_t previous = scaledAt;
    double sendMs = 0;
    int64_t lastEncoded = scaledAt;
    for (size_t i = 0; i < kTrackCount; ++i) {
        TrackSession& s = own.tracks[i];
        if (!s.scaled) continue;
        if (!tracks_[i].encoder().encode(*s.scaled, timestamp, s.output)) {
            ++own.run.failures;
            checkDevice();
            continue;
        }
        const int64_t now = clock_.ticksNow();
        const double encodeMs = ms(now - previous);
        lastEncoded = now;
        RepeatSchedule& r = *s.repeats;
        r.lastEncoded = timestamp;
        r.hasEncoded = true;
        if (s.output.keyframe) r.lastKeyframe = timestamp;
        own.period.tracks[i].encoded(s.output, encodeMs);
        own.run.tracks[i].encoded(s.output, encodeMs);
        // The bytes one frame may take at the asked rate and the actual pace: 4000 kbps gives
        // about 8333 bytes at 60 fps and 16667 at 30. The rate raised by pace would be wrong here,
        // as the pace is already in the divisor.
        const double budgetBytes = tracks_[i].requests.sessionKbps.load() * 1000.0 / 8.0 / std::max(1u, s.pacedFps);
        s.degradation.onFrame(s.output.size, s.output.qp, s.output.keyframe, budgetBytes,
                              s.config.width * s.config.height, s.scaler->changedShare());
        anyEncoded = true;
        // Out at once: a viewer waiting for this track's key frame does not wait for
        // the other track's encode.
        EncodedFrames out;
        // Points into the track's own output, which its next encode reuses, so the sink must copy
        // what it wants to keep.
        out.frames[i] = &s.output;
        if (own.sink) own.sink(out);
        previous = clock_.ticksNow();
        sendMs += ms(previous - now);
    }
    // With no encode there is nothing to time, and an entry would distort the averages.
    if (!anyEncoded) return;
    const double scaleMs = ms(scaledAt - arrival);
    // Until the last picture existed, less the sending done on the way.
    const double bitstreamMs = ms(lastEncoded - arrival) - (sendMs - ms(previous - lastEncoded));
    own.period.sent(scaleMs, bitstreamMs, sendMs);
    own.run.sent(scaleMs, bitstreamMs, sendMs);
}

// The earliest time at which onFrame has work even without a new picture: a repeat for a wanted
// open track, the retry of one that failed to open, or the idle close of an unwanted one. Without
// it a still source would hold all three up. 0 means no wish, so wishes of 0 and 300 give 300.
int64_t Pipeline::nextDeadline() const {
    const CaptureThreadState& own = captureThread_;
    int64_t best = 0;
    for (size_t i = 0; i < kTrackCount; ++i) {
        const TrackSession& s = own.tracks[i];
        int64_t wish = 0;
        if (own.wanted[i])
            wish = s.open ? s.repeats->wish() : tracks_[i].retryAfter.load();
        else if (s.open && s.idleSince != 0)
            wish = s.idleSince + kIdleCloseSeconds * frequency_;
        if (wish > 0 && (best == 0 || wish < best)) best = wish;
    }
    return best;
}

// Returns at once until the period has lasted a second of picture time, then publishes it and
// begins the next.
void Pipeline::publishStats(int64_t timestamp) {
    PeriodCounters& p = captureThread_.period;
    if (timestamp - p.start < frequency_) return;
    // The real length, which is a little over a second: 63 frames in 1.05 s are 60 fps.
    const double seconds = double(timestamp - p.start) / double(frequency_);
    PipelineStats s;
    auto average = [](double sum, uint64_t count) { return count ? sum / double(count) : 0.0; };
    s.sourceFps = p.sourceFrames / seconds;
    s.repeatedFps = p.repeatedFrames / seconds;
    s.avgScaleMs = average(p.scaleSumMs, p.encodedFrames);
    s.avgArrivalToBitstreamMs = average(p.bitstreamSumMs, p.encodedFrames);
    s.avgSendMs = average(p.sendSumMs, p.encodedFrames);
    for (size_t i = 0; i < kTrackCount; ++i) {
        const TrackSession& session = captureThread_.tracks[i];
        const PeriodTrack& tp = p.tracks[i];
        TrackStats& ts = s.tracks[i];
        ts.sessionOpen = session.open ? 1 : 0;
        ts.width = session.config.width;
        ts.height = session.config.height;
        ts.codec = session.config.codec;
        ts.encodedFps = tp.frames / seconds;
        ts.avgEncodeMs = average(tp.encodeSumMs, tp.frames);
        ts.maxEncodeMs = tp.encodeMaxMs;
        // 500,000 bytes in one second are 4000 kbps.
        ts.kbps = double(tp.bytes) * 8.0 / 1000.0 / seconds;
        // Averaged over the frames counted in qpFrames, which may be fewer than those encoded; 0
        // when there are none.
        ts.avgQp = tp.qpFrames ? double(tp.qpSum) / double(tp.qpFrames) : 0.0;
        ts.idrFrames = tp.idrFrames;
        ts.pacedFps = session.pacedFps;
    }
    published_.update([&](PipelineStats& published) {
        // Read from the stats being replaced, so the number goes up by one per period and a reader
        // can tell new figures from ones already seen.
        s.sequence = published.sequence + 1;
        published = s;
    });
    p = {};
    p.start = timestamp;
    // No pictures are encoded during a pause, so there is nothing to judge. degrade gets the
    // clock's time because retry times are set from it.
    if (!paused_.load())
        for (size_t i = 0; i < kTrackCount; ++i) degrade(i, clock_.ticksNow());
}

} // namespace tz
