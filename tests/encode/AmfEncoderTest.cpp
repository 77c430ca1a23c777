// AmfEncoder against a scripted AMF runtime: the two exports and stand-ins of the
// factory, context, component, surface and buffer interfaces.
#include "encode/AmfEncoder.h"

#include "AmfStubs.h"
#include "GpuEncoderFakes.h"
#include "KeyframeScenarios.h"
#include "LogCapture.h"

#include <components/VideoEncoderVCE.h>
#include <core/Version.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <set>

namespace tz {
namespace {

using test::FakeGpu;
using test::FakeLibrary;
using test::LogCapture;

// Cuts each character to one byte, which is enough for the ASCII property names used here. The
// pointer must not be null.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s.push_back(char(*w));
    return s;
}

// Counted references; the objects belong to the test, so nothing is deleted.
template <typename Base>
class Counted : public Base {
public:
    // Like the runtime's own calls, both return the count after the change. The count is a plain
    // integer, so the fakes expect calls from one thread at a time.
    amf_long AMF_STD_CALL Acquire() override { return ++refs; }
    amf_long AMF_STD_CALL Release() override { return --refs; }
    // Starts at 0, and each function that hands an object out acquires it first. A count of 0 at
    // the end therefore means the encoder gave back all it took; a negative one means it released
    // too often.
    amf_long refs = 0;
};

// One coded picture as the encoder sees it: the bytes, the type of picture and the timestamp
// carried over from its surface.
class FakeBuffer final : public Counted<test::StubBuffer> {
public:
    std::vector<uint8_t> bytes;
    amf_int64 outputType = AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P;
    amf_pts pts = 0; // the picture's, as the encoder passes it on
    amf_pts AMF_STD_CALL GetPts() override { return pts; }
    // A successful query takes a reference, by the usual rule of such interfaces, so the caller
    // has one more to release. An unknown interface leaves `out` and the count untouched.
    AMF_RESULT AMF_STD_CALL QueryInterface(const amf::AMFGuid& id, void** out) override {
        if (!(id == amf::AMFBuffer::IID()) && !(id == amf::AMFData::IID())) return AMF_NO_INTERFACE;
        Acquire();
        *out = static_cast<amf::AMFBuffer*>(this);
        return AMF_OK;
    }
    void* AMF_STD_CALL GetNative() override { return bytes.data(); }
    amf_size AMF_STD_CALL GetSize() override { return bytes.size(); }
    // Knows a single property; any other name gets AMF_NOT_FOUND and leaves `v` as it was.
    AMF_RESULT AMF_STD_CALL GetProperty(const wchar_t* name, amf::AMFVariantStruct* v) const override {
        if (narrow(name) != "OutputDataType") return AMF_NOT_FOUND;
        return amf::AMFVariantAssignInt64(v, outputType);
    }
};

// Wraps one input texture. The encoder reuses it for later pictures from the same texture, so
// `props` holds the last value written for each name, not those of a single picture.
class FakeSurface final : public Counted<test::StubSurface> {
public:
    VideoHandle texture = nullptr;
    std::map<std::string, amf::AMFVariant> props;
    amf_pts pts = 0;
    AMF_RESULT AMF_STD_CALL SetProperty(const wchar_t* name, amf::AMFVariantStruct v) override {
        props[narrow(name)] = amf::AMFVariant(v);
        return AMF_OK;
    }
    void AMF_STD_CALL SetPts(amf_pts p) override { pts = p; }
};

// Declared ahead because the fakes refer to the script while the script holds the fakes by value.
// That is also why their methods are defined after it.
struct Script;

// The encoder component: properties go into the script, pictures go into its queue through
// SubmitInput and leave through QueryOutput.
class FakeComponent final : public Counted<test::StubComponent> {
public:
    explicit FakeComponent(Script& s) : s_(s) {}
    AMF_RESULT AMF_STD_CALL SetProperty(const wchar_t* name, amf::AMFVariantStruct v) override;
    AMF_RESULT AMF_STD_CALL GetProperty(const wchar_t* name, amf::AMFVariantStruct* v) const override;
    AMF_RESULT AMF_STD_CALL Init(amf::AMF_SURFACE_FORMAT format, amf_int32 w, amf_int32 h) override;
    AMF_RESULT AMF_STD_CALL Terminate() override;
    AMF_RESULT AMF_STD_CALL SubmitInput(amf::AMFData* data) override;
    AMF_RESULT AMF_STD_CALL QueryOutput(amf::AMFData** data) override;

private:
    Script& s_;
};

// Hands out surfaces for textures and notes the device it was initialised with.
class FakeContext final : public Counted<test::StubContext> {
public:
    explicit FakeContext(Script& s) : s_(s) {}
    AMF_RESULT AMF_STD_CALL InitDX11(void* device, amf::AMF_DX_VERSION version) override;
    AMF_RESULT AMF_STD_CALL Terminate() override;
    AMF_RESULT AMF_STD_CALL CreateSurfaceFromDX11Native(void* texture, amf::AMFSurface** out,
                                                        amf::AMFSurfaceObserver*) override;

private:
    Script& s_;
};

// Entry point that fakeInit gives to the encoder. It has no reference count to balance, unlike the
// context and the component it hands out.
class FakeFactory final : public test::StubFactory {
public:
    explicit FakeFactory(Script& s) : s_(s) {}
    AMF_RESULT AMF_STD_CALL CreateContext(amf::AMFContext** out) override;
    AMF_RESULT AMF_STD_CALL CreateComponent(amf::AMFContext*, const wchar_t* id, amf::AMFComponent** out) override;

private:
    Script& s_;
};

// The one state all the fakes share: a test sets what the runtime shall answer, the fakes read it
// and note what the encoder did. The records build up over several opens, so a test that wants
// just the latest calls clears them itself.
struct Script {
    // Script.
    amf_uint64 runtimeVersion = AMF_MAKE_FULL_VERSION(1, 4, 34, 0);
    std::deque<AMF_RESULT> initResults; // one per AMFInit call; AMF_OK when empty
    AMF_RESULT contextResult = AMF_OK, dx11Result = AMF_OK, componentResult = AMF_OK, initResult = AMF_OK;
    // A bare name refuses any value of that property; "Profile=257" refuses that one profile and
    // lets the others through.
    std::set<std::string> refused;
    std::deque<AMF_RESULT> submitResults; // AMF_OK when empty
    bool producesOutput = true;
    AMF_RESULT idleResult = AMF_REPEAT; // QueryOutput's answer while nothing is ready
    // Like the runtime: pictures queue inside the encoder and come out in order, each
    // after its own time on the GPU; SubmitInput answers AMF_INPUT_FULL while
    // `capacity` of them wait to be taken.
    size_t capacity = 4;
    // Used up from the front, one entry per picture that gets in; a submission that is refused
    // takes none.
    std::deque<int64_t> gpuMs; // per submitted picture; 0 when empty
    bool surfaceFails = false;
    ManualClock* clock = nullptr;

