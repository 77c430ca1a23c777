#include "video/Pipeline.h"

#include "LogCapture.h"
#include "ScriptedVideo.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tz;
using tz::test::LogCapture;
using tz::test::ScriptedCapture;
using tz::test::ScriptedEncoder;
using tz::test::ScriptedPlatform;

namespace {

constexpr int64_t kFreq = 10'000'000;
constexpr int64_t kT0 = 1'000'000'000;
constexpr int64_t ms(double v) { return int64_t(v * kFreq / 1000); }
const EncoderConfig kPadrao = kQualityPresets[1].config;

struct SinkCall {
    std::array<bool, kTrackCount> present{};
    std::array<EncodedFrame, kTrackCount> frames{};
    int64_t at = 0; // the clock during the call
};

class PipelineTest : public ::testing::Test {
protected:
    PipelineTest() : clock(kFreq, kT0) {
        auto p = std::make_unique<ScriptedPlatform>(&clock);
        platform = p.get();
        pipeline = std::make_unique<Pipeline>(std::move(p), clock);
    }

    void initialize() {
        std::string error;
        ASSERT_TRUE(pipeline->initialize(std::nullopt, error)) << error;
    }
    void start(const EncoderConfig& high = kPadrao) {
        initialize();
        std::string error;
        ASSERT_TRUE(pipeline->startCapture(target, high, sinkFn(), error)) << error;
    }
    FrameSink sinkFn() {
        return [this](const EncodedFrames& f) {
            SinkCall c;
            for (size_t i = 0; i < kTrackCount; ++i) {
                c.present[i] = f.frames[i] != nullptr;
                if (f.frames[i]) c.frames[i] = *f.frames[i];
            }
            c.at = clock.ticksNow();
            sunk.push_back(c);
            clock.advanceTicks(sendTicks);
        };
    }
    // A track's two encoders: `n` 0 holds its first session, 1 its first spare.
    ScriptedEncoder& enc(TrackId t, size_t n = 0) {
        return *platform->encoders[platform->encoders.size() - 2 * kTrackCount + 2 * size_t(t) + n];
    }
    // The last picture of `t` the sink received.
    const EncodedFrame* lastSunk(TrackId t) const {
        for (auto it = sunk.rbegin(); it != sunk.rend(); ++it)
            if (it->present[size_t(t)]) return &it->frames[size_t(t)];
        return nullptr;
    }
    ScriptedCapture& capture() { return *platform->capture; }
    // Delivers one frame through the callback the pipeline gave the capture, at `ts`
    // (the clock is moved there first).
    int64_t frameAt(int64_t ts, bool repeated = false, uint32_t w = 1920, uint32_t h = 1080) {
        clock.setTicks(ts);
        EXPECT_TRUE(capture().callback) << "no capture callback installed";
        if (!capture().callback) return -1;
        return capture().callback(image, w, h, ts, repeated);
    }
    int64_t frame(bool repeated = false) { return frameAt(clock.ticksNow(), repeated); }

