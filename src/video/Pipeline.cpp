#include "video/Pipeline.h"

#include "base/Log.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace tz {

namespace {

constexpr std::string_view kProductName = "Tavik Zeraro";
constexpr int64_t kIdleCloseSeconds = 10;
constexpr int64_t kRetrySeconds = 30;
constexpr uint32_t kFenceWaitMs = 100;
constexpr const char* kTrackNames[kTrackCount] = {"Alta", "Baixa"};

constexpr std::string_view kNoCaptureApi =
    "Este Windows não tem a API de captura de tela necessária. É preciso o Windows 10 versão "
    "1903 ou mais novo.";
constexpr std::string_view kNotInitialized = "Pipeline não inicializado.";
constexpr std::string_view kScalerFailed = "Falha ao criar o conversor de vídeo da GPU.";
constexpr std::string_view kEncoderFailed = "Não foi possível iniciar o codificador de vídeo: ";
constexpr std::string_view kCaptureFailed = "Não foi possível capturar essa janela.";
constexpr std::string_view kNoEncoder = "codificador de vídeo indisponível";

std::optional<GpuVendor> vendorOfPciId(uint32_t id) {
    for (GpuVendor v : {GpuVendor::Nvidia, GpuVendor::Amd, GpuVendor::Intel})
        if (pciVendorId(v) == id) return v;
    return std::nullopt;
}

} // namespace

Pipeline::Pipeline(std::unique_ptr<IVideoPlatform> platform, IClock& clock)
    : platform_(std::move(platform)), clock_(clock), frequency_(clock.ticksPerSecond()) {}

Pipeline::~Pipeline() {
    stopCapture();
    releaseAll();
}

void Pipeline::releaseAll() {
    capture_.reset();
    fence_.reset();
    for (Track& t : tracks_) {
        t.encoder.reset();
        t.scaler.reset();
    }
    if (haveDevice_) platform_->releaseDevice(device_);
    haveDevice_ = false;
    device_ = {};
    adapterName_.clear();
    vendor_.reset();
    supportsAv1_ = false;
}

double Pipeline::ms(int64_t ticks) const { return double(ticks) * 1000.0 / double(frequency_); }

bool Pipeline::initialize(std::optional<GpuVendor> preferred, std::string& error) {
    error.clear();
    if (capture_) return true;
    if (!platform_) {
        error = kNotInitialized;
        return false;
    }
    if (!platform_->captureSupported()) {
        error = kNoCaptureApi;
        return false;
    }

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
    if (preferred)
        std::erase_if(candidates, [&](const Candidate& c) { return c.vendor != *preferred; });

    // Creates the device on one adapter and probes its encoder; keeps both on success.
    auto tryAdapter = [&](const VideoAdapter& adapter, std::optional<GpuVendor> vendor) {
        VideoDevice device{};
        if (!platform_->createDevice(adapter, device)) {
            logFormat("{}: não foi possível criar o device D3D11", adapter.description);
            return false;
        }
        std::unique_ptr<IEncoder> probe = platform_->createEncoder(device, vendor);
        if (probe && probe->probe(device)) {
            device_ = device;
            haveDevice_ = true;
            adapterName_ = adapter.description;
            vendor_ = vendor;
            supportsAv1_ = probe->supportsAv1();
            return true;
        }
        if (error.empty())
            error = fmt::format("{}: {}", adapter.description,
                                probe ? probe->lastError() : std::string(kNoEncoder));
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
            const std::string before = error;
            error.clear();
            if (!tryAdapter(fallback, std::nullopt) && !before.empty()) error = before;
        }
    }
    if (!haveDevice_) return false;

    error.clear();
    if (vendor_)
        logFormat("GPU de captura/encode: {} ({})", adapterName_, vendorName(*vendor_));
    else
        logFormat("GPU de captura/encode: nenhuma; codificador {}", adapterName_);

    for (size_t i = 0; i < kTrackCount; ++i) {
        tracks_[i].encoder = platform_->createEncoder(device_, vendor_);
        tracks_[i].scaler = platform_->createScaler();
        if (!tracks_[i].encoder || !tracks_[i].scaler) {
            error = fmt::format("{}: {}", adapterName_, kNoEncoder);
            releaseAll();
            return false;
        }
    }

    fence_ = platform_->createFence(device_);
    if (!fence_) logLine("ID3D11Fence indisponível; o tempo de escala ficará somado ao de encode");

    capture_ = platform_->createCapture(device_, clock_);
    if (!capture_) {
        error = kNotInitialized;
        releaseAll();
        return false;
    }
    for (size_t i = 0; i < kTrackCount; ++i) tracks_[i].name = kTrackNames[i];
    return true;
}