    // What the encoder did.
    std::vector<amf_uint64> initVersions;
    void* dx11Device = nullptr;
    amf::AMF_DX_VERSION dx11Version{};
    std::wstring componentId;
    std::vector<std::pair<std::string, amf::AMFVariant>> set; // accepted and refused, in order
    // The last value accepted for each name. GetProperty reads it back, and QueryOutput takes its
    // waiting time from the "QueryTimeout" entry.
    std::map<std::string, amf::AMFVariant> accepted;
    amf::AMF_SURFACE_FORMAT format{};
    amf_int32 width = 0, height = 0;
    int contextTerminated = 0, componentTerminated = 0, submits = 0, polls = 0, drained = 0;
    // Refers to a buffer that `buffers` owns.
    struct Queued {
        FakeBuffer* buffer;
        int64_t readyAt; // clock ticks; never when no output is produced
    };
    std::deque<Queued> queue;
    // Real time between QueryOutput calls that found nothing, when the component
    // refused "QueryTimeout" (so QueryOutput returns at once and the caller must wait).
    std::vector<double> idleGapsMs;
    // The default value means no idle poll has happened yet, so the first one sets a starting
    // point and records no gap.
    std::chrono::steady_clock::time_point lastIdlePoll{};
    // Buffers stay here after leaving the queue, and surfaces stay below after their release, so
    // that a test can still check their counts and contents.
    std::deque<std::unique_ptr<FakeBuffer>> buffers;
    std::vector<std::unique_ptr<FakeSurface>> surfaces;
    // Set again by each Init: the first picture of a session is an IDR whether or not one was
    // asked for.
    bool firstOut = true;
    // Not reset by Init, so the numbers run on over several sessions of one test.
    int pictures = 0;

    // Each fake keeps a reference to this very object, so a Script must stay where it was built; a
    // copy's fakes would still work on the original.
    FakeFactory factory{*this};
    FakeContext context{*this};
    FakeComponent component{*this};