    ManualClock clock;
    ScriptedPlatform* platform;
    std::unique_ptr<Pipeline> pipeline;
    LogCapture log;
    std::vector<SinkCall> sunk;
    int64_t sendTicks = 0;
    CapturedImage image{nullptr, PixelFormat::Bgra, 1920, 1080};
    CaptureTarget target{CaptureKind::TestPattern, 0, 0, "Padrão de teste", "", 0, "", 1920, 1080, 60};
};

// ---------------------------------------------------------------- initialize

struct AdapterCase {
    const char* name;
    std::vector<VideoAdapter> adapters;
    std::set<std::string> deviceFailures;
    std::map<std::string, std::string> probeFailures;
    std::optional<GpuVendor> preferred;
    std::optional<VideoAdapter> fallback;
    bool ok;
    std::string error;
    std::string chosen;
    std::vector<std::string> tried;
};

TEST(PipelineInitialize, ChoosesTheAdapterAndReportsWhyNot) {
    const VideoAdapter rtx{"NVIDIA GeForce RTX 3060", 0x10DE, false, 1};
    const VideoAdapter intel{"Intel UHD Graphics 770", 0x8086, false, 0};
    const VideoAdapter radeon{"AMD Radeon RX 6600", 0x1002, false, 2};
    const VideoAdapter rtx2{"NVIDIA GeForce GTX 1650", 0x10DE, false, 3};
    const VideoAdapter basic{"Microsoft Basic Render Driver", 0x1414, true, 4};
    const VideoAdapter matrox{"Matrox G200", 0x102B, false, 5};
    const VideoAdapter x264{"libx264 (software)", 0, false, 0};
    const std::string none =
        "Nenhuma placa de vídeo NVIDIA, AMD ou Intel encontrada. O Tavik Zeraro usa o "
        "codificador de vídeo da placa para transmitir.";

    const AdapterCase cases[] = {
        {"NVIDIA first; its probe fails, Intel serves", {intel, rtx}, {},
         {{rtx.description, "driver antigo"}}, std::nullopt, std::nullopt, true, "",
         intel.description, {rtx.description, intel.description}},
        {"vendor order, enumeration order within a vendor", {intel, rtx, radeon, rtx2},
         {intel.description, rtx.description, radeon.description, rtx2.description}, {},
         std::nullopt, std::nullopt, false, "", "",
         {rtx.description, rtx2.description, radeon.description, intel.description}},
        {"preferred vendor missing", {rtx, intel}, {}, {}, GpuVendor::Amd, std::nullopt, false,
         "Nenhuma placa de vídeo com AMD AMF encontrada.", "", {}},
        {"preferred vendor drops the others", {rtx, intel}, {}, {}, GpuVendor::Intel,
         std::nullopt, true, "", intel.description, {intel.description}},
        {"software and other vendors are skipped", {basic, matrox}, {}, {}, std::nullopt,
         std::nullopt, false, none, "", {}},
        {"the first probe failure is kept", {radeon, rtx, intel}, {},
         {{rtx.description, "b"}, {radeon.description, "a"}, {intel.description, "c"}},
         std::nullopt, std::nullopt, false, rtx.description + ": b", "",
         {rtx.description, radeon.description, intel.description}},
        {"device failures leave the text empty", {rtx, radeon},
         {rtx.description, radeon.description}, {}, std::nullopt, std::nullopt, false, "", "",
         {rtx.description, radeon.description}},
        {"software fallback without any adapter", {basic}, {}, {}, std::nullopt, x264, true, "",
         x264.description, {x264.description}},
        {"software fallback after every adapter failed", {rtx}, {},
         {{rtx.description, "sem NVENC"}}, std::nullopt, x264, true, "", x264.description,
         {rtx.description, x264.description}},
        {"no software fallback for a preferred vendor", {intel}, {}, {}, GpuVendor::Nvidia, x264,
         false, "Nenhuma placa de vídeo com NVIDIA NVENC encontrada.", "", {}},
    };
    for (const AdapterCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto owned = std::make_unique<ScriptedPlatform>();
        ScriptedPlatform& p = *owned;
        p.adapters = c.adapters;
        p.deviceFailures = c.deviceFailures;
        p.probeFailures = c.probeFailures;
        p.fallback = c.fallback;
        const std::shared_ptr<int> liveDevices = p.liveDevices;
        {
            Pipeline pipeline(std::move(owned));
            std::string error = "texto antigo";
            EXPECT_EQ(pipeline.initialize(c.preferred, error), c.ok);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(p.devicesTried, c.tried);
            EXPECT_EQ(pipeline.initialized(), c.ok);
            EXPECT_EQ(*liveDevices, c.ok ? 1 : 0); // failed devices are released
            for (const auto& d : c.deviceFailures) {
                if (std::count(c.tried.begin(), c.tried.end(), d)) {
                    EXPECT_TRUE(log.has(d + ": não foi possível criar o device D3D11"));
                }
            }
            if (c.ok) {
                EXPECT_EQ(pipeline.adapterName(), c.chosen);
                // One probe encoder per tried device, then two per track of the chosen family
                // (the session in force and the spare).
                ASSERT_EQ(p.encoderVendors.size(), c.tried.size() - c.deviceFailures.size() + 4);
                EXPECT_EQ(p.encoderVendors.back(), pipeline.vendor());
                if (pipeline.vendor())
                    EXPECT_TRUE(log.has("GPU de captura/encode: " + c.chosen + " (" +
                                        std::string(vendorName(*pipeline.vendor())) + ")"));
                else
                    EXPECT_TRUE(log.has("GPU de captura/encode: nenhuma; codificador " + c.chosen));
            }
        }
        EXPECT_EQ(*liveDevices, 0); // the pipeline released its device
    }
}

TEST(PipelineInitialize, CaptureApiFenceAndAv1) {
    {
        auto p = std::make_unique<ScriptedPlatform>();
        p->supported = false;
        Pipeline pipeline(std::move(p));
        std::string error;
        EXPECT_FALSE(pipeline.initialize(std::nullopt, error));
        EXPECT_EQ(error, "Este Windows não tem a captura de tela e de som de que o Tavik Zeraro precisa. É "
                         "preciso o Windows 10 versão 2004 ou mais novo.");
    }
    {
        LogCapture log;
        auto p = std::make_unique<ScriptedPlatform>();
        p->fenceAvailable = false;
        p->av1Devices = {"GPU NVIDIA"};
        Pipeline pipeline(std::move(p));
        std::string error;
        EXPECT_TRUE(pipeline.initialize(std::nullopt, error));
        EXPECT_TRUE(pipeline.supportsAv1());
        EXPECT_EQ(pipeline.vendor(), GpuVendor::Nvidia);
        EXPECT_TRUE(log.has("ID3D11Fence indisponível; o tempo de escala ficará somado ao de encode"));
    }
    {
        // Without a capture object nothing can run; the device is not kept.
        auto owned = std::make_unique<ScriptedPlatform>();
        ScriptedPlatform& p = *owned;
        p.capture = nullptr;
        Pipeline pipeline(std::move(owned));
        std::string error;
        EXPECT_FALSE(pipeline.initialize(std::nullopt, error));
        EXPECT_EQ(error, "Pipeline não inicializado.");
        EXPECT_EQ(*p.liveDevices, 0);
        CaptureTarget target;
        EXPECT_FALSE(pipeline.startCapture(target, kPadrao, nullptr, error));
        EXPECT_EQ(error, "Pipeline não inicializado.");
    }
}

// ---------------------------------------------------------------- start, switch, stop

TEST_F(PipelineTest, StartFailuresLeaveNothingRunning) {
    std::string error;
    EXPECT_FALSE(pipeline->startCapture(target, kPadrao, sinkFn(), error));
    EXPECT_EQ(error, "Pipeline não inicializado.");

    initialize();
    platform->scalerFailSizes = {{1280, 720}};
    EXPECT_FALSE(pipeline->startCapture(target, kPadrao, sinkFn(), error));
    EXPECT_EQ(error, "Falha ao criar o conversor de vídeo da GPU.");
    EXPECT_TRUE(enc(TrackId::High).opens.empty());
    platform->scalerFailSizes.clear();

    enc(TrackId::High).script.failOpen = true;
    EXPECT_FALSE(pipeline->startCapture(target, kPadrao, sinkFn(), error));
    EXPECT_EQ(error, "Não foi possível iniciar o codificador de vídeo: sessão recusada");
    EXPECT_EQ(capture().starts, 0);
    for (auto* s : platform->scalers) EXPECT_FALSE(s->configured());
    enc(TrackId::High).script.failOpen = false;

    capture().startResult = false;
    EXPECT_FALSE(pipeline->startCapture(target, kPadrao, sinkFn(), error));
    EXPECT_EQ(error, "Não foi possível capturar essa janela.");
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (falha na captura)"));
    EXPECT_FALSE(enc(TrackId::High).isOpen);
    EXPECT_FALSE(pipeline->capturing());
    for (auto* s : platform->scalers) EXPECT_FALSE(s->configured());

    capture().startResult = true;
    EXPECT_TRUE(pipeline->startCapture(target, kPadrao, sinkFn(), error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(pipeline->capturing());
    EXPECT_EQ(capture().lastTarget.title, "Padrão de teste");
}

TEST_F(PipelineTest, StartOpensTheHighSessionAtTheGivenFormat) {
    start(kQualityPresets[2].config);
    ASSERT_EQ(enc(TrackId::High).opens.size(), 1u);
    EXPECT_EQ(enc(TrackId::High).opens[0], kQualityPresets[2].config);
    EXPECT_TRUE(enc(TrackId::Low).opens.empty());
    EXPECT_TRUE(log.has("Trilha Alta: sessão aberta em 0.0 ms"));
    // Scalers at the tracks' sizes; the low track starts at 960x540.
    EXPECT_EQ(platform->scalers[0]->configures.back(), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    EXPECT_EQ(platform->scalers[1]->configures.back(), (std::pair<uint32_t, uint32_t>{960, 540}));

    pipeline->setTrackWanted({TrackId::Low});
    frame();
    ASSERT_EQ(enc(TrackId::Low).opens.size(), 1u);
    EXPECT_EQ(enc(TrackId::Low).opens[0], (EncoderConfig{Codec::H264, 960, 540, 30, 1500}));
}

TEST_F(PipelineTest, SwitchKeepsSessionsAndAsksForKeyFrames) {
    std::string error;
    initialize();
    EXPECT_FALSE(pipeline->switchCapture(target, error)); // not capturing

    start();
    pipeline->setTrackWanted({TrackId::High});
    frame();
    const int wakes = capture().wakes;
    CaptureTarget other = target;
    other.title = "Outra";
    EXPECT_TRUE(pipeline->switchCapture(other, error));
    EXPECT_EQ(capture().lastTarget.title, "Outra");
    EXPECT_EQ(capture().stops, 1);
    // The old source's textures are not kept by the scalers (their sizes and outputs are).
    for (auto* s : platform->scalers) EXPECT_EQ(s->inputsForgotten, 1);
    for (auto* s : platform->scalers) EXPECT_TRUE(s->configured());
    EXPECT_EQ(enc(TrackId::High).keyframeRequests, 1);
    EXPECT_EQ(enc(TrackId::Low).keyframeRequests, 1);
    EXPECT_EQ(capture().wakes, wakes + 1);
    EXPECT_TRUE(enc(TrackId::High).isOpen);
    EXPECT_EQ(enc(TrackId::High).closes, 0);

    capture().startResult = false;
    EXPECT_FALSE(pipeline->switchCapture(target, error));
    EXPECT_EQ(error, "Não foi possível capturar essa janela.");
    EXPECT_TRUE(pipeline->capturing());
    EXPECT_FALSE(pipeline->captureStarted());
    EXPECT_TRUE(enc(TrackId::High).isOpen);

    pipeline->stopCapture();
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (fim da transmissão)"));
    EXPECT_FALSE(pipeline->capturing());
}

// ---------------------------------------------------------------- sessions on demand

TEST_F(PipelineTest, UnwantedSessionClosesAfterTenSecondsAndReopensWhenWanted) {
    start();
    EXPECT_EQ(frame(), kT0 + 10 * kFreq); // the deadline closes the session in time
    EXPECT_EQ(frameAt(kT0 + 10 * kFreq), kT0 + 10 * kFreq);
    EXPECT_TRUE(enc(TrackId::High).isOpen); // exactly 10 s is not more than 10 s
    EXPECT_EQ(frameAt(kT0 + 10 * kFreq + ms(1)), 0);
    EXPECT_FALSE(enc(TrackId::High).isOpen);
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (ninguém na trilha)"));
    EXPECT_TRUE(sunk.empty());

    const int wakes = capture().wakes;
    pipeline->setTrackWanted({TrackId::High});
    EXPECT_EQ(capture().wakes, wakes + 1);
    pipeline->setTrackWanted({TrackId::High}); // no change, no wake
    EXPECT_EQ(capture().wakes, wakes + 1);

    frameAt(kT0 + 11 * kFreq);
    EXPECT_EQ(enc(TrackId::High).opens.size(), 2u);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_TRUE(sunk[0].present[0]);
    EXPECT_FALSE(sunk[0].present[1]);
    EXPECT_TRUE(sunk[0].frames[0].keyframe);

    // Wanted again within the 10 s: the idle time starts afresh.
    pipeline->setTrackWanted({});
    frameAt(kT0 + 12 * kFreq);
    pipeline->setTrackWanted({TrackId::High});
    frameAt(kT0 + 20 * kFreq);
    pipeline->setTrackWanted({});
    frameAt(kT0 + 23 * kFreq);
    EXPECT_TRUE(enc(TrackId::High).isOpen);
}

TEST_F(PipelineTest, FailedOpenIsRetriedAfterThirtySecondsOnlyIfStillWanted) {
    start();
    ScriptedEncoder& low = enc(TrackId::Low);
    low.script.failOpen = true;
    pipeline->setTrackWanted({TrackId::Low});
    // The high session (unwanted) asks to be closed in 10 s, the low track to retry in 30 s.
    EXPECT_EQ(frame(), kT0 + 10 * kFreq);
    // Tried twice: again once the high track's spare gave its place up.
    EXPECT_EQ(low.opens.size(), 2u);
    EXPECT_TRUE(log.has("Trilha Alta: sessão de reserva fechada (vaga para outra sessão)"));
    EXPECT_TRUE(log.has("Trilha Baixa: a sessão do codificador não abriu; nova tentativa em 30 s "
                        "se alguém ainda quiser"));
    EXPECT_EQ(pipeline->trackRetryAfter(TrackId::Low), kT0 + 30 * kFreq);

    EXPECT_EQ(frameAt(kT0 + 29 * kFreq), kT0 + 30 * kFreq);
    EXPECT_EQ(low.opens.size(), 2u);
    frameAt(kT0 + 30 * kFreq);
    EXPECT_EQ(low.opens.size(), 3u);
    EXPECT_EQ(pipeline->trackRetryAfter(TrackId::Low), kT0 + 60 * kFreq);

    low.script.failOpen = false;
    pipeline->setTrackWanted({});
    frameAt(kT0 + 61 * kFreq);
    EXPECT_EQ(low.opens.size(), 3u); // nobody wants it any more
    pipeline->setTrackWanted({TrackId::Low});
    frameAt(kT0 + 62 * kFreq);
    EXPECT_EQ(low.opens.size(), 4u);
    EXPECT_TRUE(low.isOpen);
    EXPECT_EQ(pipeline->trackRetryAfter(TrackId::Low), 0);
    ASSERT_FALSE(sunk.empty());
    EXPECT_FALSE(sunk.back().present[0]);
    EXPECT_TRUE(sunk.back().present[1]);
}

// ---------------------------------------------------------------- format, bitrate, codec

TEST_F(PipelineTest, FormatChangeReopensButBitrateChangeDoesNot) {
    start();
    pipeline->setTrackWanted({TrackId::High, TrackId::Low});
    frame();
    ScriptedEncoder& low = enc(TrackId::Low);
    ASSERT_EQ(low.opens.size(), 1u);

    // A bitrate-only format is still a format change.
    pipeline->setTrackFormat(TrackId::Low, {Codec::H264, 960, 540, 30, 2000});
    frameAt(kT0 + ms(100));
    EXPECT_TRUE(log.has("Trilha Baixa: sessão fechada (tamanho novo)"));
    EXPECT_TRUE(log.has("Trilha Baixa: H.264 960x540@30, 2000 kbps"));
    ASSERT_EQ(low.opens.size(), 2u);
    EXPECT_EQ(low.opens[1], (EncoderConfig{Codec::H264, 960, 540, 30, 2000}));
    EXPECT_TRUE(low.isOpen);

    // The same format again changes nothing; its codec field is ignored.
    pipeline->setTrackFormat(TrackId::Low, {Codec::AV1, 960, 540, 30, 2000});
    frameAt(kT0 + ms(200));
    EXPECT_EQ(low.opens.size(), 2u);

    // A new size reconfigures the scaler and reopens at it.
    pipeline->setTrackFormat(TrackId::Low, {Codec::H264, 1280, 720, 30, 2500});
    frameAt(kT0 + ms(300));
    EXPECT_EQ(low.opens.back(), (EncoderConfig{Codec::H264, 1280, 720, 30, 2500}));
    EXPECT_EQ(platform->scalers[1]->configures.back(), (std::pair<uint32_t, uint32_t>{1280, 720}));
    EXPECT_EQ(low.inputs.back(), (std::pair<uint32_t, uint32_t>{1280, 720}));

    // A bitrate goes to the encoder without reopening, and is what the next session uses.
    ScriptedEncoder& high = enc(TrackId::High);
    pipeline->setTrackBitrate(TrackId::High, 3000);
    pipeline->setTrackBitrate(TrackId::High, 0); // refused
    EXPECT_EQ(high.bitrates, std::vector<uint32_t>{3000});
    frameAt(kT0 + ms(400));
    EXPECT_EQ(high.closes, 0);
    EXPECT_EQ(high.opens.size(), 1u);
    pipeline->setTrackCodec(TrackId::High, Codec::AV1);
    frameAt(kT0 + ms(500));
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (codec novo)"));
    EXPECT_TRUE(log.has("Trilha Alta: AV1 1280x720@60, 3000 kbps"));
    EXPECT_EQ(high.opens.back(), (EncoderConfig{Codec::AV1, 1280, 720, 60, 3000}));
    ASSERT_TRUE(lastSunk(TrackId::High));
    EXPECT_EQ(lastSunk(TrackId::High)->codec, Codec::AV1);

    // A record with a zero field is refused.
    pipeline->setTrackFormat(TrackId::Low, {Codec::H264, 1280, 720, 0, 2500});
    frameAt(kT0 + ms(600));
    EXPECT_EQ(low.opens.size(), 3u);
}

TEST_F(PipelineTest, BitratePostedWhileASessionOpensIsPassedOn) {
    start();
    ScriptedEncoder& low = enc(TrackId::Low);
    low.script.duringOpen = [&] { pipeline->setTrackBitrate(TrackId::Low, 1800); };
    pipeline->setTrackWanted({TrackId::Low});
    frame();
    ASSERT_EQ(low.opens.size(), 1u);
    EXPECT_EQ(low.opens[0].bitrateKbps, 1500u);
    // Once from setTrackBitrate, which the opening session may drop, and once after it opened.
    EXPECT_EQ(low.bitrates, (std::vector<uint32_t>{1800, 1800}));
}

TEST_F(PipelineTest, CodecChangeOnAnOpenUnwantedTrackDoesNotReopen) {
    start();
    frame(); // open, nobody wants it
    pipeline->setTrackCodec(TrackId::High, Codec::AV1);
    frameAt(kT0 + ms(100));
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (codec novo)"));
    EXPECT_TRUE(log.has("Trilha Alta: AV1 1280x720@60, 4000 kbps"));
    EXPECT_FALSE(enc(TrackId::High).isOpen);
    EXPECT_EQ(enc(TrackId::High).opens.size(), 1u);

    pipeline->setTrackWanted({TrackId::High});
    frameAt(kT0 + ms(200));
    EXPECT_EQ(enc(TrackId::High).opens.back().codec, Codec::AV1);
}

// A profile change hands the track to the spare, open since the start in the other
// profile: at the very next frame, with a key frame, without closing or opening a
// session, and without delaying the other track. The old session waits as the spare
// for the way back. An AV1 session has no spare and only remembers the profile.
TEST_F(PipelineTest, ProfileChangeHandsOverToTheSpareAtTheNextFrame) {
    start();
    ScriptedEncoder& high = enc(TrackId::High);
    ScriptedEncoder& spare = enc(TrackId::High, 1);
    ScriptedEncoder& low = enc(TrackId::Low);
    ASSERT_EQ(high.opens.size(), 1u);
    EXPECT_EQ(high.opens[0].h264Profile, H264Profile::High);
    ASSERT_EQ(spare.opens.size(), 1u);
    EXPECT_EQ(spare.opens[0], (EncoderConfig{Codec::H264, 1280, 720, 60, 4000, H264Profile::ConstrainedBaseline}));
    EXPECT_TRUE(log.hasSubstring("Trilha Alta: sessão de reserva (Constrained Baseline) aberta em"));

    pipeline->setTrackWanted({TrackId::High, TrackId::Low});
    for (int k = 0; k < 3; ++k) frameAt(kT0 + k * ms(40));
    ASSERT_EQ(high.encodes.size(), 3u);
    EXPECT_TRUE(spare.encodes.empty());
    EXPECT_FALSE(enc(TrackId::Low, 1).isOpen); // the low track is watched: no open for its spare now
    // A bitrate reaches the waiting spare too.
    pipeline->setTrackBitrate(TrackId::High, 3500);
    EXPECT_EQ(spare.bitrates, std::vector<uint32_t>{3500});

    struct Step {
        const char* what;
        H264Profile profile;
        ScriptedEncoder* encodes; // the encoder of this frame's high picture
        const char* line;         // the format line logged, if any
    };
    const Step steps[] = {
        {"to Constrained Baseline", H264Profile::ConstrainedBaseline, &spare,
         "Trilha Alta: H.264 Constrained Baseline 1280x720@60, 3500 kbps"},
        {"the same again", H264Profile::ConstrainedBaseline, &spare, nullptr},
        {"back to High", H264Profile::High, &high, "Trilha Alta: H.264 1280x720@60, 3500 kbps"},
    };
    int64_t at = kT0 + ms(200);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        log.clear();
        const size_t before = step.encodes->encodes.size();
        sunk.clear();
        const int wakes = capture().wakes;
        pipeline->setTrackProfile(TrackId::High, step.profile);
        EXPECT_EQ(capture().wakes, wakes + 1); // the capture thread comes at once
        frameAt(at);
        ASSERT_EQ(step.encodes->encodes.size(), before + 1);
        ASSERT_EQ(sunk.size(), 2u); // the low picture of the same frame too
        EXPECT_EQ(sunk[0].frames[0].timestamp, at);
        EXPECT_EQ(sunk[0].frames[0].keyframe, step.line != nullptr);
        EXPECT_EQ(sunk[1].frames[1].timestamp, at);
        if (step.line) {
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"Trilha Alta: a sessão de reserva assume (perfil novo)",
                                                             step.line}));
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        at += ms(40);
    }
    EXPECT_EQ(high.opens.size(), 1u);
    EXPECT_EQ(spare.opens.size(), 1u);
    EXPECT_EQ(high.closes + spare.closes, 0);
    EXPECT_EQ(low.opens.size(), 1u);
    EXPECT_EQ(low.closes, 0);

    // AV1: the session and its spare close; none waits beside an AV1 session, which
    // only remembers a profile.
    pipeline->setTrackCodec(TrackId::High, Codec::AV1);
    frameAt(at);
    EXPECT_TRUE(log.has("Trilha Alta: sessão de reserva fechada (codec novo)"));
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (codec novo)"));
    EXPECT_TRUE(high.isOpen);
    EXPECT_FALSE(spare.isOpen);
    ASSERT_EQ(high.opens.size(), 2u);
    EXPECT_EQ(high.opens[1].codec, Codec::AV1);
    pipeline->setTrackProfile(TrackId::High, H264Profile::ConstrainedBaseline);
    frameAt(at + ms(40));
    pipeline->setTrackWanted({});
    frameAt(at + ms(80)); // nobody watches: still no spare beside AV1
    EXPECT_EQ(high.opens.size(), 2u);
    EXPECT_EQ(spare.opens.size(), 1u);
    pipeline->setTrackWanted({TrackId::High});
    pipeline->setTrackCodec(TrackId::High, Codec::H264);
    frameAt(at + ms(120));
    ASSERT_EQ(high.opens.size(), 3u);
    EXPECT_EQ(high.opens[2], (EncoderConfig{Codec::H264, 1280, 720, 60, 3500, H264Profile::ConstrainedBaseline}));
    EXPECT_TRUE(log.has("Trilha Alta: H.264 Constrained Baseline 1280x720@60, 3500 kbps"));
}

// Without a spare (its open failed), a profile change closes and reopens the session.
// A spare opens only while no track is watched, so that its open delays no viewer.
TEST_F(PipelineTest, WithoutASpareAProfileChangeReopensAndTheSpareWaitsForAQuietMoment) {
    initialize();
    enc(TrackId::High, 1).script.failOpen = true;
    std::string error;
    ASSERT_TRUE(pipeline->startCapture(target, kPadrao, sinkFn(), error)) << error;
    ScriptedEncoder& high = enc(TrackId::High);
    ScriptedEncoder& spare = enc(TrackId::High, 1);
    EXPECT_TRUE(log.has("Trilha Alta: a sessão de reserva (Constrained Baseline) não abriu; nova tentativa em 30 s"));
    spare.script.failOpen = false;

    pipeline->setTrackWanted({TrackId::High});
    frameAt(kT0);
    pipeline->setTrackProfile(TrackId::High, H264Profile::ConstrainedBaseline);
    frameAt(kT0 + ms(40));
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (perfil novo)"));
    ASSERT_EQ(high.opens.size(), 2u);
    EXPECT_EQ(high.opens[1].h264Profile, H264Profile::ConstrainedBaseline);
    ASSERT_TRUE(lastSunk(TrackId::High));
    EXPECT_TRUE(lastSunk(TrackId::High)->keyframe);

    // Watched, long after the retry time: no spare yet.
    frameAt(kT0 + ms(31'000));
    EXPECT_EQ(spare.opens.size(), 1u);
    // Nobody watches: the spare opens in the other profile, High now.
    pipeline->setTrackWanted({});
    frameAt(kT0 + ms(31'040));
    ASSERT_EQ(spare.opens.size(), 2u);
    EXPECT_EQ(spare.opens[1].h264Profile, H264Profile::High);
    EXPECT_TRUE(spare.isOpen);
    // It closes with the session it waits beside.
    frameAt(kT0 + ms(42'000));
    EXPECT_TRUE(log.has("Trilha Alta: sessão de reserva fechada (ninguém na trilha)"));
    EXPECT_FALSE(spare.isOpen);
    EXPECT_FALSE(high.isOpen);
}

// A GPU that runs only so many sessions at once: a session in force that cannot open
// while a spare is open gets the spare's place, and no spare opens for 30 s.
TEST_F(PipelineTest, ASpareGivesItsPlaceToASessionInForce) {
    start();
    ScriptedEncoder& highSpare = enc(TrackId::High, 1);
    ScriptedEncoder& low = enc(TrackId::Low);
    ASSERT_TRUE(highSpare.isOpen);
    low.script.duringOpen = [&] { low.script.failOpen = highSpare.isOpen; };
    pipeline->setTrackWanted({TrackId::Low});
    frameAt(kT0);
    EXPECT_TRUE(log.has("Trilha Alta: sessão de reserva fechada (vaga para outra sessão)"));
    EXPECT_TRUE(low.isOpen);
    ASSERT_TRUE(lastSunk(TrackId::Low));
    EXPECT_FALSE(log.hasSubstring("Trilha Baixa: a sessão do codificador não abriu"));

    pipeline->setTrackWanted({});
    frameAt(kT0 + ms(29'000));
    EXPECT_FALSE(highSpare.isOpen);
    EXPECT_EQ(highSpare.opens.size(), 1u);
    pipeline->setTrackWanted({TrackId::High}); // the high session stays in use, the low one idles out
    frameAt(kT0 + ms(31'000));
    pipeline->setTrackWanted({});
    frameAt(kT0 + ms(31'040));
    EXPECT_EQ(highSpare.opens.size(), 2u);

    // Where no spare is open, a failed open is the track's failure as ever.
    low.script.duringOpen = nullptr;
    low.script.failOpen = true;
    frameAt(kT0 + ms(42'000)); // the low session closes, nobody watching
    ASSERT_FALSE(low.isOpen);
    pipeline->setTrackWanted({TrackId::Low});
    frameAt(kT0 + ms(42'040));
    EXPECT_TRUE(log.has("Trilha Baixa: a sessão do codificador não abriu; nova tentativa em 30 s se alguém ainda quiser"));
}

TEST_F(PipelineTest, FailedRescaleKeepsTheOldSize) {
    start();
    pipeline->setTrackWanted({TrackId::Low});
    frame();
    platform->scalerFailSizes = {{1280, 720}};
    pipeline->setTrackFormat(TrackId::Low, {Codec::H264, 1280, 720, 30, 2500});
    frameAt(kT0 + ms(100));
    EXPECT_TRUE(log.has("Trilha Baixa: falha ao criar a escala 1280x720; continua em 960x540"));
    EXPECT_TRUE(log.has("Trilha Baixa: H.264 960x540@30, 2500 kbps"));
    EXPECT_EQ(enc(TrackId::Low).opens.back(), (EncoderConfig{Codec::H264, 960, 540, 30, 2500}));
    EXPECT_TRUE(platform->scalers[1]->configured());
    EXPECT_EQ(enc(TrackId::Low).inputs.back(), (std::pair<uint32_t, uint32_t>{960, 540}));
}

// ---------------------------------------------------------------- pause, repeats, content

TEST_F(PipelineTest, PauseStopsEncodingButNotSessionBookkeeping) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    frame();
    ASSERT_EQ(sunk.size(), 1u);
    const size_t encodes = enc(TrackId::High).encodes.size();

    pipeline->setPaused(true);
    EXPECT_EQ(frameAt(kT0 + ms(100)), 0);
    EXPECT_EQ(frameAt(kT0 + ms(200), true), 0);
    pipeline->setTrackWanted({});
    frameAt(kT0 + ms(300));
    EXPECT_EQ(frameAt(kT0 + ms(10'400)), 0);
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (ninguém na trilha)"));
    EXPECT_EQ(sunk.size(), 1u);
    EXPECT_EQ(enc(TrackId::High).encodes.size(), encodes);

    const int wakes = capture().wakes;
    pipeline->setPaused(false);
    EXPECT_EQ(capture().wakes, wakes + 1);
}

TEST_F(PipelineTest, StillSourceIsRepeatedAtFullRateThenOncePerSecond) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    ScriptedEncoder& high = enc(TrackId::High);
    // The capture follows the pipeline's deadlines with repeats of a still picture.
    int64_t deadline = frame();
    ASSERT_EQ(high.encodes.size(), 1u);
    EXPECT_EQ(deadline, kT0 + ms(50));

    // A repeat 20 ms after the real frame is not encoded.
    EXPECT_EQ(frameAt(kT0 + ms(20), true), kT0 + ms(50));
    EXPECT_EQ(high.encodes.size(), 1u);

    while (deadline < kT0 + 6 * kFreq) deadline = frameAt(deadline, true);
    auto countIn = [&](int64_t from, int64_t to) {
        return std::count_if(high.encodes.begin(), high.encodes.end(),
                             [&](int64_t t) { return t >= from && t < to; });
    };
    // Active for 1.5 s at 60 fps (from 50 ms on), then once a second.
    EXPECT_NEAR(countIn(kT0 + ms(50), kT0 + ms(1500)), 87, 2);
    EXPECT_EQ(countIn(kT0 + 3 * kFreq, kT0 + 6 * kFreq), 3);
    std::vector<int64_t> late;
    for (int64_t t : high.encodes)
        if (t >= kT0 + 3 * kFreq) late.push_back(t);
    for (size_t i = 1; i < late.size(); ++i) EXPECT_EQ(late[i] - late[i - 1], kFreq);

    // A key frame counts as activity: full rate again for 1.5 s.
    pipeline->requestKeyframe(TrackId::High);
    const int64_t keyframeAt = deadline;
    deadline = frameAt(keyframeAt, true);
    ASSERT_FALSE(sunk.empty());
    EXPECT_TRUE(sunk.back().frames[0].keyframe);
    EXPECT_EQ(sunk.back().frames[0].timestamp, keyframeAt);
    EXPECT_EQ(deadline, keyframeAt + kFreq / 60);

    // A real frame makes the track active again.
    const size_t before = high.encodes.size();
    const int64_t now = keyframeAt + ms(500);
    frameAt(now);
    EXPECT_EQ(high.encodes.size(), before + 1);
    EXPECT_EQ(frameAt(now + ms(10), true), now + ms(50));
}

// A viewer waiting for its first picture gets it at the wake its request causes: a
// repeat of a still picture is encoded then, although neither the repeat schedule nor
// the pacing would let it through. Plain key-frame requests keep to the schedule.
TEST_F(PipelineTest, AViewersFirstPictureGoesOutAtTheWakeOfItsRequest) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    ScriptedEncoder& high = enc(TrackId::High);
    frameAt(kT0 + ms(2000)); // the picture stops changing; repeats are due once a second
    for (int64_t t = kT0 + ms(2050); t < kT0 + ms(5000);) t = frameAt(t, true);
    const size_t before = high.encodes.size();

    pipeline->requestKeyframe(TrackId::High);
    frameAt(kT0 + ms(5100), true); // a wake, between two due repeats
    EXPECT_EQ(high.encodes.size(), before);

    const int wakes = capture().wakes;
    pipeline->requestKeyframeNow(TrackId::High);
    EXPECT_EQ(capture().wakes, wakes + 1);
    frameAt(kT0 + ms(5110), true);
    ASSERT_EQ(high.encodes.size(), before + 1);
    ASSERT_TRUE(lastSunk(TrackId::High));
    EXPECT_TRUE(lastSunk(TrackId::High)->keyframe);
    EXPECT_EQ(lastSunk(TrackId::High)->timestamp, kT0 + ms(5110));
    // Only one: the next repeat keeps to the schedule again.
    frameAt(kT0 + ms(5115), true);
    EXPECT_EQ(high.encodes.size(), before + 1);
}

TEST_F(PipelineTest, EmptyContentGivesNoOutputAndCountsFailures) {
    start();
    pipeline->setTrackWanted({TrackId::High, TrackId::Low});
    // Nothing encoded yet on either wanted track: call again at once.
    EXPECT_EQ(frameAt(kT0, false, 0, 1080), 1);
    EXPECT_EQ(frameAt(kT0 + ms(40), false, 1920, 0), 1);
    EXPECT_TRUE(sunk.empty());
    EXPECT_EQ(platform->scalers[0]->calls, 2);
    EXPECT_EQ(platform->scalers[1]->calls, 2);
    pipeline->stopCapture();
    // One failure per due track and frame.
    EXPECT_TRUE(log.has("Resumo: 2 frames da fonte, 0 repetidos com a fonte parada, 0 com encode "
                        "(4 falhas); escala média 0.000 ms; chegada->bitstream média 0.00 ms; "
                        "envio médio 0.000 ms"));
}

// Each call carries one track's picture, handed out as soon as it is encoded.
TEST_F(PipelineTest, SinkGetsEachTrackAloneAsSoonAsItIsEncoded) {
    start();
    pipeline->setTrackWanted({TrackId::Low});
    ScriptedEncoder& low = enc(TrackId::Low);
    for (int k = 0; k < 30; ++k) {
        low.script.failEncode = k % 3 == 1;
        frameAt(kT0 + k * ms(40));
    }
    ASSERT_FALSE(sunk.empty());
    EXPECT_EQ(sunk.size(), 20u); // 40 ms apart at 30 fps: every frame due, every third fails
    for (const SinkCall& c : sunk) {
        EXPECT_FALSE(c.present[0]);
        EXPECT_TRUE(c.present[1]);
    }

    // Both wanted, the high encoder failing: the low entry goes out alone.
    pipeline->setTrackWanted({TrackId::High, TrackId::Low});
    low.script.failEncode = false;
    enc(TrackId::High).script.failEncode = true;
    sunk.clear();
    for (int k = 30; k < 40; ++k) frameAt(kT0 + k * ms(40));
    ASSERT_FALSE(sunk.empty());
    for (const SinkCall& c : sunk) {
        EXPECT_FALSE(c.present[0]);
        EXPECT_TRUE(c.present[1]);
    }
    // Both encoding: the high picture goes out before the low track's encode starts.
    enc(TrackId::High).script.failEncode = false;
    enc(TrackId::High).script.encodeTicks = ms(2);
    low.script.encodeTicks = ms(3);
    sunk.clear();
    const int64_t t = kT0 + 40 * ms(40);
    frameAt(t);
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_TRUE(sunk[0].present[0]);
    EXPECT_FALSE(sunk[0].present[1]);
    EXPECT_EQ(sunk[0].at, t + ms(2));
    EXPECT_FALSE(sunk[1].present[0]);
    EXPECT_TRUE(sunk[1].present[1]);
    EXPECT_EQ(sunk[1].at, t + ms(5));
}

// ---------------------------------------------------------------- statistics

TEST_F(PipelineTest, PublishesOneSnapshotPerSecond) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    ScriptedEncoder& high = enc(TrackId::High);
    high.script.encodeTicks = ms(2);
    high.script.qp = 30;
    high.script.frameBytes = 2500;
    sendTicks = ms(1);
    EXPECT_EQ(pipeline->stats().sequence, 0u);

    // 50 frames a second; the snapshot is published by the frame one second after the first.
    for (int k = 0; k < 50; ++k) frameAt(kT0 + k * ms(20));
    EXPECT_EQ(pipeline->stats().sequence, 0u);
    frameAt(kT0 + kFreq);
    PipelineStats s = pipeline->stats();
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_DOUBLE_EQ(s.sourceFps, 51);
    EXPECT_DOUBLE_EQ(s.repeatedFps, 0);
    EXPECT_DOUBLE_EQ(s.avgScaleMs, 0);
    EXPECT_DOUBLE_EQ(s.avgArrivalToBitstreamMs, 2);
    EXPECT_DOUBLE_EQ(s.avgSendMs, 1);
    const TrackStats& h = s.tracks[0];
    EXPECT_EQ(h.sessionOpen, 1u);
    EXPECT_EQ(h.width, 1280u);
    EXPECT_EQ(h.height, 720u);
    EXPECT_EQ(h.codec, Codec::H264);
    EXPECT_DOUBLE_EQ(h.encodedFps, 51);
    EXPECT_DOUBLE_EQ(h.avgEncodeMs, 2);
    EXPECT_DOUBLE_EQ(h.maxEncodeMs, 2);
    EXPECT_DOUBLE_EQ(h.kbps, 51 * 2500 * 8 / 1000.0);
    EXPECT_DOUBLE_EQ(h.avgQp, 30);
    EXPECT_EQ(h.idrFrames, 1u);
    const TrackStats& l = s.tracks[1];
    EXPECT_EQ(l.sessionOpen, 0u);
    EXPECT_EQ(l.width, 960u);
    EXPECT_DOUBLE_EQ(l.encodedFps, 0);
    EXPECT_DOUBLE_EQ(l.avgQp, 0);

    // The next second starts from zero; a repeat counts as such. Fence waited per output.
    const int waits = platform->fenceWaits;
    frameAt(kT0 + kFreq + ms(500), true);
    frameAt(kT0 + 2 * kFreq + ms(500), true);
    s = pipeline->stats();
    EXPECT_EQ(s.sequence, 2u);
    EXPECT_DOUBLE_EQ(s.sourceFps, 0);
    EXPECT_NEAR(s.repeatedFps, 2 / 1.5, 1e-9);
    EXPECT_EQ(platform->fenceWaits, waits + 2);

    // A new transmission starts from an empty snapshot.
    std::string error;
    ASSERT_TRUE(pipeline->startCapture(target, kPadrao, sinkFn(), error));
    EXPECT_EQ(pipeline->stats().sequence, 0u);
}

TEST_F(PipelineTest, EncodeTimesAreMeasuredPerTrack) {
    start();
    pipeline->setTrackWanted({TrackId::High, TrackId::Low});
    enc(TrackId::High).script.encodeTicks = ms(2);
    enc(TrackId::Low).script.encodeTicks = ms(3);
    for (int k = 0; k <= 25; ++k) frameAt(kT0 + k * ms(40)); // both tracks due every frame
    const PipelineStats s = pipeline->stats();
    ASSERT_EQ(s.sequence, 1u);
    EXPECT_DOUBLE_EQ(s.tracks[0].encodedFps, 26);
    EXPECT_DOUBLE_EQ(s.tracks[1].encodedFps, 26);
    // The low track's time starts where the high track's encode ended.
    EXPECT_DOUBLE_EQ(s.tracks[0].avgEncodeMs, 2);
    EXPECT_DOUBLE_EQ(s.tracks[1].avgEncodeMs, 3);
    EXPECT_DOUBLE_EQ(s.tracks[1].maxEncodeMs, 3);
    EXPECT_DOUBLE_EQ(s.avgArrivalToBitstreamMs, 5);
}

TEST_F(PipelineTest, StopLogsTheRunSummary) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    ScriptedEncoder& high = enc(TrackId::High);
    high.script.encodeTicks = ms(2);
    high.script.frameBytes = 524288;
    sendTicks = ms(1);
    frameAt(kT0);                          // encoded
    frameAt(kT0 + ms(20), false, 0, 0);    // nothing to scale: one failure
    frameAt(kT0 + ms(100), true);          // a due repeat, encoded
    pipeline->stopCapture();
    const auto lines = log.lines();
    const std::vector<std::string> tail(lines.end() - 5, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Trilha Alta: sessão de reserva fechada (fim da transmissão)",
                        "Trilha Alta: sessão fechada (fim da transmissão)",
                        "Resumo: 2 frames da fonte, 1 repetidos com a fonte parada, 2 com encode "
                        "(1 falhas); escala média 0.000 ms; chegada->bitstream média 2.00 ms; "
                        "envio médio 1.000 ms",
                        "Resumo da trilha Alta: 1 sessão(ões), 2 frames (1 IDR), 1.00 MB, encode "
                        "médio 2.00 ms (máx 2.00)",
                        "Resumo da trilha Baixa: 0 sessão(ões), 0 frames (0 IDR), 0.00 MB, encode "
                        "médio 0.00 ms (máx 0.00)",
                    }));
    EXPECT_FALSE(capture().callback);
    pipeline->stopCapture(); // nothing more when not capturing
    EXPECT_EQ(log.lines().size(), lines.size());
}

// ---------------------------------------------------------------- threads

TEST_F(PipelineTest, RequestsFromOtherThreadsWhileTheCaptureThreadRuns) {
    start();
    std::atomic<bool> done{false};
    // The capture thread delivers frames 5 ms apart while this thread posts requests.
    std::thread captureThread([&] {
        int64_t ts = kT0;
        for (int k = 0; k < 3000; ++k) {
            ts += ms(5);
            clock.setTicks(ts);
            capture().callback(image, 1920, 1080, ts, k % 5 == 4);
        }
        done = true;
    });
    uint64_t lastSequence = 0;
    for (uint32_t i = 0; !done; ++i) {
        pipeline->setTrackWanted(i % 4 == 0   ? TrackSet{}
                                 : i % 4 == 1 ? TrackSet{TrackId::High}
                                 : i % 4 == 2 ? TrackSet{TrackId::Low}
                                              : TrackSet{TrackId::High, TrackId::Low});
        pipeline->setTrackFormat(TrackId::Low, i % 2 ? EncoderConfig{Codec::H264, 1280, 720, 30, 2500}
                                                     : EncoderConfig{Codec::H264, 960, 540, 30, 1500});
        pipeline->setTrackBitrate(TrackId::High, 2000 + i % 1000);
        pipeline->setTrackCodec(TrackId::High, i % 3 ? Codec::H264 : Codec::AV1);
        pipeline->requestKeyframe(TrackId::Low);
        pipeline->setPaused(i % 7 == 0);
        const PipelineStats s = pipeline->stats();
        EXPECT_GE(s.sequence, lastSequence);
        lastSequence = s.sequence;
        std::this_thread::yield();
    }
    captureThread.join();
    pipeline->stopCapture();
    EXPECT_GT(pipeline->stats().sequence, 0u);
    for (const SinkCall& c : sunk) EXPECT_TRUE(c.present[0] || c.present[1]);
}

// ---------------------------------------------------------------- a lost device

// A driver update or a TDR removes the device: the next picture that fails finds it
// lost, nothing more is scaled or encoded on it, and the first turn of the driving
// thread rebuilds device, capture, scalers and sessions under the viewers; every
// track's next picture is a key frame.
TEST_F(PipelineTest, ALostDeviceIsRebuiltAndThePictureGoesOn) {
    start();
    pipeline->setTrackWanted({TrackId::High, TrackId::Low});
    ScriptedEncoder& high = enc(TrackId::High);
    ScriptedEncoder& low = enc(TrackId::Low);
    frameAt(kT0 + ms(16));
    ASSERT_EQ(sunk.size(), 2u);
    std::string error;
    EXPECT_TRUE(pipeline->recoverDevice(error)); // nothing to do
    EXPECT_EQ(platform->devicesTried.size(), 1u);

    platform->loseDevices();
    frameAt(kT0 + ms(33));
    EXPECT_TRUE(pipeline->deviceLost());
    EXPECT_TRUE(log.has("GPU: o device de vídeo foi perdido (DXGI_ERROR_DEVICE_REMOVED (0x887A0005)); a "
                        "transmissão continua com um novo"));
    EXPECT_EQ(frameAt(kT0 + ms(50)), 0) << "no work and no deadline on a lost device";
    EXPECT_EQ(sunk.size(), 2u);

    clock.setTicks(kT0 + ms(250)); // the next turn of the loop
    const size_t highOpens = high.opens.size(), lowOpens = low.opens.size();
    ASSERT_TRUE(pipeline->recoverDevice(error)) << error;
    EXPECT_FALSE(pipeline->deviceLost());
    EXPECT_EQ(platform->devicesTried.size(), 2u);
    EXPECT_EQ(*platform->liveDevices, 1) << "the lost device was released";
    EXPECT_EQ(capture().starts, 2);
    EXPECT_EQ(capture().lastTarget.title, target.title);
    EXPECT_EQ(high.opens.size(), highOpens + 1);
    EXPECT_EQ(low.opens.size(), lowOpens + 1);
    EXPECT_TRUE(log.has("Trilha Alta: sessão fechada (device perdido)"));
    EXPECT_TRUE(log.hasSubstring("GPU: device refeito em 217 ms depois da perda; GPU NVIDIA (NVIDIA NVENC)"));

    frameAt(kT0 + ms(266));
    ASSERT_EQ(sunk.size(), 4u);
    EXPECT_TRUE(sunk[2].frames[0].keyframe);
    EXPECT_TRUE(sunk[3].frames[1].keyframe);
    EXPECT_EQ(sunk[2].frames[0].timestamp, kT0 + ms(266));
    pipeline->stopCapture();
}

// The encoder's own device-lost status counts as much as the device's.
TEST_F(PipelineTest, AnEncoderThatLostItsDeviceStartsTheRebuild) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    frameAt(kT0 + ms(16));
    enc(TrackId::High).script.deviceLost = true;
    frameAt(kT0 + ms(33));
    EXPECT_TRUE(pipeline->deviceLost());
    EXPECT_TRUE(log.has("GPU: o device de vídeo foi perdido (o codificador da trilha Alta perdeu o device); a "
                        "transmissão continua com um novo"));
    ScriptedEncoder& high = enc(TrackId::High);
    high.script.deviceLost = false;
    std::string error;
    ASSERT_TRUE(pipeline->recoverDevice(error)) << error;
    frameAt(kT0 + ms(300));
    ASSERT_FALSE(sunk.empty());
    EXPECT_TRUE(sunk.back().frames[0].keyframe);
}

// A device that does not come back is tried again after 5 s, then 15 s; the third
// failure within a minute gives up with its text. One that comes back in time resumes.
TEST_F(PipelineTest, ThreeFailedRebuildsWithinAMinuteGiveUp) {
    start();
    ScriptedEncoder& high = enc(TrackId::High); // (each rebuild probes with an encoder of its own)
    pipeline->setTrackWanted({TrackId::High});
    frameAt(kT0 + ms(16));
    platform->loseDevices();
    platform->deviceFailures.insert("GPU NVIDIA");
    frameAt(kT0 + ms(33));
    ASSERT_TRUE(pipeline->deviceLost());

    std::string error;
    auto attemptsAt = [&](double seconds) {
        clock.setTicks(kT0 + int64_t(seconds * kFreq));
        const size_t before = platform->devicesTried.size();
        const bool goesOn = pipeline->recoverDevice(error);
        return std::pair{goesOn, platform->devicesTried.size() - before};
    };
    EXPECT_EQ(attemptsAt(0.25), (std::pair{true, size_t(1)}));
    EXPECT_TRUE(log.has("GPU: não foi possível refazer o device: GPU NVIDIA: não foi possível criar o device D3D11"));
    EXPECT_EQ(attemptsAt(5.0), (std::pair{true, size_t(0)}));
    EXPECT_EQ(attemptsAt(5.25), (std::pair{true, size_t(1)}));
    EXPECT_EQ(attemptsAt(20.0), (std::pair{true, size_t(0)}));
    EXPECT_EQ(attemptsAt(20.25), (std::pair{false, size_t(1)}));
    EXPECT_EQ(error, "GPU NVIDIA: não foi possível criar o device D3D11");
    EXPECT_TRUE(pipeline->deviceLost());
    pipeline->stopCapture();
    EXPECT_EQ(*platform->liveDevices, 0);

    // The next transmission makes a device of its own; this time one comes back on the second try.
    platform->deviceFailures.clear();
    ASSERT_TRUE(pipeline->startCapture(target, kPadrao, sinkFn(), error)) << error;
    pipeline->setTrackWanted({TrackId::High});
    frameAt(kT0 + 30 * kFreq);
    platform->loseDevices();
    platform->deviceFailures.insert("GPU NVIDIA");
    frameAt(kT0 + 30 * kFreq + ms(16));
    EXPECT_EQ(attemptsAt(30.25), (std::pair{true, size_t(1)}));
    platform->deviceFailures.clear();
    EXPECT_EQ(attemptsAt(35.25), (std::pair{true, size_t(1)}));
    EXPECT_FALSE(pipeline->deviceLost());
    EXPECT_TRUE(high.isOpen);
}

// A switch of source while the device is down is where the rebuilt capture starts; a
// device lost between transmissions is replaced by the next start.
TEST_F(PipelineTest, ALostDeviceKeepsTheSwitchAndIsReplacedByTheNextStart) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    frameAt(kT0 + ms(16));
    platform->loseDevices();
    frameAt(kT0 + ms(33));
    CaptureTarget other = target;
    other.title = "Outra";
    std::string error;
    EXPECT_TRUE(pipeline->switchCapture(other, error));
    ASSERT_TRUE(pipeline->recoverDevice(error)) << error;
    EXPECT_EQ(capture().lastTarget.title, "Outra");
    pipeline->stopCapture();

    platform->loseDevices();
    ASSERT_TRUE(pipeline->startCapture(target, kPadrao, sinkFn(), error)) << error;
    EXPECT_TRUE(log.has("GPU: o device de vídeo foi perdido (DXGI_ERROR_DEVICE_REMOVED (0x887A0005)); um novo "
                        "para esta transmissão"));
    EXPECT_EQ(*platform->liveDevices, 1);
    EXPECT_EQ(platform->devicesTried.size(), 3u);
}

} // namespace

// ---------------------------------------------------------------- degradation

// A rate too low for the picture (a high quantiser for seconds): a moving picture (frames
// that fill their share) keeps its frame rate and goes smaller in a new session; a picture
// of detail (frames far under their share) keeps its size and session and is paced at a
// lower frame rate, its encoder given the rate that gives each frame the same share.
TEST_F(PipelineTest, ATooLowRateCostsSizeOnAMovingPictureAndFramesOnAStillOne) {
    struct Case {
        const char* what;
        uint32_t frameBytes;
        const char* line;
        size_t opens;
        uint32_t width, fps;
        int seconds; // until the first change
    };
    // The kind takes three seconds to learn, the third being the first of the three whose
    // mean quantiser makes a step.
    for (const Case& c : {Case{"motion", 8000, "Trilha Alta: 960x540 a 60 fps (movimento, QP 45, 4000 kbps)", 2, 960, 60, 5},
                          Case{"detail", 400, "Trilha Alta: 1280x720 a 30 fps (detalhe, QP 45, 4000 kbps)", 1, 1280, 30, 5}}) {
        SCOPED_TRACE(c.what);
        platform = nullptr;
        auto p = std::make_unique<ScriptedPlatform>(&clock);
        platform = p.get();
        pipeline = std::make_unique<Pipeline>(std::move(p), clock);
        log.clear();
        start();
        pipeline->setTrackWanted({TrackId::High});
        ScriptedEncoder& high = enc(TrackId::High);
        high.script.qp = 45;
        high.script.frameBytes = c.frameBytes;
        const int64_t t0 = clock.ticksNow();
        const int64_t frameTicks = kFreq / 60;
        // A few frames past the last second (a frame time is a little short of 1/60 s here,
        // and each second is published at the first frame past it).
        for (int i = 0; i < c.seconds * 60 + 10; ++i) frameAt(t0 + i * frameTicks);
        EXPECT_TRUE(log.has(c.line)) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(high.opens.size(), c.opens);
        EXPECT_EQ(high.inputs.back().first, c.width);
        // The next second runs at the rung's frame rate.
        const size_t before = high.encodes.size();
        for (int i = c.seconds * 60 + 10; i < (c.seconds + 1) * 60 + 10; ++i) frameAt(t0 + i * frameTicks);
        EXPECT_NEAR(double(high.encodes.size() - before), double(c.fps), 2.0);
        if (c.opens == 1) {
            // The same session at twice the rate: each of half the frames has its share.
            ASSERT_FALSE(high.bitrates.empty());
            EXPECT_EQ(high.bitrates.back(), 8000u);
            pipeline->setTrackBitrate(TrackId::High, 3000);
            EXPECT_EQ(high.bitrates.back(), 6000u);
        } else {
            EXPECT_EQ(high.opens.back().width, 960u);
            EXPECT_EQ(high.opens.back().fps, 60u);
            EXPECT_EQ(high.opens.back().bitrateKbps, 4000u);
        }
        pipeline->stopCapture();
    }
}

// A picture of detail that went down to a smaller size at the fewest frames (a new session
// at 5 fps) and comes back up: the full size opens a session at those 5 fps, and the next
// rung, with more frames than that session was opened for, opens another one at its rate
// rather than pacing a 5 fps session at 10.
TEST_F(PipelineTest, ARungWithMoreFramesThanItsSessionOpensANewOne) {
    start();
    pipeline->setTrackWanted({TrackId::High});
    ScriptedEncoder& high = enc(TrackId::High);
    high.script.qp = 45;
    high.script.frameBytes = 400; // far under each frame's share: detail
    int64_t t = clock.ticksNow();
    const int64_t frameTicks = kFreq / 60;
    auto run = [&](int seconds) {
        for (int i = 0; i < seconds * 60; ++i) frameAt(t += frameTicks);
    };
    // Down the detail ladder: 30, 15, 10 and 5 fps in the one session, then 960x540.
    for (int s = 0; s < 40 && high.opens.back().width != 960; ++s) run(1);
    ASSERT_EQ(high.opens.back(), (EncoderConfig{Codec::H264, 960, 540, 5, 4000}));
    ASSERT_TRUE(log.has("Trilha Alta: 1280x720 a 5 fps (detalhe, QP 45, 4000 kbps)"));
    const size_t opensAtTheBottom = high.opens.size();

    // An easy picture with twice the rate climbs back: first the size, at 5 fps ...
    high.script.qp = 20;
    pipeline->setTrackBitrate(TrackId::High, 8000);
    for (int s = 0; s < 20 && high.opens.size() == opensAtTheBottom; ++s) run(1);
    ASSERT_EQ(high.opens.size(), opensAtTheBottom + 1);
    EXPECT_EQ(high.opens.back(), (EncoderConfig{Codec::H264, 1280, 720, 5, 8000}));
    // ... then 10 fps: a session of its own, and 10 pictures a second.
    for (int s = 0; s < 20 && high.opens.size() == opensAtTheBottom + 1; ++s) run(1);
    ASSERT_EQ(high.opens.size(), opensAtTheBottom + 2);
    EXPECT_EQ(high.opens.back(), (EncoderConfig{Codec::H264, 1280, 720, 10, 8000}));
    EXPECT_TRUE(log.has("Trilha Alta: 1280x720 a 10 fps (detalhe, QP 20, 8000 kbps)"));
    const size_t before = high.encodes.size();
    run(1);
    EXPECT_NEAR(double(high.encodes.size() - before), 10.0, 1.0);
    pipeline->stopCapture();
}