void Pipeline::resetScalers() {
    for (Track& t : tracks_)
        if (t.scaler) t.scaler->reset();
}

void Pipeline::wakeCapture() {
    if (capture_) capture_->wake();
}

bool Pipeline::startCapture(const CaptureTarget& target, const EncoderConfig& highConfig,
                            FrameSink sink, std::string& error) {
    error.clear();
    stopCapture();
    if (!capture_) {
        error = kNotInitialized;
        return false;
    }
    track(TrackId::High).config = highConfig;
    track(TrackId::Low).config = kLowTiers[0];

    for (Track& t : tracks_) {
        t.formatChanged = false;
        t.requestedCodec = t.config.codec;
        t.requestedProfile = t.config.h264Profile;
        if (!t.scaler->configure(device_, t.config.width, t.config.height)) {
            resetScalers();
            error = kScalerFailed;
            return false;
        }
        t.sessionKbps = t.config.bitrateKbps;
        t.wanted = false;
        t.retryAfter = 0;
        t.sessionOpen = false;
        t.idleSince = 0;
        t.scaled = nullptr;
    }
    wantedNow_ = {};
    paused_ = false;
    period_ = {};
    run_ = {};
    {
        std::lock_guard lock(statsMutex_);
        snapshot_ = {};
    }

    Track& high = track(TrackId::High);
    if (!openSession(high, size_t(TrackId::High), clock_.ticksNow())) {
        resetScalers();
        error = std::string(kEncoderFailed) + high.encoder->lastError();
        return false;
    }

    sink_ = std::move(sink);
    captureStarted_ = capture_->start(target, [this](CapturedImage& image, uint32_t w, uint32_t h,
                                                     int64_t timestamp, bool repeated) {
        return onFrame(image, w, h, timestamp, repeated);
    });
    if (captureStarted_) {
        capturing_ = true;
        return true;
    }
    for (Track& t : tracks_) closeSession(t, "falha na captura");
    resetScalers();
    sink_ = nullptr;
    error = kCaptureFailed;
    return false;
}

bool Pipeline::switchCapture(const CaptureTarget& target, std::string& error) {
    error.clear();
    if (!capturing_) {
        error = kCaptureFailed;
        return false;
    }
    capture_->stop();
    captureStarted_ = false;
    period_ = {};
    captureStarted_ = capture_->start(target, [this](CapturedImage& image, uint32_t w, uint32_t h,
                                                     int64_t timestamp, bool repeated) {
        return onFrame(image, w, h, timestamp, repeated);
    });
    if (!captureStarted_) {
        error = kCaptureFailed;
        return false;
    }
    for (Track& t : tracks_) t.encoder->requestKeyframe();
    capture_->wake();
    return true;
}

void Pipeline::stopCapture() {
    if (!capturing_) return;
    capture_->stop();
    capturing_ = false;
    captureStarted_ = false;
    for (Track& t : tracks_) {
        closeSession(t, "fim da transmissão");
        t.scaler->reset();
        t.scaled = nullptr;
        t.wanted = false;
        t.retryAfter = 0;
    }
    sink_ = nullptr;
    logRunSummary();
}

void Pipeline::logRunSummary() {
    const double encoded = double(run_.encodedFrames);
    auto average = [&](double sum) { return run_.encodedFrames ? sum / encoded : 0.0; };
    logFormat("Resumo: {} frames da fonte, {} repetidos com a fonte parada, {} com encode ({} "
              "falhas); escala média {:.3f} ms; chegada->bitstream média {:.2f} ms; envio médio "
              "{:.3f} ms",
              run_.sourceFrames, run_.repeatedFrames, run_.encodedFrames, run_.failures,
              average(run_.scaleSumMs), average(run_.bitstreamSumMs), average(run_.sendSumMs));
    for (size_t i = 0; i < kTrackCount; ++i) {
        const TrackRun& r = run_.tracks[i];
        logFormat("Resumo da trilha {}: {} sessão(ões), {} frames ({} IDR), {:.2f} MB, encode "
                  "médio {:.2f} ms (máx {:.2f})",
                  tracks_[i].name, r.sessions, r.frames, r.idrFrames, double(r.bytes) / 1048576.0,
                  r.frames ? r.encodeSumMs / double(r.frames) : 0.0, r.encodeMaxMs);
    }
}