    // The two exports are plain C functions with no argument to carry a context, so they reach the
    // script through this pointer. It must be set before the encoder calls either of them.
    static Script* current;
};
Script* Script::current = nullptr;

// The call is recorded before it is judged, so `set` shows refused attempts too. A refusal leaves
// the value accepted earlier in force.
AMF_RESULT AMF_STD_CALL FakeComponent::SetProperty(const wchar_t* name, amf::AMFVariantStruct v) {
    const std::string n = narrow(name);
    s_.set.emplace_back(n, amf::AMFVariant(v));
    std::string key = n;
    if (n == "Profile") key += "=" + std::to_string(v.int64Value);
    if (s_.refused.count(key) || s_.refused.count(n)) return AMF_INVALID_ARG;
    s_.accepted[n] = amf::AMFVariant(v);
    return AMF_OK;
}
// A property that was refused or not yet set is reported as not found, which is how a caller
// learns that its value did not take.
AMF_RESULT AMF_STD_CALL FakeComponent::GetProperty(const wchar_t* name, amf::AMFVariantStruct* v) const {
    auto it = s_.accepted.find(narrow(name));
    if (it == s_.accepted.end()) return AMF_NOT_FOUND;
    return amf::AMFVariantCopy(v, &it->second);
}
// Begins a new session: waiting pictures are forgotten and the next one is an IDR. The arguments
// are noted even when the scripted result is a failure.
AMF_RESULT AMF_STD_CALL FakeComponent::Init(amf::AMF_SURFACE_FORMAT format, amf_int32 w, amf_int32 h) {
    s_.format = format;
    s_.firstOut = true;
    s_.queue.clear();
    s_.width = w;
    s_.height = h;
    return s_.initResult;
}
AMF_RESULT AMF_STD_CALL FakeComponent::Terminate() {
    ++s_.componentTerminated;
    return AMF_OK;
}
// Checks the scripted result first and the room in the queue second. A picture stopped by either
// gets no buffer and no number, so the numbers count the pictures that really went in.
AMF_RESULT AMF_STD_CALL FakeComponent::SubmitInput(amf::AMFData* data) {
    ++s_.submits;
    AMF_RESULT r = AMF_OK;
    if (!s_.submitResults.empty()) {
        r = s_.submitResults.front();
        s_.submitResults.pop_front();
    }
    if (r != AMF_OK) return r;
    if (s_.queue.size() >= s_.capacity) return AMF_INPUT_FULL;
    // The cast is unchecked: the input has to be a surface made by CreateSurfaceFromDX11Native.
    auto* surface = static_cast<FakeSurface*>(data);
    auto buffer = std::make_unique<FakeBuffer>();
    const bool idr = s_.firstOut || surface->props["ForcePictureType"].int64Value == AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
    s_.firstOut = false;
    // The last byte numbers the picture, so a test can tell whose output it holds.
    ++s_.pictures;
    // An Annex B start code, then the H.264 NAL header: 0x65 for an IDR slice, 0x41 for a non-IDR
    // one. The number wraps after 255.
    buffer->bytes = {0, 0, 0, 1, uint8_t(idr ? 0x65 : 0x41), uint8_t(s_.pictures)};
    buffer->outputType = idr ? AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR : AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P;
    buffer->pts = surface->pts;
    int64_t gpuMs = 0;
    if (!s_.gpuMs.empty()) {
        gpuMs = s_.gpuMs.front();
        s_.gpuMs.pop_front();
    }
    // The time is fixed on entry. Changing producesOutput later does not free a picture already
    // queued as never ready; a test has to rewrite its readyAt.
    const int64_t readyAt =
        s_.producesOutput ? s_.clock->ticksNow() + s_.clock->msToTicks(gpuMs) : std::numeric_limits<int64_t>::max();
    s_.queue.push_back({buffer.get(), readyAt});
    s_.buffers.push_back(std::move(buffer));
    return AMF_OK;
}
// Gives out the oldest picture once its time has come. Only the head of the queue is looked at, so
// a slow picture holds back faster ones behind it. Waiting is played by moving the manual clock.
AMF_RESULT AMF_STD_CALL FakeComponent::QueryOutput(amf::AMFData** data) {
    ++s_.polls;
    *data = nullptr;
    auto ready = [&] { return !s_.queue.empty() && s_.queue.front().readyAt <= s_.clock->ticksNow(); };
    if (!ready()) {
        auto it = s_.accepted.find("QueryTimeout");
        if (it != s_.accepted.end()) {
            // The runtime waits up to the time-out for the next output.
            const int64_t timeout = s_.clock->msToTicks(it->second.int64Value);
            // Waits no longer than the head needs. With a time-out of 50 ms, a head due in 150 ms
            // moves the clock by 50 and stays unready, while one due in 20 ms moves it by 20 and
            // is returned by this same call. An empty queue costs the whole time-out.
            const int64_t until = s_.queue.empty() ? timeout : s_.queue.front().readyAt - s_.clock->ticksNow();
            s_.clock->advanceTicks(std::min(timeout, until));
        } else {
            // Real time is measured here, since the manual clock cannot show whether the caller
            // slept or spun.
            const auto now = std::chrono::steady_clock::now();
            if (s_.lastIdlePoll != std::chrono::steady_clock::time_point{})
                s_.idleGapsMs.push_back(std::chrono::duration<double, std::milli>(now - s_.lastIdlePoll).count());
            s_.lastIdlePoll = now;
            s_.clock->advanceMs(1); // the caller's own wait
        }
        // Asked again because the wait above may have moved the clock far enough.
        if (!ready()) return s_.idleResult;
    }
    FakeBuffer* b = s_.queue.front().buffer;
    s_.queue.pop_front();
    // This reference passes to the caller, who has to release it; expectClosed() finds it if that
    // is forgotten.
    b->Acquire();
    *data = b;
    return AMF_OK;
}

// The device and version are noted before the result, so they can be checked after a failure as
// well.
AMF_RESULT AMF_STD_CALL FakeContext::InitDX11(void* device, amf::AMF_DX_VERSION version) {
    s_.dx11Device = device;
    s_.dx11Version = version;
    return s_.dx11Result;
}
AMF_RESULT AMF_STD_CALL FakeContext::Terminate() {
    ++s_.contextTerminated;
    return AMF_OK;
}
// A failure leaves `out` untouched and creates nothing. On success the caller gets the one
// reference, while the script keeps the object itself alive.
AMF_RESULT AMF_STD_CALL FakeContext::CreateSurfaceFromDX11Native(void* texture, amf::AMFSurface** out,
                                                                 amf::AMFSurfaceObserver*) {
    if (s_.surfaceFails) return AMF_DIRECTX_FAILED;
    auto surface = std::make_unique<FakeSurface>();
    surface->texture = texture;
    surface->Acquire();
    *out = surface.get();
    s_.surfaces.push_back(std::move(surface));
    return AMF_OK;
}

// Takes a reference only on success, so after a failure there is nothing for the encoder to
// release.
AMF_RESULT AMF_STD_CALL FakeFactory::CreateContext(amf::AMFContext** out) {
    if (s_.contextResult != AMF_OK) return s_.contextResult;
    s_.context.Acquire();
    *out = &s_.context;
    return AMF_OK;
}
// The id is noted even when the component is then refused.
AMF_RESULT AMF_STD_CALL FakeFactory::CreateComponent(amf::AMFContext*, const wchar_t* id, amf::AMFComponent** out) {
    s_.componentId = id;
    if (s_.componentResult != AMF_OK) return s_.componentResult;
    s_.component.Acquire();
    *out = &s_.component;
    return AMF_OK;
}

AMF_RESULT AMF_CDECL_CALL fakeQueryVersion(amf_uint64* v) {
    *v = Script::current->runtimeVersion;
    return AMF_OK;
}
// Each attempt is noted, so a retry shows up as a second version. The factory is given out on
// success alone.
AMF_RESULT AMF_CDECL_CALL fakeInit(amf_uint64 version, amf::AMFFactory** factory) {
    Script& s = *Script::current;
    s.initVersions.push_back(version);
    AMF_RESULT r = AMF_OK;
    if (!s.initResults.empty()) {
        r = s.initResults.front();
        s.initResults.pop_front();
    }
    if (r == AMF_OK) *factory = &s.factory;
    return r;
}

// Builds an encoder on a scripted library, GPU and clock for each test. Timestamps come from the
// test, and the clock moves as the fake runtime waits, so the two run independently.
class AmfTest : public ::testing::Test {
protected:
    // The script needs its clock and the exports need Script::current before a test can open the
    // encoder, so both are set up first.
    AmfTest() : clock(10'000'000, 0) {
        Script::current = &amf;
        amf.clock = &clock;
        lib.exports = {{"AMFInit", reinterpret_cast<void*>(fakeInit)},
                       {"AMFQueryVersion", reinterpret_cast<void*>(fakeQueryVersion)}};
        encoder = std::make_unique<AmfEncoder>(std::make_unique<FakeLibrary>(lib), gpu, clock);
    }
    // The encoder goes first, as its teardown may still call into the fakes that the script holds.
    ~AmfTest() override {
        encoder.reset();
        Script::current = nullptr;
    }

