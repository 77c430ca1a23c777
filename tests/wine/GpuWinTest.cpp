// The real Windows glue of the hardware encoders and of the capture on Wine, which has
// no vendor runtime and no Windows.Graphics.Capture: the encoders chosen per vendor
// fail with their "runtime missing" texts (and never load a same-named DLL from beside
// the program), and the platform capture says capture is unsupported, fails a window
// start with its log line, and still runs the test pattern on the D3D11 device.
//
// Debian's MinGW-w64 has no oneVPL dispatcher: this program brings a stand-in of its
// calls that finds no implementation, as the real one does on a machine without Intel
// graphics.
#include "base/Clock.h"
#include "capture/CaptureSources.h"
#include "capture/PlatformCapture.h"
#include "capture/TestPattern.h"
#include "encode/Encoders.h"
#include "gpu/VideoPlatform.h"
#include "video/IEncoder.h"
#include "video/win/D3D11Video.h"

#include "LogCapture.h"
#include "WineTest.h"

#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <vpl/mfx.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

struct StandInDispatcher {
    std::atomic<int> loads{0}, unloads{0}, sessions{0};
    int loader = 0, config = 0;
    std::atomic<int64_t> adapterFilter{-1}; // the last DXGIAdapterIndex asked for
};
StandInDispatcher& dispatcher() {
    // Built on first use, so it is ready however early the first MFX call comes.
    static StandInDispatcher d;
    return d;
}

} // namespace

extern "C" {
mfxLoader MFX_CDECL MFXLoad(void) {
    ++dispatcher().loads;
    return reinterpret_cast<mfxLoader>(&dispatcher().loader);
}
void MFX_CDECL MFXUnload(mfxLoader) { ++dispatcher().unloads; }
mfxConfig MFX_CDECL MFXCreateConfig(mfxLoader) { return reinterpret_cast<mfxConfig>(&dispatcher().config); }
mfxStatus MFX_CDECL MFXSetConfigFilterProperty(mfxConfig, const mfxU8* name, mfxVariant value) {
    if (std::strcmp(reinterpret_cast<const char*>(name), "DXGIAdapterIndex") == 0) dispatcher().adapterFilter = value.Data.U32;
    return MFX_ERR_NONE;
}
mfxStatus MFX_CDECL MFXCreateSession(mfxLoader, mfxU32, mfxSession*) {
    ++dispatcher().sessions;
    return MFX_ERR_NOT_FOUND; // no implementation matches the filters
}
// Never reached without a session.
mfxStatus MFX_CDECL MFXQueryVersion(mfxSession, mfxVersion*) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession, mfxHandleType, mfxHDL) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXVideoCORE_SetFrameAllocator(mfxSession, mfxFrameAllocator*) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXVideoENCODE_QueryIOSurf(mfxSession, mfxVideoParam*, mfxFrameAllocRequest*) {
    return MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL MFXVideoENCODE_Init(mfxSession, mfxVideoParam*) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXVideoENCODE_GetVideoParam(mfxSession, mfxVideoParam*) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXVideoENCODE_Reset(mfxSession, mfxVideoParam*) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXVideoENCODE_EncodeFrameAsync(mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*, mfxBitstream*,
                                                    mfxSyncPoint*) {
    return MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint, mfxU32) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXVideoENCODE_Close(mfxSession) { return MFX_ERR_INVALID_HANDLE; }
mfxStatus MFX_CDECL MFXClose(mfxSession) { return MFX_ERR_INVALID_HANDLE; }
}

namespace tz {
namespace {

using Microsoft::WRL::ComPtr;

class GpuWin : public ::testing::Test {
protected:
    void SetUp() override {
        platform = createVideoPlatform();
        const auto adapters = platform->listAdapters();
        ASSERT_FALSE(adapters.empty()) << "no DXGI adapter under Wine";
        ASSERT_TRUE(platform->createDevice(adapters[0], device));
        adapterIndex = adapters[0].index;
    }
    void TearDown() override {
        if (device.device) platform->releaseDevice(device);
    }

    std::unique_ptr<IVideoPlatform> platform;
    uint32_t adapterIndex = 0;
    VideoDevice device;
};

// The search is limited to the system folder, so the decoys beside the program do not count as an
// installed runtime.
bool inSystemFolder(const wchar_t* dll) {
    HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m) FreeLibrary(m);
    return m != nullptr;
}

TEST_F(GpuWin, EncodersWithoutTheirRuntimeSayWhich) {
    // Decoys of the vendor runtimes lie beside this program (FakeVendorRuntime.c): were
    // they loaded, the texts would speak of drivers too old instead.
    for (const wchar_t* decoy : {L"nvEncodeAPI64.dll", L"amfrt64.dll"}) {
        HMODULE m = LoadLibraryW(decoy);
        ASSERT_NE(m, nullptr) << "the decoy beside the program is missing, so this case proves nothing";
        FreeLibrary(m);
    }

    struct Case {
        GpuVendor vendor;
        const wchar_t* runtime;
        std::string text;
    };
    const Case cases[] = {
        {GpuVendor::Nvidia, L"nvEncodeAPI64.dll",
         "o driver NVIDIA não tem o codificador de vídeo (nvEncodeAPI64.dll). Reinstale o driver pelo site da NVIDIA."},
        {GpuVendor::Amd, L"amfrt64.dll",
         "o driver AMD não tem o codificador de vídeo (amfrt64.dll). Instale ou atualize o driver pelo AMD Software "
         "(Adrenalin)."},
        {GpuVendor::Intel, nullptr,
         "o vídeo Intel não tem Quick Sync disponível (status -9). Instale ou atualize o driver de vídeo Intel pelo "
         "site da Intel."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.vendor));
        if (c.runtime && inSystemFolder(c.runtime)) {
            std::printf("%ls is installed here: its missing-runtime case does not apply\n", c.runtime);
            continue;
        }
        const int loadsBefore = dispatcher().loads, unloadsBefore = dispatcher().unloads;
        auto encoder = createEncoder(c.vendor);
        ASSERT_NE(encoder, nullptr);
        EXPECT_FALSE(encoder->probe(device));
        EXPECT_EQ(encoder->lastError(), c.text);

        EncoderConfig config;
        config.codec = Codec::H264;
        config.width = 1280;
        config.height = 720;
        config.fps = 60;
        config.bitrateKbps = 6000;
        EXPECT_FALSE(encoder->open(device, config));
        EXPECT_EQ(encoder->lastError(), c.text);
        encoder->close();
        encoder.reset();
        if (c.vendor == GpuVendor::Intel) {
            // The dispatcher reached, and its loader handed back each time.
            EXPECT_EQ(dispatcher().loads - loadsBefore, 2);
            EXPECT_EQ(dispatcher().unloads - unloadsBefore, 2);
            // The implementation asked for is the device's adapter's, found by its LUID.
            EXPECT_EQ(dispatcher().adapterFilter.load(), int64_t(adapterIndex));
        }
    }
}

