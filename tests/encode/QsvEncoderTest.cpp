// QsvEncoder against a scripted oneVPL dispatcher, with its frame allocator driven
// the way the runtime drives it.
#include "encode/QsvEncoder.h"

#include "GpuEncoderFakes.h"
#include "KeyframeScenarios.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>

namespace tz {
namespace {

using test::FakeGpu;
using test::LogCapture;

struct FakeVpl {
    // Script.
    bool loaderMissing = false;
    int failingFilter = -1; // index of the filter call that fails
    mfxStatus sessionStatus = MFX_ERR_NONE, handleStatus = MFX_ERR_NONE, allocatorStatus = MFX_ERR_NONE;
    mfxStatus queryStatus = MFX_ERR_NONE, initStatus = MFX_ERR_NONE, resetStatus = MFX_ERR_NONE;
    mfxStatus syncStatus = MFX_ERR_NONE;
    mfxU16 suggested = 3;
    mfxU16 requestType = MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE;
    mfxU16 driverLevel = 0; // a level the driver picks instead, 0 = the one asked for
    std::deque<mfxStatus> encodeResults; // MFX_ERR_NONE when empty
    bool noSyncPoint = false;
    bool lockInputs = false; // the encoder keeps each submitted surface
    // The Intel implementations the dispatcher finds, by the DXGI index of their adapter,
    // in its own order; a session is made on the first that the filters let through.
    std::vector<mfxU32> implementations{0};
    std::optional<mfxU32> sessionAdapter;

    // What the encoder did.
    std::vector<std::pair<std::string, mfxVariant>> filters;
    mfxHandleType handleType{};
    mfxHDL handle = nullptr;
    mfxFrameAllocator* allocator = nullptr;
    mfxVideoParam initParams{};
    std::vector<mfxExtBuffer*> initExt;
    std::vector<mfxVideoParam> resets;
    mfxU16 kbpsInForce = 0; // the session's TargetKbps, as Init and accepted Resets left it
    // One list of buffer ids per Reset call, in the order the buffers were attached.
    std::vector<std::vector<mfxU32>> resetBufferIds;
    // Starts at 0, which is neither MFX_CODINGOPTION_ON nor MFX_CODINGOPTION_OFF, so finding OFF
    // here proves that a reset option buffer really arrived.
    mfxU16 resetStartNewSequence = 0;
    // encodeCalls counts refused submissions too, while controls and timestamps grow only for
    // accepted ones.
    int encodeCalls = 0, syncs = 0, encoderClosed = 0, sessionsClosed = 0, unloaded = 0;
    std::vector<mfxEncodeCtrl*> controls;
    std::vector<mfxU64> timestamps;
    bool firstOut = true;