void Pipeline::setTrackWanted(uint32_t mask) {
    bool changed = false;
    for (size_t i = 0; i < kTrackCount; ++i) {
        const bool want = (mask >> i) & 1u;
        if (tracks_[i].wanted.exchange(want) != want) changed = true;
    }
    if (changed) wakeCapture();
}

void Pipeline::setTrackCodec(TrackId id, Codec codec) {
    track(id).requestedCodec = codec;
    wakeCapture();
}

void Pipeline::setTrackProfile(TrackId id, H264Profile profile) {
    track(id).requestedProfile = profile;
    wakeCapture();
}

void Pipeline::setTrackFormat(TrackId id, const EncoderConfig& config) {
    // A zero size, rate or bitrate cannot be encoded; keep the format in force.
    if (config.width == 0 || config.height == 0 || config.fps == 0 || config.bitrateKbps == 0)
        return;
    Track& t = track(id);
    {
        std::lock_guard lock(t.pendingMutex);
        t.pending = config;
    }
    t.formatChanged = true;
    wakeCapture();
}

void Pipeline::setTrackBitrate(TrackId id, uint32_t kbps) {
    // 0 would make the next session open without a bitrate.
    if (kbps == 0) return;
    Track& t = track(id);
    t.sessionKbps = kbps;
    if (t.encoder) t.encoder->setBitrate(kbps);
}

void Pipeline::requestKeyframeNow(TrackId id) {
    Track& t = track(id);
    if (t.encoder) t.encoder->requestKeyframeNow();
    wakeCapture();
}

void Pipeline::requestKeyframe(TrackId id) {
    Track& t = track(id);
    if (t.encoder) t.encoder->requestKeyframe();
    wakeCapture();
}

void Pipeline::setPaused(bool paused) {
    paused_ = paused;
    if (!paused) wakeCapture();
}

PipelineStats Pipeline::stats() const {
    std::lock_guard lock(statsMutex_);
    return snapshot_;
}

int64_t Pipeline::trackRetryAfter(TrackId id) const {
    return tracks_[size_t(id)].retryAfter.load();
}

bool Pipeline::openSession(Track& t, size_t index, int64_t now) {
    EncoderConfig settings = t.config;
    const uint32_t kbps = t.sessionKbps.load();
    settings.bitrateKbps = kbps;
    const int64_t begin = clock_.ticksNow();
    if (!t.encoder->open(device_, settings)) {
        t.retryAfter = now + kRetrySeconds * frequency_;
        logFormat("Trilha {}: a sessão do codificador não abriu; nova tentativa em {} s se alguém "
                  "ainda quiser",
                  t.name, kRetrySeconds);
        return false;
    }
    const int64_t opened = clock_.ticksNow();
    const uint32_t latest = t.sessionKbps.load();
    if (latest != kbps) t.encoder->setBitrate(latest);
    t.sessionOpen = true;
    t.retryAfter = 0;
    t.idleSince = 0;
    t.pacer.emplace(frequency_, t.config.fps);
    t.repeats.emplace(frequency_, t.config.fps);
    run_.tracks[index].sessions += 1;
    logFormat("Trilha {}: sessão aberta em {:.1f} ms", t.name, ms(opened - begin));
    return true;
}

void Pipeline::closeSession(Track& t, const char* reason) {
    if (!t.sessionOpen) return;
    t.encoder->close();
    t.sessionOpen = false;
    t.idleSince = 0;
    logFormat("Trilha {}: sessão fechada ({})", t.name, reason);
}