    // Checks that the encoder gave everything back: references, library loads and GPU resources.
    // It holds after a failed open or a probe as well as after close(), and since the records
    // build up it covers earlier sessions of the test too.
    void expectClosed() {
        EXPECT_FALSE(encoder->isOpen());
        EXPECT_EQ(amf.context.refs, 0);
        EXPECT_EQ(amf.component.refs, 0);
        for (auto& s : amf.surfaces) EXPECT_EQ(s->refs, 0);
        for (auto& b : amf.buffers) EXPECT_EQ(b->refs, 0);
        EXPECT_EQ(lib.loads, lib.unloads);
        EXPECT_TRUE(gpu.balanced());
    }
    // Names and values set on the component, in order, as text.
    std::vector<std::string> setNames() const {
        std::vector<std::string> names;
        for (auto& [name, value] : amf.set) names.push_back(name);
        return names;
    }
    // Seconds to timestamp ticks: 1.5 becomes 15,000,000.
    int64_t at(double seconds) const { return int64_t(seconds * 10'000'000); }

    Script amf;
    FakeLibrary::State lib;
    FakeGpu gpu;
    ManualClock clock;
    test::FakeDevice d3d11;
    VideoDevice device = d3d11.handles();
    test::FakeSurfaces surfaces;
    std::unique_ptr<AmfEncoder> encoder;
    LogCapture log;
};

// Runs one version just below the minimum, the minimum itself and a newer one, then takes away
// first an export and then the whole library.
TEST_F(AmfTest, RuntimeVersionsAndMissingRuntime) {
    struct Case {
        amf_uint64 version;
        bool accepted;
    } cases[] = {{AMF_MAKE_FULL_VERSION(1, 3, 9, 2), false},
                 {AMF_MAKE_FULL_VERSION(1, 4, 0, 0), true},
                 {AMF_MAKE_FULL_VERSION(1, 5, 2, 7), true}};
    for (const Case& c : cases) {
        amf.runtimeVersion = c.version;
        EXPECT_EQ(encoder->probe(device), c.accepted);
        expectClosed();
    }
    // The last two probes passed, so the refusal of the first case must not linger as the current
    // error.
    EXPECT_EQ(encoder->lastError(), "");
    EXPECT_TRUE(log.has("AMF: o driver AMD é antigo demais (AMF 1.3.9; o Tavik Zeraro precisa de 1.4.0 ou mais "
                        "novo). Atualize o driver pelo AMD Software (Adrenalin)."));
    EXPECT_TRUE(log.has("AMF: runtime 1.4.0"));
    EXPECT_TRUE(log.has("AMF: codificador H.264 disponível"));
    EXPECT_EQ(amf.dx11Device, device.device);
    EXPECT_EQ(amf.dx11Version, amf::AMF_DX11_0);
    EXPECT_EQ(amf.componentId, L"AMFVideoEncoderVCE_AVC");
    EXPECT_EQ(lib.lastName, "amfrt64.dll");

    // A library that loads but lacks an export gets another message than one that is absent,
    // because the user's remedy differs: reinstall in one case, install or update in the other.
    lib.exports.erase("AMFQueryVersion");
    EXPECT_FALSE(encoder->probe(device));
    EXPECT_EQ(encoder->lastError(),
              "o driver AMD está incompleto (amfrt64.dll). Reinstale o driver pelo AMD Software (Adrenalin).");
    lib.present = false;
    EXPECT_FALSE(encoder->probe(device));
    EXPECT_EQ(encoder->lastError(), "o driver AMD não tem o codificador de vídeo (amfrt64.dll). Instale ou atualize o "
                                    "driver pelo AMD Software (Adrenalin).");
    expectClosed();
}

// The encoder first asks for 1.5.2. When that is refused it asks for the smaller of 1.5.2 and the
// runtime's own version, here 1.4.29.3.
TEST_F(AmfTest, AmfInitIsRetriedWithTheSmallerVersion) {
    amf.runtimeVersion = AMF_MAKE_FULL_VERSION(1, 4, 29, 3);
    amf.initResults = {AMF_NOT_SUPPORTED};
    EXPECT_TRUE(encoder->probe(device));
    EXPECT_EQ(amf.initVersions,
              (std::vector<amf_uint64>{AMF_MAKE_FULL_VERSION(1, 5, 2, 0), AMF_MAKE_FULL_VERSION(1, 4, 29, 3)}));

    // With runtime 1.6.0 the smaller version is 1.5.2 again, so the same request goes out twice,
    // and the second refusal is final.
    amf.initVersions.clear();
    amf.runtimeVersion = AMF_MAKE_FULL_VERSION(1, 6, 0, 0);
    amf.initResults = {AMF_NOT_SUPPORTED, AMF_FAIL};
    EXPECT_FALSE(encoder->probe(device));
    EXPECT_EQ(amf.initVersions,
              (std::vector<amf_uint64>{AMF_MAKE_FULL_VERSION(1, 5, 2, 0), AMF_MAKE_FULL_VERSION(1, 5, 2, 0)}));
    EXPECT_EQ(encoder->lastError(), "AMFInit falhou (runtime AMF 1.6.0)");
    expectClosed();
}

// Each case breaks one step of the opening, in the order the encoder goes through them, so that
// what the earlier steps acquired has to be released again.
TEST_F(AmfTest, ContextAndComponentFailures) {
    struct Case {
        AMF_RESULT Script::*step;
        AMF_RESULT result;
        std::string text;
    } cases[] = {
        {&Script::contextResult, AMF_FAIL, fmt::format("CreateContext falhou ({})", int(AMF_FAIL))},
        {&Script::dx11Result, AMF_DIRECTX_FAILED, fmt::format("InitDX11 falhou ({})", int(AMF_DIRECTX_FAILED))},
        {&Script::componentResult, AMF_ENCODER_NOT_PRESENT,
         fmt::format("esta placa AMD não tem codificador H.264 (VCE/VCN), ou ele está ocupado por outro programa "
                     "(OBS, gravação do AMD Software). Resultado {}.",
                     int(AMF_ENCODER_NOT_PRESENT))},
        {&Script::initResult, AMF_INVALID_RESOLUTION,
         fmt::format("Init do codificador falhou ({}) para 1280x720@60", int(AMF_INVALID_RESOLUTION))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // `step` picks the result field to spoil. It is put back to AMF_OK at the end of the
        // round, or the next case would stop at this step instead of its own.
        amf.*c.step = c.result;
        EXPECT_FALSE(encoder->open(device, EncoderConfig{}));
        EXPECT_EQ(encoder->lastError(), c.text);
        EXPECT_TRUE(log.has("AMF: " + c.text));
        expectClosed();
        amf.*c.step = AMF_OK;
    }
}

// The codec is checked before the library is touched: no load is counted, so a refusal leaves
// nothing to undo.
TEST_F(AmfTest, Av1IsRefusedBeforeAnythingLoads) {
    EXPECT_FALSE(encoder->open(device, EncoderConfig{Codec::AV1, 1280, 720, 60, 4000}));
    EXPECT_EQ(encoder->lastError(), "só H.264 é suportado por enquanto");
    EXPECT_TRUE(log.has("AMF: só H.264 é suportado por enquanto"));
    EXPECT_EQ(lib.loads, 0);
    EXPECT_FALSE(encoder->supportsAv1());
}

// The order matters as well as the values. In AMF, setting the usage loads defaults for other
// parameters, so it has to come before them or it would overwrite them. The three bitrate
// properties come last, and a later bitrate change sends the same three.
TEST_F(AmfTest, SessionPropertiesInOrder) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{Codec::H264, 1920, 1080, 60, 7000}));
    EXPECT_EQ(setNames(),
              (std::vector<std::string>{"Usage", "Profile", "ProfileLevel", "QualityPreset", "FrameSize", "FrameRate",
                                        "BPicturesPattern", "IDRPeriod", "CABACEnable", "SlicesPerFrame",
                                        "LowLatencyInternal", "RateControlMethod", "RateControlPreanalysisEnable",
                                        "EnforceHRD", "FillerDataEnable", "RateControlSkipFrameEnable",
                                        "InitialVBVBufferFullness", "InColorProfile", "OutColorProfile",
                                        "OutColorTransferChar", "OutColorPrimaries", "FullRangeColor", "QueryTimeout",
                                        "TargetBitrate", "PeakBitrate", "VBVBufferSize"}));
    // The VBV buffer holds one frame's worth of bits: 7,000,000 / 60 = 116,666, with the fraction
    // dropped. The level is written without its point, so 4.2 is 42.
    const std::map<std::string, amf_int64> ints{
        {"Usage", 1}, {"Profile", 257}, {"ProfileLevel", 42}, {"QualityPreset", 0}, {"BPicturesPattern", 0},
        {"IDRPeriod", 0}, {"CABACEnable", 1}, {"SlicesPerFrame", 4}, {"RateControlMethod", 1},
        {"RateControlPreanalysisEnable", 0}, {"InitialVBVBufferFullness", 64}, {"InColorProfile", 1},
        {"OutColorProfile", 1}, {"OutColorTransferChar", 1}, {"OutColorPrimaries", 1}, {"QueryTimeout", 50},
        {"TargetBitrate", 7'000'000}, {"PeakBitrate", 7'000'000}, {"VBVBufferSize", 116'666}};
    for (auto& [name, value] : ints) {
        SCOPED_TRACE(name);
        // The type is asserted before the value is read: a variant is a union, and reading the
        // wrong member would compare meaningless bits.
        ASSERT_EQ(amf.accepted[name].type, amf::AMF_VARIANT_INT64);
        EXPECT_EQ(amf.accepted[name].int64Value, value);
    }
    const std::map<std::string, bool> bools{{"LowLatencyInternal", true}, {"EnforceHRD", true},
                                            {"FillerDataEnable", false}, {"RateControlSkipFrameEnable", false},
                                            {"FullRangeColor", false}};
    for (auto& [name, value] : bools) {
        SCOPED_TRACE(name);
        ASSERT_EQ(amf.accepted[name].type, amf::AMF_VARIANT_BOOL);
        EXPECT_EQ(bool(amf.accepted[name].boolValue), value);
    }
    EXPECT_EQ(amf.accepted["FrameSize"].sizeValue.width, 1920);
    EXPECT_EQ(amf.accepted["FrameSize"].sizeValue.height, 1080);
    EXPECT_EQ(amf.accepted["FrameRate"].rateValue.num, 60u);
    EXPECT_EQ(amf.accepted["FrameRate"].rateValue.den, 1u);
    EXPECT_EQ(amf.format, amf::AMF_SURFACE_NV12);
    EXPECT_EQ(amf.width, 1920);
    EXPECT_EQ(amf.height, 1080);
    EXPECT_TRUE(log.has("AMF: sessão H.264 1920x1080@60 7000 kbps, nível 4.2, perfil Constrained High, período de "
                        "IDR 0"));
}

// Most refusals are survivable: the session opens and the log names what was refused. A refused
// Constrained High falls back to High without being listed. Constrained Baseline has no fallback,
// so its refusal fails the open.
TEST_F(AmfTest, RefusedProfilesAndProperties) {
    struct Case {
        std::set<std::string> refused;
        H264Profile family;
        const char* line; // null: the open fails with `error`
        const char* error;
    } cases[] = {
        {{"Profile=257"}, H264Profile::High,
         "AMF: sessão H.264 1280x720@60 4000 kbps, nível 3.2, perfil High, período de IDR 0", nullptr},
        {{"SlicesPerFrame"}, H264Profile::High,
         "AMF: sessão H.264 1280x720@60 4000 kbps, nível 3.2, perfil Constrained High, período de IDR 0; "
         "propriedades recusadas: SlicesPerFrame",
         nullptr},
        {{"Profile", "IDRPeriod", "FullRangeColor"}, H264Profile::High,
         "AMF: sessão H.264 1280x720@60 4000 kbps, nível 3.2, perfil High, período de IDR -1; propriedades "
         "recusadas: Profile, IDRPeriod, FullRangeColor",
         nullptr},
        {{}, H264Profile::ConstrainedBaseline,
         "AMF: sessão H.264 1280x720@60 4000 kbps, nível 3.2, perfil Constrained Baseline, período de IDR 0",
         nullptr},
        {{"Profile=256"}, H264Profile::ConstrainedBaseline, nullptr, "GPU sem perfil H.264 Constrained Baseline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : c.error);
        amf.refused = c.refused;
        // Values left from the case before would still be answered by GetProperty; the third case,
        // where IDRPeriod is refused, could then read back the old 0 where -1 is expected.
        amf.accepted.clear();
        log.clear();
        EncoderConfig config;
        config.h264Profile = c.family;
        const bool ok = encoder->open(device, config);
        ASSERT_EQ(ok, c.line != nullptr);
        if (ok) {
            EXPECT_TRUE(log.has(c.line));
            if (c.family == H264Profile::ConstrainedBaseline) {
                // Baseline profiles of H.264 do not allow CABAC, so the encoder has to ask for the
                // other entropy coder, CAVLC, which is 2 here.
                EXPECT_EQ(amf.accepted["CABACEnable"].int64Value, 2);
            }
        } else {
            EXPECT_EQ(encoder->lastError(), c.error);
        }
        // Also called when the open failed, so close() has to cope with a session that does not
        // exist and must not release anything twice.
        encoder->close();
        expectClosed();
    }
}

TEST_F(AmfTest, BitrateIsAppliedOnlyWhenItChangesAndARefusalKeepsTheOldOne) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{Codec::H264, 1280, 720, 30, 2500}));
    EXPECT_EQ(encoder->bitrateInForce(), 2500u);
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    // Drops the properties of the opening, so that whatever appears from here on comes from the
    // bitrate calls.
    amf.set.clear();
    // The same rate as the one in force: the next picture goes in without a single property being
    // set.
    encoder->setBitrate(2500);
    ASSERT_TRUE(encoder->encode(s, at(0), out));
    EXPECT_TRUE(amf.set.empty());

    // The new rate is looked for after the next encode(). The buffer follows it: 1,800,000 bits at
    // 30 frames a second make 60,000 per frame.
    encoder->setBitrate(1800);
    ASSERT_TRUE(encoder->encode(s, at(0.1), out));
    EXPECT_EQ(setNames(), (std::vector<std::string>{"TargetBitrate", "PeakBitrate", "VBVBufferSize"}));
    EXPECT_EQ(amf.accepted["VBVBufferSize"].int64Value, 60'000);
    EXPECT_EQ(encoder->bitrateInForce(), 1800u);

    amf.set.clear();
    // The second of the three properties is refused, so the third is not tried and the reported
    // bitrate stays at 1800.
    amf.refused = {"PeakBitrate"};
    encoder->setBitrate(1200);
    ASSERT_TRUE(encoder->encode(s, at(0.2), out));
    EXPECT_EQ(setNames(), (std::vector<std::string>{"TargetBitrate", "PeakBitrate"})); // stops at the refusal
    EXPECT_TRUE(log.has("AMF: o codificador recusou o bitrate de 1200 kbps"));
    EXPECT_EQ(encoder->bitrateInForce(), 1800u);
}

