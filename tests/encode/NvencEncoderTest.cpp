// NvencEncoder against a scripted NVENC runtime: the two exports and the function
// list they fill, recording what the encoder asks for.
#include "encode/NvencEncoder.h"

#include "GpuEncoderFakes.h"
#include "KeyframeScenarios.h"
#include "LogCapture.h"
#include "video/NvencTuning.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace tz {
namespace {

using test::FakeGpu;
using test::FakeLibrary;
using test::LogCapture;

// GUID is 16 bytes with no padding, so comparing raw memory gives the same answer as comparing
// field by field.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Major 13 sits in the low byte and minor 0 in bits 24 to 27, so apiOf(kApi130) is 13 * 16 + 0 =
// 0xD0, which equals the default maxVersion below.
constexpr uint32_t kApi130 = 13u;

// The API a structure version or apiVersion stamps, as major * 16 + minor (the form of
// NvEncodeAPIGetMaxSupportedVersion): major in the low byte, minor in bits 24 to 27.
uint32_t apiOf(uint32_t version) { return (version & 0xFF) << 4 | (version >> 24 & 0xF); }

// The runtime's state for one test. A test sets the first half before calling the encoder; the
// fake functions fill in the second half, which the test then checks. The fakes are plain
// functions that ignore their session argument, so they find this object through the static
// `current`.
struct FakeNvenc {
    // Script. The oldest runtime the program takes: API 13.0 (drivers 570 and newer,
    // the R580 branch being the last for Maxwell, Pascal and Volta cards).
    uint32_t maxVersion = 0xD0;
    // A failing value is returned before the function list is filled, so the encoder then has no
    // runtime function to call, not even the one for the error text.
    NVENCSTATUS createStatus = NV_ENC_SUCCESS;
    NVENCSTATUS openStatus = NV_ENC_SUCCESS;
    // Makes a failed open still write a session handle and count it in `sessions`. The count
    // returns to zero only if the encoder destroys that handle.
    bool handleOnFailedOpen = false;
    std::vector<GUID> codecs{NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_AV1_GUID};
    std::vector<GUID> profiles{NV_ENC_H264_PROFILE_BASELINE_GUID, NV_ENC_H264_PROFILE_HIGH_GUID,
                               NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID};
    // Returned after the request has been recorded, so refused changes appear in `reconfigured`
    // too.
    NVENCSTATUS reconfigureStatus = NV_ENC_SUCCESS;
    NVENCSTATUS registerStatus = NV_ENC_SUCCESS;
    // Applies to real pictures only; an EOS picture succeeds whatever this holds.
    NVENCSTATUS encodeStatus = NV_ENC_SUCCESS;
    uint32_t qp = 27;

    // What the encoder did.
    int sessions = 0; // open now
    int destroyed = 0;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS openParams{};
    uint32_t functionListVersion = 0;
    GUID presetAsked{};
    NV_ENC_TUNING_INFO tuningAsked{};
    // A shallow copy: its encodeConfig pointer still leads to the encoder's own memory. Read
    // settings from `config`, which holds a copy by value.
    NV_ENC_INITIALIZE_PARAMS init{};
    NV_ENC_CONFIG config{};
    // Configurations copied by value for the same reason as `config`. Entry i belongs to entry i
    // of reconfigureParams, as both are pushed in one call.
    std::vector<NV_ENC_CONFIG> reconfigured;
    std::vector<NV_ENC_RECONFIGURE_PARAMS> reconfigureParams;
    int registered = 0;
    int unregistered = 0;
    std::vector<void*> registeredTextures;
    std::vector<uint32_t> pictureFlags; // encodePicFlags of every picture, EOS included
    int mapped = 0;
    int unmapped = 0;
    // Belongs to the session, not the test: every successful open clears it, so the next session
    // starts with an IDR again.
    bool firstPictureOut = false;
    // Never reset between sessions. It becomes the last byte of each picture, so consecutive
    // pictures differ.
    uint32_t counter = 0;
    std::vector<uint8_t> bitstream;