// Reads the test pattern's frame counter from a captured texture.
std::optional<uint32_t> patternCounter(VideoDevice& device, const CapturedImage& image, uint32_t w, uint32_t h) {
    D3D11_TEXTURE2D_DESC desc{};
    d3dTexture(image)->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> staging;
    if (FAILED(d3dDevice(device)->CreateTexture2D(&desc, nullptr, &staging))) return std::nullopt;
    d3dContext(device)->CopyResource(staging.Get(), d3dTexture(image));
    D3D11_MAPPED_SUBRESOURCE map{};
    if (FAILED(d3dContext(device)->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &map))) return std::nullopt;
    auto counter = readTestPatternCounter(static_cast<const uint8_t*>(map.pData), int(map.RowPitch), w, h);
    d3dContext(device)->Unmap(staging.Get(), 0);
    return counter;
}

TEST_F(GpuWin, PlatformCaptureWithoutGraphicsCapture) {
    const bool supported = platformCaptureSupported();
    std::printf("Windows.Graphics.Capture: %s\n", supported ? "supported" : "not supported (as under Wine)");
    auto capture = createPlatformCapture(device, systemClock());
    ASSERT_NE(capture, nullptr);

    // Shared by the capture callback and the polling loop, hence the mutex.
    struct Seen {
        std::mutex mutex;
        int frames = 0;
        uint32_t width = 0, height = 0;
        std::optional<uint32_t> first, last;
    } seen;
    // Runs once before and once after the window attempt, each time from cleared results. An
    // ASSERT inside leaves only this lambda, not the whole test.
    auto runPattern = [&] {
        seen.frames = 0;
        seen.first.reset();
        seen.last.reset();
        const CaptureTarget pattern = testPatternTargets().back();
        ASSERT_TRUE(capture->start(pattern, [&](CapturedImage& image, uint32_t w, uint32_t h, int64_t, bool) {
            // The slow read from the GPU happens before the lock is taken, so it does not hold up
            // the polling loop.
            const auto counter = patternCounter(device, image, w, h);
            std::lock_guard lock(seen.mutex);
            ++seen.frames;
            seen.width = w;
            seen.height = h;
            // Keeps the first counter that could be read, while last follows every frame, even an
            // unreadable one. The check below therefore needs the final picture to be readable as
            // well.
            if (!seen.first) seen.first = counter;
            seen.last = counter;
            return int64_t(0);
        }));
        // Ends as soon as five frames are in; the 10 seconds only limit a capture that delivers
        // too few.
        const auto deadline = GetTickCount64() + 10000;
        while (GetTickCount64() < deadline) {
            {
                std::lock_guard lock(seen.mutex);
                if (seen.frames >= 5) break;
            }
            Sleep(10);
        }
        // Called without the lock: a callback waiting for it could otherwise keep stop from
        // returning.
        capture->stop();
        std::lock_guard lock(seen.mutex);
        EXPECT_GE(seen.frames, 5);
        EXPECT_EQ(seen.width, pattern.patternWidth);
        EXPECT_EQ(seen.height, pattern.patternHeight);
        ASSERT_TRUE(seen.first && seen.last) << "the pattern's counter is not in the captured picture";
        EXPECT_GT(*seen.last, *seen.first) << "the pattern did not move";
    };
    runPattern();

    // A window of this program as the source.
    HWND window = CreateWindowExW(0, L"STATIC", L"alvo", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 320, 240, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    CaptureTarget target;
    target.kind = CaptureKind::Window;
    target.hwnd = WindowHandle(window);
    target.title = "alvo";
    target.exeName = "gpu_win.exe";
    {
        test::LogCapture log;
        const bool started = capture->start(target, [](CapturedImage&, uint32_t, uint32_t, int64_t, bool) {
            return int64_t(0);
        });
        // Where capture is supported the start may well succeed, so its result is checked only
        // where it is not.
        if (!supported) {
            EXPECT_FALSE(started);
            EXPECT_TRUE(log.hasSubstring("WGC: falha ao iniciar captura: ")) << testing::PrintToString(log.lines());
            for (const std::string& line : log.lines())
                if (line.find("WGC:") != std::string::npos) std::printf("%s\n", line.c_str());
        }
        // Stopped whether or not it started, and before the window it was aimed at is destroyed.
        capture->stop();
    }
    DestroyWindow(window);

    // The failed start leaves the pattern as usable as before.
    runPattern();
}

} // namespace
} // namespace tz