void Pipeline::applyTrackChanges(Track& t, size_t index, int64_t arrival, bool wanted) {
    uint32_t width = t.config.width, height = t.config.height, fps = t.config.fps,
             kbps = t.config.bitrateKbps;
    bool formatChanged = false;
    if (t.formatChanged.exchange(false)) {
        EncoderConfig pending;
        {
            std::lock_guard lock(t.pendingMutex);
            pending = t.pending;
        }
        width = pending.width;
        height = pending.height;
        fps = pending.fps;
        kbps = pending.bitrateKbps;
        formatChanged = width != t.config.width || height != t.config.height ||
                        fps != t.config.fps || kbps != t.config.bitrateKbps;
    }
    const Codec codec = t.requestedCodec.load();
    const H264Profile profile = t.requestedProfile.load();
    // The profile matters only to an H.264 session; an AV1 one just remembers it.
    const bool profileChanged = codec == Codec::H264 && profile != t.config.h264Profile;
    if (!formatChanged && codec == t.config.codec && !profileChanged) {
        t.config.h264Profile = profile;
        return;
    }

    const bool reopen = t.sessionOpen && wanted;
    closeSession(t, formatChanged              ? "tamanho novo"
                    : codec != t.config.codec ? "codec novo"
                                              : "perfil novo");
    if (formatChanged && !t.scaler->configure(device_, width, height)) {
        logFormat("Trilha {}: falha ao criar a escala {}x{}; continua em {}x{}", t.name, width,
                  height, t.config.width, t.config.height);
        width = t.config.width;
        height = t.config.height;
        t.scaler->configure(device_, width, height);
    }
    logFormat("Trilha {}: {}{} {}x{}@{}, {} kbps", t.name, codecName(codec),
              codec == Codec::H264 && profile == H264Profile::ConstrainedBaseline
                  ? " Constrained Baseline"
                  : "",
              width, height, fps, formatChanged ? kbps : t.sessionKbps.load());
    t.config.codec = codec;
    t.config.h264Profile = profile;
    t.config.width = width;
    t.config.height = height;
    t.config.fps = fps;
    t.config.bitrateKbps = kbps;
    if (formatChanged) t.sessionKbps = kbps;
    if (reopen) openSession(t, index, arrival);
}

int64_t Pipeline::onFrame(CapturedImage& image, uint32_t width, uint32_t height,
                          int64_t timestamp, bool repeated) {
    const int64_t arrival = clock_.ticksNow();
    if (period_.start == 0) period_.start = timestamp;
    if (repeated) {
        ++period_.repeatedFrames;
        ++run_.repeatedFrames;
    } else {
        ++period_.sourceFrames;
        ++run_.sourceFrames;
    }

    for (size_t i = 0; i < kTrackCount; ++i) {
        Track& t = tracks_[i];
        const bool wanted = t.wanted.load();
        wantedNow_[i] = wanted;
        applyTrackChanges(t, i, arrival, wanted);
        if (wanted) {
            t.idleSince = 0;
            if (!t.sessionOpen && t.retryAfter.load() <= arrival) openSession(t, i, arrival);
        } else if (t.sessionOpen) {
            if (t.idleSince == 0)
                t.idleSince = arrival;
            else if (arrival - t.idleSince > kIdleCloseSeconds * frequency_)
                closeSession(t, "ninguém na trilha");
        }
    }

    if (!repeated)
        for (Track& t : tracks_)
            if (t.sessionOpen) t.repeats->lastSource = timestamp;

    if (paused_.load()) {
        publishStats(timestamp);
        return 0;
    }

    bool anyScaled = false;
    for (size_t i = 0; i < kTrackCount; ++i) {
        Track& t = tracks_[i];
        t.scaled = nullptr;
        if (!t.sessionOpen || !wantedNow_[i]) continue;
        if (repeated && !t.repeats->repeatDue(timestamp)) continue;
        if (!t.pacer->take(timestamp)) continue;
        t.scaled = t.scaler->process(image, width, height);
        if (t.scaled)
            anyScaled = true;
        else
            ++run_.failures;
    }
    if (!anyScaled) {
        publishStats(timestamp);
        return nextDeadline();
    }

    if (fence_) fence_->waitForGpu(kFenceWaitMs);
    const int64_t tScaled = clock_.ticksNow();

    EncodedFrames out;
    bool anyEncoded = false;
    int64_t previous = tScaled;
    for (size_t i = 0; i < kTrackCount; ++i) {
        Track& t = tracks_[i];
        if (!t.scaled) continue;
        if (!t.encoder->encode(*t.scaled, timestamp, t.output)) {
            ++run_.failures;
            continue;
        }
        const int64_t now = clock_.ticksNow();
        const double encodeMs = ms(now - previous);
        previous = now;
        RepeatSchedule& r = *t.repeats;
        r.lastEncoded = timestamp;
        r.hasEncoded = true;
        if (t.output.keyframe) r.lastKeyframe = timestamp;

        TrackPeriod& p = period_.tracks[i];
        ++p.frames;
        p.encodeSumMs += encodeMs;
        p.encodeMaxMs = std::max(p.encodeMaxMs, encodeMs);
        p.bytes += t.output.size;
        if (t.output.keyframe) ++p.idrFrames;
        if (t.output.qp != 0) {
            p.qpSum += t.output.qp;
            ++p.qpFrames;
        }
        TrackRun& rr = run_.tracks[i];
        ++rr.frames;
        if (t.output.keyframe) ++rr.idrFrames;
        rr.bytes += t.output.size;
        rr.encodeSumMs += encodeMs;
        rr.encodeMaxMs = std::max(rr.encodeMaxMs, encodeMs);

        out.frames[i] = &t.output;
        anyEncoded = true;
    }
    if (!anyEncoded) {
        publishStats(timestamp);
        return nextDeadline();
    }

    const int64_t tEncoded = clock_.ticksNow();
    if (sink_) sink_(out);
    const int64_t tSent = clock_.ticksNow();
    const double scaleMs = ms(tScaled - arrival);
    const double bitstreamMs = ms(tEncoded - arrival);
    const double sendMs = ms(tSent - tEncoded);
    ++period_.encodedFrames;
    period_.scaleSumMs += scaleMs;
    period_.bitstreamSumMs += bitstreamMs;
    period_.sendSumMs += sendMs;
    ++run_.encodedFrames;
    run_.scaleSumMs += scaleMs;
    run_.bitstreamSumMs += bitstreamMs;
    run_.sendSumMs += sendMs;

    publishStats(timestamp);
    return nextDeadline();
}