    // Set by the fixture for the length of a test and null outside it, so no fake may be called
    // before the fixture's constructor or after its destructor.
    static FakeNvenc* current;
    static constexpr const char* kLastError = "erro do runtime";
};
FakeNvenc* FakeNvenc::current = nullptr;

#define F (*FakeNvenc::current)
// Opaque non-null tokens. Nothing dereferences them, so the addresses need not be valid.
void* const kSession = reinterpret_cast<void*>(0x5E55);
void* const kBitstream = reinterpret_cast<void*>(0xB17);

// The version check comes before the scripted status. With maxVersion 0xC2, an apiVersion of 13
// reads as 0xD0, which is greater, so the session is refused whatever openStatus says.
NVENCSTATUS NVENCAPI fakeOpen(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
    F.openParams = *p;
    // Like the driver: a session of a newer API than its own is refused.
    if (apiOf(p->apiVersion) > F.maxVersion || apiOf(p->version) > F.maxVersion) {
        *encoder = nullptr;
        return NV_ENC_ERR_INVALID_VERSION;
    }
    if (F.openStatus != NV_ENC_SUCCESS) {
        *encoder = F.handleOnFailedOpen ? kSession : nullptr;
        if (F.handleOnFailedOpen) ++F.sessions;
        return F.openStatus;
    }
    ++F.sessions;
    F.firstPictureOut = false;
    *encoder = kSession;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakeGuidCount(void*, uint32_t* n) {
    *n = uint32_t(F.codecs.size());
    return NV_ENC_SUCCESS;
}
// Copies no more than the caller has room for and reports the number actually written, so a list
// longer than the caller's array cannot overrun it.
NVENCSTATUS NVENCAPI fakeGuids(void*, GUID* out, uint32_t room, uint32_t* n) {
    *n = std::min(room, uint32_t(F.codecs.size()));
    std::copy_n(F.codecs.begin(), *n, out);
    return NV_ENC_SUCCESS;
}
// Profiles are scripted for H.264 only; asking for another codec's profiles is an error here. The
// function list below provides no profile count, just this call.
NVENCSTATUS NVENCAPI fakeProfiles(void*, GUID codec, GUID* out, uint32_t room, uint32_t* n) {
    if (!sameGuid(codec, NV_ENC_CODEC_H264_GUID)) return NV_ENC_ERR_INVALID_PARAM;
    *n = std::min(room, uint32_t(F.profiles.size()));
    std::copy_n(F.profiles.begin(), *n, out);
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakePresetConfig(void*, GUID, GUID preset, NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* c) {
    F.presetAsked = preset;
    F.tuningAsked = tuning;
    // A preset's own choices that the encoder must leave alone or replace.
    c->presetCfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
    // A marker no test sets otherwise: H264SessionSettings expects to find 7 again, which proves
    // the encoder started from the preset's configuration. The mode above and frameIntervalP below
    // are the values it must replace, with CBR and 1.
    c->presetCfg.rcParams.lookaheadDepth = 7;
    c->presetCfg.frameIntervalP = 3;
    return NV_ENC_SUCCESS;
}
// `init` is recorded before the version check and `config` after it, so after a refusal `config`
// still holds what the last accepted session used.
NVENCSTATUS NVENCAPI fakeInitialize(void*, NV_ENC_INITIALIZE_PARAMS* p) {
    F.init = *p;
    if (apiOf(p->version) > F.maxVersion || apiOf(p->encodeConfig->version) > F.maxVersion)
        return NV_ENC_ERR_INVALID_VERSION;
    F.config = *p->encodeConfig;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakeCreateBitstream(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* b) {
    b->bitstreamBuffer = kBitstream;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakeDestroyBitstream(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }
NVENCSTATUS NVENCAPI fakeRegister(void*, NV_ENC_REGISTER_RESOURCE* r) {
    // Refuses before touching the counters, so `registered` and registeredTextures hold successes
    // only.
    if (F.registerStatus != NV_ENC_SUCCESS) return F.registerStatus;
    EXPECT_EQ(r->bufferFormat, NV_ENC_BUFFER_FORMAT_NV12);
    EXPECT_EQ(r->resourceType, NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX);
    ++F.registered;
    F.registeredTextures.push_back(r->resourceToRegister);
    // The texture pointer doubles as the registration handle, and fakeMap passes it on as the
    // mapped resource.
    r->registeredResource = r->resourceToRegister;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakeUnregister(void*, NV_ENC_REGISTERED_PTR) {
    ++F.unregistered;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakeMap(void*, NV_ENC_MAP_INPUT_RESOURCE* m) {
    ++F.mapped;
    m->mappedResource = m->registeredResource;
    m->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakeUnmap(void*, NV_ENC_INPUT_PTR) {
    ++F.unmapped;
    return NV_ENC_SUCCESS;
}
// The order matters. Flags are recorded first, so EOS and failed pictures are in pictureFlags too.
// EOS then leaves before the scripted status. A failed picture leaves before firstPictureOut is
// set, so the session's opening IDR is still to come on the next success.
NVENCSTATUS NVENCAPI fakeEncode(void*, NV_ENC_PIC_PARAMS* p) {
    F.pictureFlags.push_back(p->encodePicFlags);
    if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) return NV_ENC_SUCCESS;
    if (F.encodeStatus != NV_ENC_SUCCESS) return F.encodeStatus;
    // Like the hardware: the session's first picture is an IDR, later ones only when forced.
    const bool idr = !F.firstPictureOut || (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR);
    F.firstPictureOut = true;
    // Byte 4 carries the picture type: 0x65 for an IDR, 0x41 otherwise. fakeLock reads it back
    // from there, so both functions must agree on the position and the value.
    F.bitstream = {0, 0, 0, 1, uint8_t(idr ? 0x65 : 0x41), uint8_t(++F.counter)};
    return NV_ENC_SUCCESS;
}
// Hands out a pointer into F.bitstream rather than a copy. The next successful fakeEncode
// overwrites those bytes, so a test must compare a frame before encoding another.
NVENCSTATUS NVENCAPI fakeLock(void*, NV_ENC_LOCK_BITSTREAM* l) {
    l->bitstreamBufferPtr = F.bitstream.data();
    l->bitstreamSizeInBytes = uint32_t(F.bitstream.size());
    l->pictureType = F.bitstream[4] == 0x65 ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    l->frameAvgQP = F.qp;
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI fakeUnlock(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }
NVENCSTATUS NVENCAPI fakeReconfigure(void*, NV_ENC_RECONFIGURE_PARAMS* p) {
    F.reconfigureParams.push_back(*p);
    F.reconfigured.push_back(*p->reInitEncodeParams.encodeConfig);
    return F.reconfigureStatus;
}
// Destroying one session twice drives `sessions` to -1, so a check for zero catches a double
// destroy as well as a leak.
NVENCSTATUS NVENCAPI fakeDestroy(void*) {
    --F.sessions;
    ++F.destroyed;
    return NV_ENC_SUCCESS;
}
const char* NVENCAPI fakeLastError(void*) { return FakeNvenc::kLastError; }

NVENCSTATUS NVENCAPI fakeGetMaxVersion(uint32_t* v) {
    *v = F.maxVersion;
    return NV_ENC_SUCCESS;
}
// Records the version first, then applies the scripted status, then the version limit. The
// pointers are written only on success; entries not assigned here stay as the caller left them.
NVENCSTATUS NVENCAPI fakeCreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    F.functionListVersion = list->version;
    if (F.createStatus != NV_ENC_SUCCESS) return F.createStatus;
    if (apiOf(list->version) > F.maxVersion) return NV_ENC_ERR_INVALID_VERSION;
    list->nvEncOpenEncodeSessionEx = fakeOpen;
    list->nvEncGetEncodeGUIDCount = fakeGuidCount;
    list->nvEncGetEncodeGUIDs = fakeGuids;
    list->nvEncGetEncodeProfileGUIDs = fakeProfiles;
    list->nvEncGetEncodePresetConfigEx = fakePresetConfig;
    list->nvEncInitializeEncoder = fakeInitialize;
    list->nvEncCreateBitstreamBuffer = fakeCreateBitstream;
    list->nvEncDestroyBitstreamBuffer = fakeDestroyBitstream;
    list->nvEncRegisterResource = fakeRegister;
    list->nvEncUnregisterResource = fakeUnregister;
    list->nvEncMapInputResource = fakeMap;
    list->nvEncUnmapInputResource = fakeUnmap;
    list->nvEncEncodePicture = fakeEncode;
    list->nvEncLockBitstream = fakeLock;
    list->nvEncUnlockBitstream = fakeUnlock;
    list->nvEncReconfigureEncoder = fakeReconfigure;
    list->nvEncDestroyEncoder = fakeDestroy;
    list->nvEncGetLastErrorString = fakeLastError;
    return NV_ENC_SUCCESS;
}
#undef F

// Connects one encoder to the scripted runtime, library, GPU and clock. Tests change `nv` and
// `lib` between calls on the same encoder, and the changes take effect at its next call.
class NvencTest : public ::testing::Test {
protected:
    // 10'000'000 is also the factor in at(); keep the two equal so that picture times and the
    // clock share one unit.
    NvencTest() : clock(10'000'000, 0) {
        FakeNvenc::current = &nv;
        lib.exports = {{"NvEncodeAPIGetMaxSupportedVersion", reinterpret_cast<void*>(fakeGetMaxVersion)},
                       {"NvEncodeAPICreateInstance", reinterpret_cast<void*>(fakeCreateInstance)}};
        encoder = std::make_unique<NvencEncoder>(std::make_unique<FakeLibrary>(lib), gpu, clock);
    }
    ~NvencTest() override {
        // The encoder goes first because closing an open session calls the fakes, which need
        // FakeNvenc::current.
        encoder.reset();
        // The tuning is set through a free function and outlives the encoder, so without this a
        // test that sets it would change the sessions of the tests after it.
        setNvencTuning(std::nullopt);
        FakeNvenc::current = nullptr;
    }

    // Everything the runtime handed out was given back and the library unloaded.
    void expectClosed() {
        EXPECT_FALSE(encoder->isOpen());
        // Zero means exactly one destroy for each session handed out, including handles from
        // failed opens.
        EXPECT_EQ(nv.sessions, 0);
        EXPECT_EQ(lib.loads, lib.unloads);
        EXPECT_FALSE(lib.loaded);
        EXPECT_TRUE(gpu.balanced());
    }

    // Converts seconds to ticks of 100 ns: at(0.1) is 1'000'000. Fractions of a tick are cut off.
    int64_t at(double seconds) const { return int64_t(seconds * 10'000'000); }

    FakeNvenc nv;
    FakeLibrary::State lib;
    FakeGpu gpu;
    ManualClock clock;
    test::FakeDevice d3d11;
    VideoDevice device = d3d11.handles();
    test::FakeSurfaces surfaces;
    // Declared after the state it works with, so it would be destroyed before that state even
    // without the explicit reset in the destructor.
    std::unique_ptr<NvencEncoder> encoder;
    LogCapture log;
};

// A 13.0 runtime (drivers 570 to 60x, among them the last ones of GTX 900 and 10 cards)
// opens sessions; only one older than 13.0 is refused.
TEST_F(NvencTest, RuntimeVersionBelow130IsRefusedWithTheDriversVersion) {
    // The values are major * 16 + minor: 0xC2 is 12.2 and 0xD1 is 13.1. The newest refused version
    // here is 12.2 and the oldest accepted one is 13.0.
    struct Case {
        uint32_t version;
        const char* shown; // empty: accepted
    } cases[] = {{0xD0, ""}, {0xC2, "NVENC 12.2"}, {0xC0, "NVENC 12.0"}, {0xD1, ""}, {0xE0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // One encoder serves all the cases, so it must read the runtime's version anew at each
        // probe instead of keeping the first answer.
        nv.maxVersion = c.version;
        const bool ok = encoder->probe(device);
        EXPECT_EQ(ok, *c.shown == 0) << encoder->lastError();
        if (ok) {
            EXPECT_TRUE(encoder->open(device, EncoderConfig{})) << encoder->lastError();
            encoder->close();
        } else {
            const std::string text = fmt::format(
                "o driver NVIDIA é antigo demais ({}; o Tavik Zeraro precisa de 13.0). Atualize o driver pelo "
                "GeForce Experience, NVIDIA App ou site da NVIDIA.",
                c.shown);
            EXPECT_EQ(encoder->lastError(), text);
            EXPECT_TRUE(log.has("NVENC: " + text));
        }
        // Holds for both outcomes: a refused probe must unload the library just as a closed
        // session does.
        expectClosed();
    }
    EXPECT_EQ(lib.lastName, "nvEncodeAPI64.dll");
}

TEST_F(NvencTest, MissingRuntimeOrExportsAndFailedInstance) {
    lib.present = false;
    EXPECT_FALSE(encoder->probe(device));
    EXPECT_EQ(encoder->lastError(), "o driver NVIDIA não tem o codificador de vídeo (nvEncodeAPI64.dll). Reinstale o "
                                    "driver pelo site da NVIDIA.");
    lib.present = true;
    // The library now loads but lacks one of its two exports. That must give a different message
    // from a missing library, and the library must still be unloaded.
    lib.exports.erase("NvEncodeAPICreateInstance");
    EXPECT_FALSE(encoder->open(device, EncoderConfig{}));
    EXPECT_EQ(encoder->lastError(),
              "o driver NVIDIA está incompleto (nvEncodeAPI64.dll). Reinstale o driver pelo site da NVIDIA.");
    expectClosed();
    lib.exports["NvEncodeAPICreateInstance"] = reinterpret_cast<void*>(fakeCreateInstance);
    nv.createStatus = NV_ENC_ERR_INVALID_PTR;
    EXPECT_FALSE(encoder->probe(device));
    // Nothing follows the colon because the function list was never filled, so there is no runtime
    // function to ask for an error text. Compare the generic case in the next test, which ends
    // with kLastError.
    EXPECT_EQ(encoder->lastError(), "NvEncodeAPICreateInstance falhou (status 6): ");
    expectClosed();
}

TEST_F(NvencTest, OpenSessionStatusTable) {
    const std::string noNvenc =
        "esta placa não tem codificador de vídeo (NVENC). Alguns modelos de entrada, como a GT 1030, não têm.";
    const std::string busy = "o codificador de vídeo da placa está ocupado. Feche OBS, gravação da NVIDIA "
                             "(ShadowPlay/Instant Replay) ou outro programa que esteja gravando a tela.";
    // Statuses with the same remedy share one text. A status without a text of its own falls back
    // to the function name, the number and the runtime's message, as NV_ENC_ERR_GENERIC does with
    // 20.
    struct Case {
        NVENCSTATUS status;
        std::string text;
    } cases[] = {
        {NV_ENC_ERR_NO_ENCODE_DEVICE, noNvenc},
        {NV_ENC_ERR_UNSUPPORTED_DEVICE, noNvenc},
        {NV_ENC_ERR_OUT_OF_MEMORY, busy},
        {NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY, busy},
        {NV_ENC_ERR_INVALID_VERSION, "o driver NVIDIA é antigo demais. Atualize o driver."},
        {NV_ENC_ERR_GENERIC, "NvEncOpenEncodeSessionEx falhou (status 20): erro do runtime"},
    };
    nv.handleOnFailedOpen = true; // some drivers hand out a handle even then; it must be destroyed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        nv.openStatus = c.status;
        EXPECT_FALSE(encoder->open(device, EncoderConfig{}));
        EXPECT_EQ(encoder->lastError(), c.text);
        EXPECT_TRUE(log.has("NVENC: " + c.text));
        // fakeOpen counted a session although it failed, so this passes only if the encoder
        // destroyed the handle it was given.
        expectClosed();
    }
    nv.openStatus = NV_ENC_SUCCESS;
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    // A successful open must also clear the text left by the failures above.
    EXPECT_EQ(encoder->lastError(), "");
    // The session asks for API 13.0, in its own field and in every structure version.
    EXPECT_EQ(nv.openParams.apiVersion, kApi130);
    EXPECT_EQ(nv.openParams.deviceType, NV_ENC_DEVICE_TYPE_DIRECTX);
    EXPECT_EQ(nv.openParams.device, device.device);
    EXPECT_EQ(apiOf(nv.functionListVersion), 0xD0u);
    EXPECT_EQ(apiOf(nv.openParams.version), 0xD0u);
    EXPECT_EQ(apiOf(nv.init.version), 0xD0u);
    EXPECT_EQ(apiOf(nv.config.version), 0xD0u);
}

TEST_F(NvencTest, H264ProfileChoice) {
    const GUID high = NV_ENC_H264_PROFILE_HIGH_GUID, constrained = NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID,
               main = NV_ENC_H264_PROFILE_MAIN_GUID, baseline = NV_ENC_H264_PROFILE_BASELINE_GUID;
    // Constrained High wins over High when both are offered, and High is taken when it stands
    // alone. Main never stands in for High, and an empty list fails like a list without a match.
    // The order in which the runtime lists profiles must not matter, as the fifth case shows.
    struct Case {
        std::vector<GUID> profiles;
        H264Profile family;
        const char* chosen; // null: the open fails with `error`
        const char* error;
        bool cavlc;
    } cases[] = {
        {{high, constrained}, H264Profile::High, "Constrained High", nullptr, false},
        {{main, high}, H264Profile::High, "High", nullptr, false},
        {{main, baseline}, H264Profile::High, nullptr, "GPU sem perfil H.264 High", false},
        {{}, H264Profile::High, nullptr, "GPU sem perfil H.264 High", false},
        {{high, baseline, constrained}, H264Profile::ConstrainedBaseline, "Constrained Baseline", nullptr, true},
        {{high, constrained}, H264Profile::ConstrainedBaseline, nullptr, "GPU sem perfil H.264 Constrained Baseline",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen ? c.chosen : c.error);
        nv.profiles = c.profiles;
        // Drops the previous case's lines, so the session line checked below can come only from
        // this open.
        log.clear();
        EncoderConfig config{Codec::H264, 1280, 720, 60, 4000};
        config.h264Profile = c.family;
        const bool ok = encoder->open(device, config);
        ASSERT_EQ(ok, c.chosen != nullptr);
        if (!ok) {
            EXPECT_EQ(encoder->lastError(), c.error);
            expectClosed();
            continue;
        }
        // Maps the logged name to the GUID the runtime must receive. "Constrained Baseline" falls
        // to the last branch: the session is configured with the baseline GUID, and CAVLC is
        // checked separately.
        const GUID expected = std::string_view(c.chosen) == "High"               ? high
                              : std::string_view(c.chosen) == "Constrained High" ? constrained
                                                                                  : baseline;
        EXPECT_TRUE(sameGuid(nv.config.profileGUID, expected));
        EXPECT_EQ(nv.config.encodeCodecConfig.h264Config.entropyCodingMode == NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC,
                  c.cavlc);
        // 1280x720 is 80 * 45 = 3600 macroblocks, or 216,000 a second at 60 fps, exactly the limit
        // of level 3.2 in H.264.
        EXPECT_TRUE(log.has(fmt::format("NVENC: sessão H.264 1280x720@60 4000 kbps, nível 3.2, perfil {}, "
                                        "preset P4, AQ não, multipass não",
                                        c.chosen)));
        encoder->close();
    }
}

TEST_F(NvencTest, H264SessionSettings) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{Codec::H264, 1920, 1080, 60, 7000}));
    const NV_ENC_CONFIG& c = nv.config;
    // No periodic key frames: after the session's first IDR, another comes only when the encoder
    // forces it.
    EXPECT_EQ(c.gopLength, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(c.frameIntervalP, 1);
    EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
    EXPECT_EQ(c.rcParams.averageBitRate, 7'000'000u);
    EXPECT_EQ(c.rcParams.maxBitRate, 7'000'000u);
    // One frame's share of the bitrate, rounded down: 7,000,000 / 60 = 116,666. The buffer
    // therefore follows both bitrate and frame rate.
    EXPECT_EQ(c.rcParams.vbvBufferSize, 116'666u);
    EXPECT_EQ(c.rcParams.vbvInitialDelay, 116'666u);
    EXPECT_EQ(c.rcParams.multiPass, NV_ENC_MULTI_PASS_DISABLED);
    EXPECT_EQ(c.rcParams.enableAQ, 0u);
    EXPECT_EQ(c.rcParams.enableLookahead, 0u);
    EXPECT_EQ(c.rcParams.zeroReorderDelay, 1u);
    EXPECT_EQ(c.rcParams.lookaheadDepth, 7); // the preset's own value stays
    const NV_ENC_CONFIG_H264& h = c.encodeCodecConfig.h264Config;
    // Level 4.2. 1920x1080 takes 120 * 68 = 8160 macroblocks, or 489,600 a second at 60 fps: above
    // level 4.1's 245,760 and within 4.2's 522,240.
    EXPECT_EQ(h.level, 42u);
    EXPECT_EQ(h.idrPeriod, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(h.repeatSPSPPS, 1u);
    // In mode 3 NVENC reads sliceModeData as the number of slices per picture, so each picture is
    // split into four.
    EXPECT_EQ(h.sliceMode, 3u);
    EXPECT_EQ(h.sliceModeData, 4u);
    EXPECT_EQ(h.h264VUIParameters.videoFormat, NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED);
    EXPECT_EQ(h.h264VUIParameters.videoFullRangeFlag, 0u);
    EXPECT_EQ(h.h264VUIParameters.colourMatrix, NV_ENC_VUI_MATRIX_COEFFS_BT709);
    EXPECT_EQ(h.h264VUIParameters.bitstreamRestrictionFlag, 1u);
    // 1 means 4:2:0, which matches the NV12 textures fakeRegister insists on.
    EXPECT_EQ(h.chromaFormatIDC, 1u);
    const NV_ENC_INITIALIZE_PARAMS& i = nv.init;
    EXPECT_TRUE(sameGuid(i.encodeGUID, NV_ENC_CODEC_H264_GUID));
    EXPECT_TRUE(sameGuid(i.presetGUID, NV_ENC_PRESET_P4_GUID));
    EXPECT_TRUE(sameGuid(nv.presetAsked, NV_ENC_PRESET_P4_GUID));
    EXPECT_EQ(nv.tuningAsked, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    EXPECT_EQ(i.tuningInfo, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    EXPECT_EQ(i.encodeWidth, 1920u);
    EXPECT_EQ(i.maxEncodeHeight, 1080u);
    EXPECT_EQ(i.frameRateNum, 60u);
    EXPECT_EQ(i.frameRateDen, 1u);
    EXPECT_EQ(i.enablePTD, 1u);
    EXPECT_EQ(i.enableEncodeAsync, 0u);
}

TEST_F(NvencTest, Av1MainWithRepeatedSequenceHeaderOrRefusedWithoutTheCodec) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{Codec::AV1, 1280, 720, 60, 4000}));
    EXPECT_TRUE(sameGuid(nv.init.encodeGUID, NV_ENC_CODEC_AV1_GUID));
    EXPECT_TRUE(sameGuid(nv.config.profileGUID, NV_ENC_AV1_PROFILE_MAIN_GUID));
    const NV_ENC_CONFIG_AV1& a = nv.config.encodeCodecConfig.av1Config;
    EXPECT_EQ(a.repeatSeqHdr, 1u);
    EXPECT_EQ(a.outputAnnexBFormat, 0u);
    EXPECT_EQ(a.level, NV_ENC_LEVEL_AV1_AUTOSELECT);
    EXPECT_EQ(a.idrPeriod, NVENC_INFINITE_GOPLENGTH);
    EXPECT_EQ(a.inputBitDepth, NV_ENC_BIT_DEPTH_8);
    EXPECT_EQ(a.colorRange, 0u);
    EXPECT_TRUE(log.has("NVENC: sessão AV1 1280x720@60 4000 kbps, perfil Main, nível automático, "
                        "preset P4, AQ não, multipass não"));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    ASSERT_TRUE(encoder->encode(s, 5, out));
    // The fake writes the same kind of bytes for either codec, so this value has to come from the
    // session's configuration and not from the bitstream.
    EXPECT_EQ(out.codec, Codec::AV1);

    nv.codecs = {NV_ENC_CODEC_H264_GUID};
    // The first AV1 session is still open here. open must close it before starting over, and the
    // failure must close the new one too, or expectClosed finds a session left.
    EXPECT_FALSE(encoder->open(device, EncoderConfig{Codec::AV1, 1280, 720, 60, 4000}));
    EXPECT_EQ(encoder->lastError(), "esta placa não codifica AV1");
    expectClosed();
}

TEST_F(NvencTest, ProbeRecordsAv1AndLeavesNothingOpen) {
    EXPECT_TRUE(encoder->probe(device));
    EXPECT_TRUE(encoder->supportsAv1());
    EXPECT_TRUE(log.has("NVENC: sessão de teste aberta; a placa codifica AV1"));
    expectClosed();
    // The second probe on the same encoder must replace the AV1 answer of the first, not add to
    // it.
    nv.codecs = {NV_ENC_CODEC_H264_GUID};
    EXPECT_TRUE(encoder->probe(device));
    EXPECT_FALSE(encoder->supportsAv1());
    EXPECT_TRUE(log.has("NVENC: sessão de teste aberta"));
    expectClosed();
}

TEST_F(NvencTest, EncodesAndReportsThePicture) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    ASSERT_TRUE(encoder->encode(s, 1234, out));
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), nv.bitstream);
    EXPECT_TRUE(out.keyframe);
    EXPECT_EQ(out.timestamp, 1234);
    EXPECT_EQ(out.qp, 27u);
    EXPECT_EQ(out.codec, Codec::H264);
    // The input texture is mapped for each picture and must be unmapped again by the time encode
    // returns.
    EXPECT_EQ(nv.mapped, nv.unmapped);
    ASSERT_TRUE(encoder->encode(s, 2000, out));
    EXPECT_FALSE(out.keyframe);
    encoder->close();
    EXPECT_FALSE(encoder->encode(s, 3000, out));
    // Stops the test here if nothing was recorded, because back() on an empty vector is undefined.
    ASSERT_FALSE(nv.pictureFlags.empty());
    // EOS comes from close. It is still the last entry after the encode on the closed encoder, so
    // that call never reached the runtime.
    EXPECT_EQ(nv.pictureFlags.back(), uint32_t(NV_ENC_PIC_FLAG_EOS));
}

TEST_F(NvencTest, FifthInputTextureIsRefusedAndTheFirstFourKeepWorking) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    EncodedFrame out;
    // The second round uses the same four textures again; `registered` staying at 4 shows that a
    // texture is registered once and then found again.
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < 4; ++i) {
            VideoSurface s = surfaces.at(i);
            EXPECT_TRUE(encoder->encode(s, at(0.1 * double(round * 4 + i)), out));
        }
    EXPECT_EQ(nv.registered, 4);
    VideoSurface fifth = surfaces.at(4);
    EXPECT_FALSE(encoder->encode(fifth, at(1), out));
    EXPECT_TRUE(log.has("NVENC: mais texturas de entrada do que o esperado"));
    VideoSurface first = surfaces.at(0);
    EXPECT_TRUE(encoder->encode(first, at(1.1), out));
    EXPECT_EQ(nv.registered, 4);
    // One reference per registered texture, however often it was encoded. It is held until close,
    // where the balance check expects it back.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(gpu.references[surfaces.at(i).texture], 1);
    encoder->close();
    EXPECT_EQ(nv.unregistered, 4);
    expectClosed();
}

TEST_F(NvencTest, FailedRegistrationIsLoggedAndHoldsNothing) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    nv.registerStatus = NV_ENC_ERR_RESOURCE_REGISTER_FAILED;
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    EXPECT_FALSE(encoder->encode(s, 1, out));
    EXPECT_TRUE(log.has("NVENC: NvEncRegisterResource falhou (status 23): erro do runtime"));
    // The session is still open, so the balance shows that the reference for the refused texture
    // was given back at once, not at close.
    EXPECT_TRUE(gpu.balanced());
    nv.registerStatus = NV_ENC_SUCCESS;
    // The same texture works on the next try, so a failed registration must not leave an entry
    // behind for it.
    EXPECT_TRUE(encoder->encode(s, 2, out));
}

TEST_F(NvencTest, BitrateChangesThroughReconfigure) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{Codec::H264, 1280, 720, 60, 4000}));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    EXPECT_FALSE(encoder->setBitrate(0));
    EXPECT_TRUE(encoder->setBitrate(4000)); // the rate in force: nothing to do
    ASSERT_TRUE(encoder->encode(s, at(0), out));
    EXPECT_TRUE(nv.reconfigured.empty());

    // setBitrate only stores the value; the next encode applies it. That is why two calls before
    // one picture lead to a single reconfiguration.
    EXPECT_TRUE(encoder->setBitrate(3000));
    EXPECT_TRUE(encoder->setBitrate(2500)); // only the last one counts
    ASSERT_TRUE(encoder->encode(s, at(0.1), out));
    ASSERT_EQ(nv.reconfigured.size(), 1u);
    EXPECT_EQ(nv.reconfigured[0].rcParams.averageBitRate, 2'500'000u);
    EXPECT_EQ(nv.reconfigured[0].rcParams.maxBitRate, 2'500'000u);
    // The buffer is recalculated with the rate: 2,500,000 / 60 = 41,666, rounded down.
    EXPECT_EQ(nv.reconfigured[0].rcParams.vbvBufferSize, 41'666u);
    // With neither a reset nor a forced IDR, a bitrate change does not cost a key frame.
    EXPECT_EQ(nv.reconfigureParams[0].resetEncoder, 0u);
    EXPECT_EQ(nv.reconfigureParams[0].forceIDR, 0u);
    EXPECT_EQ(nv.reconfigureParams[0].reInitEncodeParams.encodeWidth, 1280u);

    // A refused change keeps the old rate, so the same value is tried again later.
    nv.reconfigureStatus = NV_ENC_ERR_INVALID_PARAM;
    encoder->setBitrate(2000);
    ASSERT_TRUE(encoder->encode(s, at(0.2), out));
    EXPECT_TRUE(log.has("NVENC: NvEncReconfigureEncoder falhou (status 8): erro do runtime"));
    nv.reconfigureStatus = NV_ENC_SUCCESS;
    encoder->setBitrate(2000);
    ASSERT_TRUE(encoder->encode(s, at(0.3), out));
    // One accepted change, one refused and one retry. The fake records refused requests too, so
    // the retry is entry 2.
    ASSERT_EQ(nv.reconfigured.size(), 3u);
    EXPECT_EQ(nv.reconfigured[2].rcParams.averageBitRate, 2'000'000u);

    // Closing forgets a posted value.
    encoder->setBitrate(1000);
    encoder->close();
    ASSERT_TRUE(encoder->open(device, EncoderConfig{Codec::H264, 1280, 720, 60, 4000}));
    ASSERT_TRUE(encoder->encode(s, at(0.4), out));
    // Still three: the 1000 posted before close was dropped, and 4000 is already the new session's
    // rate.
    EXPECT_EQ(nv.reconfigured.size(), 3u);
}