    // The dispatcher entries are plain functions without a context argument, so they reach the
    // script through this pointer. The fixture sets it for the length of one test.
    static FakeVpl* current;
};
FakeVpl* FakeVpl::current = nullptr;
// Dereferences the pointer with no null check, so a stub may run only while a fixture has its
// FakeVpl installed.
#define V (*FakeVpl::current)
// Only the addresses of these are used, as distinct non-null handles; their values are never read.
int loaderToken, sessionToken, configToken, syncToken;

const mfxExtBuffer* findExt(const mfxVideoParam* p, mfxU32 id) {
    for (mfxU16 i = 0; i < p->NumExtParam; ++i)
        if (p->ExtParam[i]->BufferId == id) return p->ExtParam[i];
    return nullptr;
}

mfxLoader fLoad() {
    V.filters.clear(); // a new loader has none
    return V.loaderMissing ? nullptr : reinterpret_cast<mfxLoader>(&loaderToken);
}
mfxConfig fCreateConfig(mfxLoader) { return reinterpret_cast<mfxConfig>(&configToken); }
mfxStatus fSetFilter(mfxConfig, const mfxU8* name, mfxVariant value) {
    const bool fail = int(V.filters.size()) == V.failingFilter;
    V.filters.emplace_back(reinterpret_cast<const char*>(name), value);
    return fail ? MFX_ERR_NOT_FOUND : MFX_ERR_NONE;
}
mfxStatus fCreateSession(mfxLoader, mfxU32 index, mfxSession* session) {
    EXPECT_EQ(index, 0u);
    if (V.sessionStatus != MFX_ERR_NONE) return V.sessionStatus;
    std::vector<mfxU32> matching;
    for (mfxU32 adapter : V.implementations) {
        bool kept = true;
        for (auto& [name, value] : V.filters)
            if (name == "DXGIAdapterIndex" && value.Data.U32 != adapter) kept = false;
        if (kept) matching.push_back(adapter);
    }
    if (index >= matching.size()) return MFX_ERR_NOT_FOUND;
    V.sessionAdapter = matching[index];
    *session = reinterpret_cast<mfxSession>(&sessionToken);
    return MFX_ERR_NONE;
}
mfxStatus fQueryVersion(mfxSession, mfxVersion* v) {
    v->Major = 2;
    v->Minor = 9;
    return MFX_ERR_NONE;
}
mfxStatus fSetHandle(mfxSession, mfxHandleType type, mfxHDL hdl) {
    V.handleType = type;
    V.handle = hdl;
    return V.handleStatus;
}
mfxStatus fSetAllocator(mfxSession, mfxFrameAllocator* a) {
    V.allocator = a;
    return V.allocatorStatus;
}
mfxStatus fQueryIOSurf(mfxSession, mfxVideoParam* p, mfxFrameAllocRequest* r) {
    r->Info = p->mfx.FrameInfo;
    r->NumFrameSuggested = r->NumFrameMin = V.suggested;
    r->Type = V.requestType;
    return V.queryStatus;
}
mfxStatus fInit(mfxSession, mfxVideoParam* p) {
    V.initParams = *p;
    V.kbpsInForce = p->mfx.TargetKbps;
    V.initExt.assign(p->ExtParam, p->ExtParam + p->NumExtParam);
    return V.initStatus;
}
mfxStatus fGetVideoParam(mfxSession, mfxVideoParam* p) {
    p->mfx = V.initParams.mfx;
    if (V.driverLevel) p->mfx.CodecLevel = V.driverLevel;
    return MFX_ERR_NONE;
}
mfxStatus fReset(mfxSession, mfxVideoParam* p) {
    V.resets.push_back(*p);
    std::vector<mfxU32> ids;
    for (mfxU16 i = 0; i < p->NumExtParam; ++i) {
        ids.push_back(p->ExtParam[i]->BufferId);
        if (p->ExtParam[i]->BufferId == MFX_EXTBUFF_ENCODER_RESET_OPTION)
            V.resetStartNewSequence = reinterpret_cast<mfxExtEncoderResetOption*>(p->ExtParam[i])->StartNewSequence;
    }
    V.resetBufferIds.push_back(ids);
    if (V.resetStatus != MFX_ERR_NONE) return V.resetStatus;
    // Intel's dynamic bitrate rule: with HRD conformance on (the default) only VBR may
    // change its rate; CBR may change TargetKbps only with NalHrdConformance off.
    const auto* co = reinterpret_cast<const mfxExtCodingOption*>(findExt(p, MFX_EXTBUFF_CODING_OPTION));
    const bool hrd = !co || co->NalHrdConformance != MFX_CODINGOPTION_OFF;
    if (p->mfx.RateControlMethod == MFX_RATECONTROL_CBR && p->mfx.TargetKbps != V.kbpsInForce && hrd)
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    V.kbpsInForce = p->mfx.TargetKbps;
    return MFX_ERR_NONE;
}
mfxStatus fEncode(mfxSession, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs, mfxSyncPoint* sync) {
    ++V.encodeCalls;
    if (!V.encodeResults.empty()) {
        const mfxStatus s = V.encodeResults.front();
        V.encodeResults.pop_front();
        if (s != MFX_ERR_NONE) return s;
    }
    V.controls.push_back(ctrl);
    V.timestamps.push_back(surface->Data.TimeStamp);
    if (V.lockInputs) surface->Data.Locked = 1;
    const bool idr = V.firstOut || (ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR));
    V.firstOut = false;
    const uint8_t bytes[] = {0, 0, 0, 1, uint8_t(idr ? 0x65 : 0x41), uint8_t(V.encodeCalls)};
    bs->DataOffset = 3; // the runtime may leave room in front
    std::memcpy(bs->Data + bs->DataOffset, bytes, sizeof bytes);
    bs->DataLength = sizeof bytes;
    bs->FrameType = idr ? mfxU16(MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR) : mfxU16(MFX_FRAMETYPE_P);
    *sync = V.noSyncPoint ? nullptr : reinterpret_cast<mfxSyncPoint>(&syncToken);
    return MFX_ERR_NONE;
}
mfxStatus fSync(mfxSession, mfxSyncPoint, mfxU32 wait) {
    EXPECT_EQ(wait, 1000u);
    ++V.syncs;
    return V.syncStatus;
}
mfxStatus fClose(mfxSession) {
    ++V.encoderClosed;
    return MFX_ERR_NONE;
}
mfxStatus fCloseSession(mfxSession) {
    ++V.sessionsClosed;
    return MFX_ERR_NONE;
}
void fUnload(mfxLoader) { ++V.unloaded; }
#undef V

// Initialised by position, so the order must match the fields of VplApi. fInit, fGetVideoParam and
// fReset share one signature, and so do fClose and fCloseSession; swapping two of those would
// still compile and call the wrong stub.
const VplApi kScripted{fLoad,         fCreateConfig, fSetFilter,    fCreateSession, fQueryVersion, fSetHandle,
                       fSetAllocator, fQueryIOSurf,  fInit,         fGetVideoParam, fReset,        fEncode,
                       fSync,         fClose,        fCloseSession, fUnload};

class QsvTest : public ::testing::Test {
protected:
    QsvTest() : clock(10'000'000, 0), encoder(kScripted, gpu, clock) { FakeVpl::current = &vpl; }
    // The close has to come first: closing an open session goes through fClose, fCloseSession and
    // fUnload, which dereference FakeVpl::current. Members are destroyed only after this body,
    // when the pointer is already null.
    ~QsvTest() override {
        encoder.close();
        FakeVpl::current = nullptr;
    }