// The picture whose output a stall of the GPU held past 100 ms never reaches the
// viewers: when it comes out later it goes, and the next picture is a key frame, each
// picture handed out under its own timestamp, with no lag left behind.
TEST_F(AmfTest, AStalledPictureIsDroppedWhenItComesAndAKeyFrameFollows) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    // The number of the picture that `out` holds, from its last byte; 0 when it holds none.
    auto picture = [&] { return out.size ? int(out.data[out.size - 1]) : 0; };
    ASSERT_TRUE(encoder->encode(s, at(1.0), out));
    ASSERT_TRUE(encoder->encode(s, at(1.1), out));
    EXPECT_FALSE(out.keyframe);

    // Picture 3 needs 150 ms. Two polls of 50 ms use up the 100 ms the encoder waits, so it gives
    // up with the picture still inside and 50 ms from done.
    amf.gpuMs = {150};
    EXPECT_FALSE(encoder->encode(s, at(1.2), out));
    EXPECT_TRUE(log.has(fmt::format("AMF: nenhum frame codificado ({})", int(AMF_REPEAT))));

    // Picture 3 comes out first and is thrown away, then picture 4 is returned. The viewers lack
    // picture 3, which a normal picture would have built on, so picture 4 is a key frame even
    // though the last IDR was 0.3 s ago.
    ASSERT_TRUE(encoder->encode(s, at(1.3), out)); // within a second of the last IDR
    EXPECT_EQ(out.timestamp, at(1.3));
    EXPECT_EQ(picture(), 4);
    EXPECT_TRUE(out.keyframe);
    EXPECT_EQ(amf.surfaces[0]->props["ForcePictureType"].int64Value, AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR);

    // One key frame repairs the loss; the picture after it is a normal one again.
    ASSERT_TRUE(encoder->encode(s, at(1.4), out));
    EXPECT_EQ(out.timestamp, at(1.4));
    EXPECT_EQ(picture(), 5);
    EXPECT_FALSE(out.keyframe);
    encoder->close();
    expectClosed();
}