TEST_F(NvencTest, ForcedIdrWaitsOneSecondAfterTheLastKeyFrame) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    VideoSurface s = surfaces.at(0);
    EncodedFrame out;
    ASSERT_TRUE(encoder->encode(s, at(10.0), out)); // the session's own first IDR
    EXPECT_TRUE(out.keyframe);
    // Two requests before the next key frame are answered by one, as the single `true` in the
    // expected list shows.
    encoder->requestKeyframe();
    encoder->requestKeyframe();
    std::vector<bool> keyframes;
    // The request waits while less than a second has passed since the IDR at 10.0: 10.99 is still
    // too early, and 11.0 is allowed because exactly one second is enough. Once answered, it does
    // not fire again at 12.5.
    for (double t : {10.4, 10.6, 10.99, 11.0, 11.1, 12.5}) {
        ASSERT_TRUE(encoder->encode(s, at(t), out));
        keyframes.push_back(out.keyframe);
    }
    EXPECT_EQ(keyframes, (std::vector<bool>{false, false, false, true, false, false}));
    // Index 4 is the picture at 11.0: entry 0 is the one at 10.0, and entries 1 to 3 are 10.4,
    // 10.6 and 10.99.
    EXPECT_EQ(nv.pictureFlags[4], uint32_t(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS));

    // Requests made while closed are gone at the next session.
    encoder->requestKeyframe();
    encoder->close();
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    ASSERT_TRUE(encoder->encode(s, at(20.0), out));
    // The IDR at 20.0 is the new session's own. At 21.5 the one-second wait is over, so a request
    // that survived the close would show up here.
    ASSERT_TRUE(encoder->encode(s, at(21.5), out));
    EXPECT_FALSE(out.keyframe);
}