int64_t Pipeline::nextDeadline() const {
    int64_t best = 0;
    for (size_t i = 0; i < kTrackCount; ++i) {
        const Track& t = tracks_[i];
        int64_t wish = 0;
        if (wantedNow_[i])
            wish = t.sessionOpen ? t.repeats->wish() : t.retryAfter.load();
        else if (t.sessionOpen && t.idleSince != 0)
            wish = t.idleSince + kIdleCloseSeconds * frequency_;
        if (wish > 0 && (best == 0 || wish < best)) best = wish;
    }
    return best;
}

void Pipeline::publishStats(int64_t timestamp) {
    if (timestamp - period_.start < frequency_) return;
    const double seconds = double(timestamp - period_.start) / double(frequency_);
    PipelineStats s;
    const PeriodCounters& p = period_;
    auto average = [](double sum, uint64_t count) { return count ? sum / double(count) : 0.0; };
    s.sourceFps = p.sourceFrames / seconds;
    s.repeatedFps = p.repeatedFrames / seconds;
    s.avgScaleMs = average(p.scaleSumMs, p.encodedFrames);
    s.avgArrivalToBitstreamMs = average(p.bitstreamSumMs, p.encodedFrames);
    s.avgSendMs = average(p.sendSumMs, p.encodedFrames);
    for (size_t i = 0; i < kTrackCount; ++i) {
        const Track& t = tracks_[i];
        const TrackPeriod& tp = p.tracks[i];
        TrackStats& ts = s.tracks[i];
        ts.sessionOpen = t.sessionOpen ? 1 : 0;
        ts.width = t.config.width;
        ts.height = t.config.height;
        ts.codec = t.config.codec;
        ts.encodedFps = tp.frames / seconds;
        ts.avgEncodeMs = average(tp.encodeSumMs, tp.frames);
        ts.maxEncodeMs = tp.encodeMaxMs;
        ts.kbps = double(tp.bytes) * 8.0 / 1000.0 / seconds;
        ts.avgQp = tp.qpFrames ? double(tp.qpSum) / double(tp.qpFrames) : 0.0;
        ts.idrFrames = tp.idrFrames;
    }
    {
        std::lock_guard lock(statsMutex_);
        s.sequence = snapshot_.sequence + 1;
        snapshot_ = s;
    }
    period_ = {};
    period_.start = timestamp;
}

} // namespace tz