// AMF_INPUT_FULL: the outputs waiting in the encoder are taken in order (none dropped
// on the floor unseen) and the picture goes in again.
TEST_F(AmfTest, InputFullTakesTheWaitingOutputsAndSubmitsAgain) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    // Room for a single picture, so one that is late blocks the next.
    amf.capacity = 1;
    ASSERT_TRUE(encoder->encode(s, at(1.0), out));
    amf.gpuMs = {150};
    EXPECT_FALSE(encoder->encode(s, at(1.1), out)); // still inside the encoder
    const int submits = amf.submits;
    // Picture 2 still fills the queue, so the first submission is refused. Once it has been taken
    // out, after its remaining 50 ms, the second submission goes in. The refused attempt got no
    // number, which is why the output is number 3.
    ASSERT_TRUE(encoder->encode(s, at(1.2), out));
    EXPECT_EQ(amf.submits - submits, 2); // full once, then taken
    EXPECT_EQ(out.timestamp, at(1.2));
    EXPECT_EQ(out.data[out.size - 1], 3);
    EXPECT_TRUE(out.keyframe) << "the picture before it was lost";
    EXPECT_TRUE(amf.queue.empty());

    // A queue that stays full for 100 ms fails the picture; it never went in.
    amf.capacity = 0;
    // With no room at all each submission is refused, and there is no output to take that would
    // make space.
    EXPECT_FALSE(encoder->encode(s, at(1.3), out));
    EXPECT_TRUE(log.has(fmt::format("AMF: SubmitInput falhou ({})", int(AMF_INPUT_FULL))));
    amf.capacity = 1;
    // No key frame this time: the failed picture did not enter the encoder, so no later picture
    // refers to it and nothing is missing for the viewers.
    ASSERT_TRUE(encoder->encode(s, at(1.4), out));
    EXPECT_FALSE(out.keyframe);
    encoder->close();
    expectClosed();
}