    void expectClosed() {
        EXPECT_FALSE(encoder.isOpen());
        EXPECT_TRUE(gpu.balanced());
    }
    // Seconds to timestamps at ten million ticks per second, the same rate the clock is given:
    // at(5.5) is 55,000,000.
    int64_t at(double seconds) const { return int64_t(seconds * 10'000'000); }
    bool open(uint32_t w = 1280, uint32_t h = 720, uint32_t fps = 60, uint32_t kbps = 4000) {
        return encoder.open(device, EncoderConfig{Codec::H264, w, h, fps, kbps});
    }

    FakeVpl vpl;
    FakeGpu gpu;
    ManualClock clock;
    QsvEncoder encoder;
    test::FakeDevice d3d11;
    VideoDevice device = d3d11.handles();
    test::FakeSurfaces surfaces;
    LogCapture log;
};

// Breaks the start-up one step at a time, in the order loader, filters, session, device handle,
// allocator. Each failure must give its own message and undo exactly the steps that had succeeded.
TEST_F(QsvTest, RuntimeStartFailures) {
    struct Case {
        std::function<void(FakeVpl&)> script;
        std::string text;
    } cases[] = {
        {[](FakeVpl& v) { v.loaderMissing = true; }, "não foi possível carregar o oneVPL"},
        {[](FakeVpl& v) { v.failingFilter = 1; }, "falha ao configurar o oneVPL"},
        {[](FakeVpl& v) { v.sessionStatus = MFX_ERR_NOT_FOUND; },
         "o vídeo Intel não tem Quick Sync disponível (status -9). Instale ou atualize o driver de vídeo Intel pelo "
         "site da Intel."},
        {[](FakeVpl& v) { v.handleStatus = MFX_ERR_DEVICE_FAILED; },
         "o Quick Sync não aceitou o device D3D11 (status -17)"},
        {[](FakeVpl& v) { v.allocatorStatus = MFX_ERR_UNSUPPORTED; }, "SetFrameAllocator falhou (status -3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Assigns into the same object, so FakeVpl::current stays valid while the script and the
        // counters start afresh for each case.
        vpl = FakeVpl{};
        c.script(vpl);
        EXPECT_FALSE(encoder.probe(device));
        EXPECT_EQ(encoder.lastError(), c.text);
        EXPECT_TRUE(log.has("QSV: " + c.text));
        EXPECT_TRUE(gpu.balanced());
        // Once a loader exists it must be unloaded whichever later step fails; with no loader
        // there is nothing to unload.
        EXPECT_EQ(vpl.unloaded, vpl.loaderMissing ? 0 : 1);
        // A session exists only if loader, filters and session creation all passed, so it is true
        // for the handle and allocator cases alone. Those two must close the session before
        // unloading.
        const bool hadSession = vpl.sessionStatus == MFX_ERR_NONE && !vpl.loaderMissing && vpl.failingFilter < 0;
        EXPECT_EQ(vpl.sessionsClosed, hadSession ? 1 : 0);
    }
}

TEST_F(QsvTest, ProbeAsksForHardwareOnD3D11AndClosesAgain) {
    EXPECT_TRUE(encoder.probe(device));
    ASSERT_EQ(vpl.filters.size(), 3u);
    EXPECT_EQ(vpl.filters[0].first, "mfxImplDescription.Impl");
    EXPECT_EQ(vpl.filters[0].second.Type, MFX_VARIANT_TYPE_U32);
    EXPECT_EQ(vpl.filters[0].second.Data.U32, mfxU32(MFX_IMPL_TYPE_HARDWARE));
    EXPECT_EQ(vpl.filters[1].first, "mfxImplDescription.AccelerationMode");
    EXPECT_EQ(vpl.filters[1].second.Data.U32, mfxU32(MFX_ACCEL_MODE_VIA_D3D11));
    EXPECT_EQ(vpl.filters[2].first, "DXGIAdapterIndex");
    EXPECT_EQ(vpl.filters[2].second.Type, MFX_VARIANT_TYPE_U32);
    EXPECT_EQ(vpl.filters[2].second.Data.U32, 0u);
    EXPECT_EQ(vpl.handleType, MFX_HANDLE_D3D11_DEVICE);
    EXPECT_EQ(vpl.handle, device.device);
    EXPECT_TRUE(log.has("QSV: runtime oneVPL/Media SDK API 2.9"));
    EXPECT_TRUE(log.has("QSV: sessão de teste aberta"));
    EXPECT_EQ(vpl.sessionsClosed, 1);
    EXPECT_EQ(vpl.encoderClosed, 0); // never initialised
    expectClosed();
    EXPECT_FALSE(encoder.supportsAv1());
    EXPECT_FALSE(encoder.open(device, EncoderConfig{Codec::AV1, 1280, 720, 60, 4000}));
    EXPECT_EQ(encoder.lastError(), "só H.264 é suportado por enquanto");
}

// A PC with an Intel iGPU (adapter 0) and an Arc card (adapter 1), the pipeline's device
// on the Arc: the session must be the Arc's implementation, not the dispatcher's first.
TEST_F(QsvTest, TheSessionIsOnTheDevicesOwnAdapter) {
    vpl.implementations = {0, 1};
    gpu.adapter = 1;
    ASSERT_TRUE(open()) << encoder.lastError();
    EXPECT_EQ(vpl.sessionAdapter, 1u);
    EXPECT_TRUE(log.has("QSV: implementação do adaptador 1 (DXGI)"));
    encoder.close();

    // An adapter the dispatcher has no implementation for: no Quick Sync there.
    gpu.adapter = 2;
    EXPECT_FALSE(open());
    EXPECT_EQ(encoder.lastError(), "o vídeo Intel não tem Quick Sync disponível (status -9). Instale ou atualize o "
                                   "driver de vídeo Intel pelo site da Intel.");

    // Where the adapter cannot be told, the dispatcher chooses.
    gpu.adapter.reset();
    ASSERT_TRUE(open());
    EXPECT_EQ(vpl.sessionAdapter, 0u);
    EXPECT_TRUE(log.has("QSV: o adaptador do device não foi identificado; o oneVPL escolhe a implementação"));
}

TEST_F(QsvTest, ParameterTable) {
    struct Case {
        uint32_t w, h, fps, kbps;
        mfxU16 alignedW, alignedH, bufferKb, level;
    } cases[] = {
        {1280, 720, 60, 4000, 1280, 720, 8, 32},
        {1920, 1080, 60, 7000, 1920, 1088, 14, 42},
        {1280, 720, 30, 2500, 1280, 720, 10, 31},
        {960, 540, 60, 100, 960, 544, 1, 32},
        {1000, 562, 30, 500, 1008, 576, 2, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps << " " << c.kbps);
        ASSERT_TRUE(open(c.w, c.h, c.fps, c.kbps));
        const mfxVideoParam& p = vpl.initParams;
        EXPECT_EQ(p.AsyncDepth, 1);
        EXPECT_EQ(p.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY);
        EXPECT_EQ(p.mfx.CodecId, mfxU32(MFX_CODEC_AVC));
        EXPECT_EQ(p.mfx.CodecProfile, 12388);
        EXPECT_EQ(p.mfx.CodecLevel, c.level);
        EXPECT_EQ(p.mfx.TargetUsage, 4);
        EXPECT_EQ(p.mfx.GopPicSize, 65535);
        EXPECT_EQ(p.mfx.GopRefDist, 1);
        EXPECT_EQ(p.mfx.IdrInterval, 0);
        EXPECT_EQ(p.mfx.RateControlMethod, MFX_RATECONTROL_CBR);
        EXPECT_EQ(p.mfx.TargetKbps, c.kbps);
        EXPECT_EQ(p.mfx.MaxKbps, c.kbps);
        EXPECT_EQ(p.mfx.BufferSizeInKB, c.bufferKb);
        EXPECT_EQ(p.mfx.InitialDelayInKB, c.bufferKb);
        EXPECT_EQ(p.mfx.NumSlice, 4);
        EXPECT_EQ(p.mfx.NumRefFrame, 1);
        EXPECT_EQ(p.mfx.FrameInfo.FourCC, mfxU32(MFX_FOURCC_NV12));
        EXPECT_EQ(p.mfx.FrameInfo.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
        EXPECT_EQ(p.mfx.FrameInfo.Width, c.alignedW);
        EXPECT_EQ(p.mfx.FrameInfo.Height, c.alignedH);
        EXPECT_EQ(p.mfx.FrameInfo.CropX, 0);
        EXPECT_EQ(p.mfx.FrameInfo.CropW, c.w);
        EXPECT_EQ(p.mfx.FrameInfo.CropH, c.h);
        EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtN, c.fps);
        EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtD, 1u);
        ASSERT_EQ(vpl.initExt.size(), 2u);
        ASSERT_EQ(vpl.initExt[0]->BufferId, mfxU32(MFX_EXTBUFF_CODING_OPTION));
        const auto* co = reinterpret_cast<const mfxExtCodingOption*>(vpl.initExt[0]);
        EXPECT_EQ(co->MaxDecFrameBuffering, 1);
        EXPECT_EQ(co->AUDelimiter, MFX_CODINGOPTION_OFF);
        EXPECT_EQ(co->PicTimingSEI, MFX_CODINGOPTION_OFF);
        EXPECT_EQ(co->CAVLC, 0);
        // No HRD conformance and no HRD parameters in the VUI: what lets a CBR session change its rate.
        EXPECT_EQ(co->NalHrdConformance, MFX_CODINGOPTION_OFF);
        EXPECT_EQ(co->VuiNalHrdParameters, MFX_CODINGOPTION_OFF);
        ASSERT_EQ(vpl.initExt[1]->BufferId, mfxU32(MFX_EXTBUFF_VIDEO_SIGNAL_INFO));
        const auto* si = reinterpret_cast<const mfxExtVideoSignalInfo*>(vpl.initExt[1]);
        EXPECT_EQ(si->VideoFormat, 5);
        EXPECT_EQ(si->VideoFullRange, 0);
        EXPECT_EQ(si->ColourDescriptionPresent, 1);
        EXPECT_EQ(si->MatrixCoefficients, 1);
        // The input textures are the coded size, four-sided and padded, the runtime's suggested count.
        ASSERT_EQ(gpu.textures.size(), 3u);
        for (auto& [t, info] : gpu.textures) {
            EXPECT_EQ(info.width, c.alignedW);
            EXPECT_EQ(info.height, c.alignedH);
            EXPECT_TRUE(info.renderTarget);
        }
        encoder.close();
        gpu.textures.clear();
    }
    EXPECT_TRUE(gpu.balanced());
}

// Opens three times in a row without closing, so an open on an open encoder must replace the
// session. A warning from Init still counts as success and only adds a note to the log line.
TEST_F(QsvTest, SessionLineAndOpenFailures) {
    ASSERT_TRUE(open());
    EXPECT_TRUE(log.has("QSV: sessão H.264 1280x720@60 4000 kbps, nível 3.2, perfil Constrained High, "
                        "3 texturas de entrada"));
    vpl.initStatus = MFX_WRN_INCOMPATIBLE_VIDEO_PARAM;
    // The log must show the level the driver settled on: 40 read back after Init is printed as
    // 4.0, although 3.2 was asked for.
    vpl.driverLevel = 40;
    ASSERT_TRUE(open());
    EXPECT_TRUE(log.has("QSV: sessão H.264 1280x720@60 4000 kbps, nível 4.0, perfil Constrained High, "
                        "3 texturas de entrada (parâmetros ajustados pelo driver)"));

    EncoderConfig baseline;
    baseline.h264Profile = H264Profile::ConstrainedBaseline;
    vpl.initStatus = MFX_ERR_NONE;
    vpl.driverLevel = 0;
    ASSERT_TRUE(encoder.open(device, baseline));
    EXPECT_EQ(vpl.initParams.mfx.CodecProfile, MFX_PROFILE_AVC_CONSTRAINED_BASELINE);
    // Constrained Baseline does not allow CABAC, so CAVLC has to be switched on explicitly for
    // this profile.
    EXPECT_EQ(reinterpret_cast<const mfxExtCodingOption*>(vpl.initExt[0])->CAVLC, MFX_CODINGOPTION_ON);
    EXPECT_TRUE(log.hasSubstring("perfil Constrained Baseline, 3 texturas"));
    encoder.close();

    struct Case {
        std::function<void(FakeVpl&, FakeGpu&)> script;
        std::string text;
    } cases[] = {
        {[](FakeVpl& v, FakeGpu&) { v.queryStatus = MFX_ERR_INVALID_VIDEO_PARAM; },
         "QueryIOSurf falhou (status -15) para 1280x720@60"},
        {[](FakeVpl&, FakeGpu& g) { g.failCreatesAfter = 2; }, "falha ao criar as texturas de entrada do codificador"},
        {[](FakeVpl& v, FakeGpu&) { v.initStatus = MFX_ERR_INVALID_VIDEO_PARAM; },
         "Init do codificador falhou (status -15) para 1280x720@60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vpl = FakeVpl{};
        // Lifts the creation limit of the case before, since gpu is not rebuilt between cases as
        // vpl is.
        gpu.failCreatesAfter = -1;
        c.script(vpl, gpu);
        EXPECT_FALSE(open());
        EXPECT_EQ(encoder.lastError(), c.text);
        EXPECT_TRUE(log.has("QSV: " + c.text));
        EXPECT_TRUE(gpu.balanced());
        EXPECT_EQ(vpl.sessionsClosed, 1);
        EXPECT_EQ(vpl.unloaded, 1);
    }
}

// Calls the allocator through the pointer given to SetFrameAllocator, passing its own pthis as the
// runtime does. Unsupported requests are tried first, then a texture request and a buffer request.
TEST_F(QsvTest, FrameAllocatorAsTheRuntimeUsesIt) {
    ASSERT_TRUE(open());
    mfxFrameAllocator& a = *vpl.allocator;
    mfxFrameAllocRequest request{};
    request.Info.Width = 640;
    request.Info.Height = 368;

    request.Info.FourCC = MFX_FOURCC_NV12;
    request.Type = MFX_MEMTYPE_SYSTEM_MEMORY;
    mfxFrameAllocResponse response{};
    // Refused for its memory type: the format is acceptable, but system memory is not.
    EXPECT_EQ(a.Alloc(a.pthis, &request, &response), MFX_ERR_UNSUPPORTED);
    request.Info.FourCC = MFX_FOURCC_RGB4;
    request.Type = MFX_MEMTYPE_DXVA2_DECODER_TARGET;
    // Refused for its format this time, since the same memory type succeeds with NV12 just below.
    EXPECT_EQ(a.Alloc(a.pthis, &request, &response), MFX_ERR_UNSUPPORTED);

    // Decoder targets, at least one even when none is suggested.
    request.Info.FourCC = MFX_FOURCC_NV12;
    request.NumFrameSuggested = 0;
    ASSERT_EQ(a.Alloc(a.pthis, &request, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 1);
    EXPECT_FALSE(gpu.textures.at(response.mids[0]).renderTarget);
    mfxHDLPair pair{};
    // For D3D11 the handle is written as a pair of texture and array index, hence the cast. The
    // memory id is the texture handle itself, and the null second half means index 0.
    ASSERT_EQ(a.GetHDL(a.pthis, response.mids[0], reinterpret_cast<mfxHDL*>(&pair)), MFX_ERR_NONE);
    EXPECT_EQ(pair.first, response.mids[0]);
    EXPECT_EQ(pair.second, nullptr);
    mfxFrameData data{};
    EXPECT_EQ(a.Lock(a.pthis, response.mids[0], &data), MFX_ERR_UNSUPPORTED); // textures are not mapped

    // P8 (the encoder's statistics) goes to readback buffers the CPU can lock.
    request.Info.FourCC = MFX_FOURCC_P8;
    request.NumFrameSuggested = 2;
    mfxFrameAllocResponse buffers{};
    ASSERT_EQ(a.Alloc(a.pthis, &request, &buffers), MFX_ERR_NONE);
    ASSERT_EQ(buffers.NumFrameActual, 2);
    ASSERT_EQ(a.Lock(a.pthis, buffers.mids[1], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Y, gpu.bufferBytes.data());
    // A P8 buffer is one run of bytes, so its pitch is the size of the whole buffer.
    EXPECT_EQ(data.PitchLow, gpu.bufferBytes.size());
    EXPECT_EQ(a.Unlock(a.pthis, buffers.mids[1], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Y, nullptr);

    // Frees only the decoder texture. The P8 buffers are deliberately still held, so the close
    // below has something of the runtime's to clean up.
    EXPECT_EQ(a.Free(a.pthis, &response), MFX_ERR_NONE);
    // The rest, and the input textures, go when the encoder closes.
    encoder.close();
    expectClosed();
}

TEST_F(QsvTest, EncodesThroughItsOwnInputTextures) {
    ASSERT_TRUE(open());
    VideoSurface input = surfaces.at(0);
    EncodedFrame out;
    ASSERT_TRUE(encoder.encode(input, at(5), out));
    ASSERT_EQ(gpu.copies.size(), 1u);
    EXPECT_EQ(gpu.copies[0].first, input.texture);
    EXPECT_TRUE(gpu.textures.count(gpu.copies[0].second));
    EXPECT_EQ(vpl.timestamps.back(), mfxU64(at(5)));
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 1}));
    EXPECT_TRUE(out.keyframe);
    EXPECT_EQ(out.timestamp, at(5));
    EXPECT_EQ(vpl.syncs, 1);
    ASSERT_TRUE(encoder.encode(input, at(5.1), out));
    EXPECT_FALSE(out.keyframe);
    EXPECT_EQ(out.size, 6u); // the offset and length were given back to the bitstream

    // The key-frame request goes out as the IDR control, a second after the last IDR.
    encoder.requestKeyframe();
    ASSERT_TRUE(encoder.encode(input, at(5.5), out));
    EXPECT_EQ(vpl.controls.back(), nullptr);
    ASSERT_TRUE(encoder.encode(input, at(6.0), out));
    ASSERT_NE(vpl.controls.back(), nullptr);
    EXPECT_EQ(vpl.controls.back()->FrameType, 193);
    EXPECT_TRUE(out.keyframe);
    ASSERT_TRUE(encoder.encode(input, at(7.5), out));
    EXPECT_EQ(vpl.controls.back(), nullptr);
}

// A newcomer's key frame ignores the one-second spacing; one that failed to encode
// stays just as urgent; an ordinary request still counts from the newcomer's IDR.
// A newcomer's key frame whose picture the runtime refused stays owed, at once.
TEST_F(QsvTest, NewcomerKeyFrameComesAtOnce) {
    ASSERT_TRUE(open());
    test::expectNewcomerKeyFrameAtOnce(encoder, surfaces.at(0), at(1), [&](bool fail) {
        vpl.encodeResults.clear();
        if (fail) vpl.encodeResults.push_back(MFX_ERR_DEVICE_FAILED);
    });
}

// None of these failures may close the session: the encodes share one open, and the last must
// succeed again once the script is back to normal.
TEST_F(QsvTest, EncodeFailuresKeepTheSession) {
    ASSERT_TRUE(open());
    VideoSurface input = surfaces.at(0);
    EncodedFrame out;

    vpl.encodeResults = {MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY};
    EXPECT_TRUE(encoder.encode(input, at(1), out));
    // Three busy answers and the accepted fourth call, all within one encode.
    EXPECT_EQ(vpl.encodeCalls, 4);

    vpl.encodeCalls = 0;
    vpl.encodeResults.assign(200, MFX_WRN_DEVICE_BUSY);
    EXPECT_FALSE(encoder.encode(input, at(2), out));
    // One first attempt and 100 retries, after which the frame is given up. The 99 statuses left
    // in the queue are dropped by the assignment further down.
    EXPECT_EQ(vpl.encodeCalls, 101);
    // The status is 2, a positive warning, yet it is logged as a failure because it never cleared.
    EXPECT_TRUE(log.has("QSV: EncodeFrameAsync falhou (status 2)"));

    log.clear();
    // MORE_DATA means the runtime took the input but has no output yet, so encode returns false
    // without a log line.
    vpl.encodeResults = {MFX_ERR_MORE_DATA};
    EXPECT_FALSE(encoder.encode(input, at(3), out));
    EXPECT_TRUE(log.lines().empty());
    vpl.encodeResults = {MFX_ERR_DEVICE_FAILED};
    EXPECT_FALSE(encoder.encode(input, at(4), out));
    EXPECT_TRUE(log.has("QSV: EncodeFrameAsync falhou (status -17)"));
    // Success without a sync point leaves nothing to wait for, so it counts as a failure although
    // the logged status is 0.
    vpl.noSyncPoint = true;
    EXPECT_FALSE(encoder.encode(input, at(5), out));
    EXPECT_TRUE(log.has("QSV: EncodeFrameAsync falhou (status 0)"));
    vpl.noSyncPoint = false;
    vpl.syncStatus = MFX_ERR_DEVICE_FAILED;
    EXPECT_FALSE(encoder.encode(input, at(6), out));
    EXPECT_TRUE(log.has("QSV: SyncOperation falhou (status -17)"));
    vpl.syncStatus = MFX_ERR_NONE;
    EXPECT_TRUE(encoder.encode(input, at(7), out));
}

TEST_F(QsvTest, NoFreeInputSurface) {
    ASSERT_TRUE(open());
    vpl.lockInputs = true;
    VideoSurface input = surfaces.at(0);
    EncodedFrame out;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(encoder.encode(input, at(i), out));
    EXPECT_FALSE(encoder.encode(input, at(3), out));
    EXPECT_TRUE(log.has("QSV: nenhuma textura de entrada livre"));
    EXPECT_EQ(vpl.encodeCalls, 3);
    // Three different textures were used before they ran out.
    std::set<VideoHandle> targets;
    for (auto& [from, to] : gpu.copies) targets.insert(to);
    EXPECT_EQ(targets.size(), 3u);
}

TEST_F(QsvTest, BitrateChangesThroughResetWithoutHrdConformance) {
    ASSERT_TRUE(open(1280, 720, 30, 2500));
    VideoSurface input = surfaces.at(0);
    EncodedFrame out;
    EXPECT_TRUE(encoder.setBitrate(2500));
    ASSERT_TRUE(encoder.encode(input, at(1), out));
    EXPECT_TRUE(vpl.resets.empty());

    encoder.setBitrate(1200);
    ASSERT_TRUE(encoder.encode(input, at(2), out));
    ASSERT_EQ(vpl.resets.size(), 1u);
    EXPECT_EQ(vpl.resets[0].mfx.TargetKbps, 1200);
    EXPECT_EQ(vpl.resets[0].mfx.MaxKbps, 1200);
    EXPECT_EQ(vpl.resets[0].mfx.BufferSizeInKB, 5);
    EXPECT_EQ(vpl.resets[0].mfx.InitialDelayInKB, 5);
    EXPECT_EQ(vpl.resetBufferIds[0], (std::vector<mfxU32>{MFX_EXTBUFF_CODING_OPTION, MFX_EXTBUFF_VIDEO_SIGNAL_INFO,
                                                          MFX_EXTBUFF_ENCODER_RESET_OPTION}));
    EXPECT_EQ(vpl.resetStartNewSequence, MFX_CODINGOPTION_OFF);
    EXPECT_EQ(encoder.params().NumExtParam, 2);

    EXPECT_FALSE(log.hasSubstring("falhou")) << "the runtime took the new rate";
    EXPECT_EQ(vpl.kbpsInForce, 1200);

    // A refused reset leaves the session at its old rate, and so do the parameters, so
    // that the same rate is tried again when it is posted again.
    vpl.resetStatus = MFX_ERR_INVALID_VIDEO_PARAM;
    encoder.setBitrate(900);
    ASSERT_TRUE(encoder.encode(input, at(3), out));
    EXPECT_TRUE(log.has("QSV: Reset para 900 kbps falhou (status -15)"));
    EXPECT_EQ(encoder.params().mfx.TargetKbps, 1200);
    EXPECT_EQ(encoder.params().mfx.MaxKbps, 1200);
    EXPECT_EQ(encoder.params().mfx.BufferSizeInKB, 5);
    EXPECT_EQ(encoder.params().mfx.InitialDelayInKB, 5);
    EXPECT_EQ(encoder.params().NumExtParam, 2);
    vpl.resetStatus = MFX_ERR_NONE;
    encoder.setBitrate(900);
    ASSERT_TRUE(encoder.encode(input, at(3.1), out));
    ASSERT_EQ(vpl.resets.size(), 3u);
    EXPECT_EQ(vpl.kbpsInForce, 900);

    encoder.setBitrate(700);
    encoder.close();
    ASSERT_TRUE(open(1280, 720, 30, 2500));
    ASSERT_TRUE(encoder.encode(input, at(4), out));
    EXPECT_EQ(vpl.resets.size(), 3u); // the posted value went with the close
}

} // namespace
} // namespace tz