// A newcomer's key frame whose picture failed to encode stays owed, at once.
TEST_F(NvencTest, NewcomerKeyFrameComesAtOnce) {
    ASSERT_TRUE(encoder->open(device, EncoderConfig{}));
    // The shared scenario uses the callback to make pictures fail and succeed. A failing status
    // returns from fakeEncode before the picture counts as output.
    test::expectNewcomerKeyFrameAtOnce(*encoder, surfaces.at(0), at(1), [&](bool fail) {
        nv.encodeStatus = fail ? NV_ENC_ERR_ENCODER_BUSY : NV_ENC_SUCCESS;
    });
}

TEST_F(NvencTest, CommandLineTuningChoosesPresetAqAndMultipass) {
    // Must come before open: preset, AQ and multipass are checked on the session opened
    // afterwards. The fixture's destructor removes the setting again.
    setNvencTuning(NvencTuning{7, true, true});
    EXPECT_TRUE(log.has("NVENC: teste com preset P7, AQ sim, multipass 1/4"));
    ASSERT_TRUE(encoder->open(device, EncoderConfig{Codec::H264, 1280, 720, 30, 2500}));
    EXPECT_TRUE(sameGuid(nv.init.presetGUID, NV_ENC_PRESET_P7_GUID));
    EXPECT_TRUE(sameGuid(nv.presetAsked, NV_ENC_PRESET_P7_GUID));
    EXPECT_EQ(nv.config.rcParams.enableAQ, 1u);
    EXPECT_EQ(nv.config.rcParams.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
    // At 30 fps the same picture size needs 3600 * 30 = 108,000 macroblocks a second, the limit of
    // level 3.1. The profile is Constrained High because the default script offers it next to
    // High.
    EXPECT_TRUE(log.has("NVENC: sessão H.264 1280x720@30 2500 kbps, nível 3.1, perfil Constrained High, "
                        "preset P7, AQ sim, multipass 1/4"));
}

} // namespace
} // namespace tz