TEST_F(AmfTest, NoOutputWithin100MsFailsThePicture) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    // A marker value: a failed encode() must leave the caller's frame as it was.
    out.size = 99;
    amf.producesOutput = false;
    EXPECT_FALSE(encoder->encode(s, at(1), out));
    EXPECT_TRUE(log.has(fmt::format("AMF: nenhum frame codificado ({})", int(AMF_REPEAT))));
    EXPECT_EQ(amf.polls, 2); // the runtime waits up to its 50 ms query time-out per poll
    EXPECT_EQ(out.size, 99u);

    amf.polls = 0;
    // AMF_REPEAT means "not yet" and is polled again; a real error ends the wait on the first
    // poll.
    amf.idleResult = AMF_FAIL;
    EXPECT_FALSE(encoder->encode(s, at(2), out));
    EXPECT_EQ(amf.polls, 1);
    EXPECT_TRUE(log.has(fmt::format("AMF: nenhum frame codificado ({})", int(AMF_FAIL))));

    // The two come out at last, ahead of the third.
    for (auto& q : amf.queue) q.readyAt = clock.ticksNow();
    amf.producesOutput = true;
    amf.idleResult = AMF_REPEAT;
    ASSERT_TRUE(encoder->encode(s, at(3), out));
    // Pictures 1 and 2 were given up, so the first one delivered after them has to stand on its
    // own.
    EXPECT_TRUE(out.keyframe);
    EXPECT_EQ(out.timestamp, at(3));
    EXPECT_EQ(out.data[out.size - 1], 3);
}

// A driver that refuses "QueryTimeout" returns from QueryOutput at once: the wait for
// the picture then sleeps between polls instead of spinning on a core.
TEST_F(AmfTest, WithoutTheQueryTimeoutTheWaitSleeps) {
    amf.refused = {"QueryTimeout"};
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    EXPECT_TRUE(log.hasSubstring("; propriedades recusadas: QueryTimeout"));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    amf.producesOutput = false;
    EXPECT_FALSE(encoder->encode(s, at(1), out));
    // Each idle poll moves the manual clock by 1 ms, so the 100 ms limit allows about a hundred
    // polls; 50 is a loose floor. It is an assertion because the smallest element of an empty list
    // could not be read.
    ASSERT_GE(amf.idleGapsMs.size(), 50u);
    // The smallest gap is checked, not the average, so even one poll without a sleep before it
    // shows. The bound is a little under 1 ms to allow for measuring.
    EXPECT_GE(*std::min_element(amf.idleGapsMs.begin(), amf.idleGapsMs.end()), 0.9);
}

// A newcomer's key frame whose picture failed to go in stays owed, at once.
TEST_F(AmfTest, NewcomerKeyFrameComesAtOnce) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    // The shared scenario calls this to choose whether the next submission fails. Clearing first
    // keeps a failure that was not used up from hitting a later picture.
    test::expectNewcomerKeyFrameAtOnce(*encoder, surfaces.at(0), at(1), [&](bool fail) {
        amf.submitResults.clear();
        if (fail) amf.submitResults.push_back(AMF_FAIL);
    });
}

// Follows one session through its textures, the spacing of requested key frames and a close with
// requests pending, then a second session that must start fresh.
TEST_F(AmfTest, SurfacesKeyFramesAndClose) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    EncodedFrame out;
    // Four textures are accepted, each with a surface of its own. Only the first picture is a key
    // frame, so a new texture alone does not cause one.
    for (size_t i = 0; i < 4; ++i) {
        VideoSurface s = surfaces.at(i);
        ASSERT_TRUE(encoder->encode(s, at(10.0 + 0.1 * double(i)), out));
        EXPECT_EQ(out.keyframe, i == 0);
    }
    // A fifth texture is refused before a surface is made for it, and the session goes on working
    // with the four it knows.
    VideoSurface fifth = surfaces.at(4);
    EXPECT_FALSE(encoder->encode(fifth, at(10.5), out));
    EXPECT_TRUE(log.has("AMF: mais texturas de entrada do que o esperado"));
    EXPECT_EQ(amf.surfaces.size(), 4u);

    VideoSurface s = surfaces.at(1);
    // The last IDR was at 10.0. At 10.6 the request has to wait; at 11.0, exactly one second after
    // it, the request is served. A request inside the second is postponed, not lost.
    encoder->requestKeyframe();
    ASSERT_TRUE(encoder->encode(s, at(10.6), out)); // within a second of the first IDR
    EXPECT_FALSE(out.keyframe);
    // The surface is reused, so the type has to be written for each picture, also when nothing is
    // forced; otherwise an earlier IDR request would stick to the texture.
    EXPECT_EQ(amf.surfaces[1]->props["ForcePictureType"].int64Value, 0);
    EXPECT_FALSE(amf.surfaces[1]->props["InsertSPS"].boolValue);
    ASSERT_TRUE(encoder->encode(s, at(11.0), out));
    EXPECT_TRUE(out.keyframe);
    EXPECT_EQ(amf.surfaces[1]->props["ForcePictureType"].int64Value, 2);
    // The parameter sets go with the key frame, because a decoder that joins at this picture
    // cannot start without them.
    EXPECT_TRUE(amf.surfaces[1]->props["InsertSPS"].boolValue);
    EXPECT_TRUE(amf.surfaces[1]->props["InsertPPS"].boolValue);
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), amf.buffers.back()->bytes);

    // Both are left pending on purpose: no picture follows before the close to carry them out.
    encoder->requestKeyframe();
    encoder->setBitrate(999);
    encoder->close();
    EXPECT_EQ(amf.componentTerminated, 1);
    EXPECT_EQ(amf.contextTerminated, 1);
    expectClosed();
    // Nothing pending survives a close.
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    // Back to the default configuration's rate, not the 999 asked for before the close.
    EXPECT_EQ(encoder->bitrateInForce(), 4000u);
    VideoSurface again = surfaces.at(0);
    ASSERT_TRUE(encoder->encode(again, at(20), out));
    // Two seconds after the session's first IDR the spacing rule would let a request through, so a
    // leftover one would show here as a key frame.
    ASSERT_TRUE(encoder->encode(again, at(22), out));
    EXPECT_FALSE(out.keyframe);

    // The second session has used texture 0 alone. Texture 2 had a surface in the first session,
    // but close() dropped it, so a new one is needed and its failure reaches the caller.
    amf.surfaceFails = true;
    VideoSurface other = surfaces.at(2);
    EXPECT_FALSE(encoder->encode(other, at(23), out));
    EXPECT_TRUE(log.has(fmt::format("AMF: CreateSurfaceFromDX11Native falhou ({})", int(AMF_DIRECTX_FAILED))));
}

} // namespace
} // namespace tz
