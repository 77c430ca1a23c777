// The Windows video platform on Wine's Direct3D 11 (wined3d on Mesa's llvmpipe): DXGI
// adapters, the shared device with video support, the fence, and the pipeline's
// adapter choice on them. The vendor encoders and Windows.Graphics.Capture do not exist
// under Wine; this program puts a scripted encoder and capture in their place.
#include "capture/PlatformCapture.h"
#include "encode/Encoders.h"
#include "gpu/VideoPlatform.h"
#include "video/Pipeline.h"
#include "video/win/D3D11Video.h"

#include "LogCapture.h"

#include <windows.h>
#include <d3d10.h>
#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <atomic>

namespace tz {

// The stand-ins this program links in place of the vendor encoders and the capture.
struct ScriptedProbe {
    // Atomic, so the counts hold whichever thread the probe runs on.
    std::atomic<int> probes{0};
    std::atomic<bool> fail{false};
    // The vendor of the latest probe as a number, or -1 before the first one.
    std::atomic<int> lastVendor{-1};
};
// One instance for the whole program, because the encoders are created out of the tests' reach.
// Its values last from one test to the next, so a test sets what it relies on.
ScriptedProbe& scripted() {
    static ScriptedProbe p;
    return p;
}

namespace {

// Only the probe does any work, as choosing an adapter needs no more; opening and encoding refuse.
class StandInEncoder final : public IEncoder {
public:
    explicit StandInEncoder(GpuVendor vendor) : vendor_(vendor) {}
    bool open(VideoDevice&, const EncoderConfig&) override { return false; }
    bool encode(VideoSurface&, int64_t, EncodedFrame&) override { return false; }
    void requestKeyframe() override {}
    bool setBitrate(uint32_t) override { return true; }
    void close() override {}
    // Counts the call first, so failed probes are included. A missing device is reported ahead of
    // the scripted failure, and either way the text stays in error_ for lastError to return.
    bool probe(VideoDevice& device) override {
        ++scripted().probes;
        scripted().lastVendor = int(vendor_);
        // The probe sees the real device the platform made.
        if (!device.device || !device.context) error_ = "sem device";
        else if (scripted().fail) error_ = "o codificador não respondeu";
        else return true;
        return false;
    }
    bool supportsAv1() const override { return false; }
    const std::string& lastError() const override { return error_; }

private:
    GpuVendor vendor_;
    std::string error_;
};

// Refuses to start and drops the callback, so no frame ever arrives from it.
class IdleCapture final : public ICapture {
public:
    bool start(const CaptureTarget&, FrameCallback) override { return false; }
    void stop() override {}
    void wake() override {}
    bool isMinimized() const override { return false; }
    bool isClosed() const override { return false; }
};

} // namespace

// These three definitions stand outside the unnamed namespace so that the linker can resolve the
// platform code's calls to them.
std::unique_ptr<IEncoder> createEncoder(GpuVendor vendor, IClock&) { return std::make_unique<StandInEncoder>(vendor); }
std::shared_ptr<ICapture> createPlatformCapture(VideoDevice&, IClock&) { return std::make_shared<IdleCapture>(); }
bool platformCaptureSupported() { return true; }

namespace {

using Microsoft::WRL::ComPtr;

// Asks DXGI directly, as an independent list to hold the platform's own against. Without a factory
// the list is empty.
std::vector<DXGI_ADAPTER_DESC1> dxgiAdapters() {
    std::vector<DXGI_ADAPTER_DESC1> out;
    ComPtr<IDXGIFactory1> factory;
    if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory))) return out;
    ComPtr<IDXGIAdapter1> adapter;
    // The index runs until DXGI reports that there is no such adapter. Taking the address of the
    // ComPtr releases the previous adapter, so none leaks from turn to turn.
    for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        DXGI_ADAPTER_DESC1 desc{};
        adapter->GetDesc1(&desc);
        out.push_back(desc);
    }
    return out;
}

TEST(D3D11Platform, AdaptersAreDxgisInItsOrder) {
    auto platform = createVideoPlatform();
    EXPECT_TRUE(platform->captureSupported());
    const auto adapters = platform->listAdapters();
    const auto dxgi = dxgiAdapters();
    ASSERT_FALSE(adapters.empty()) << "no DXGI adapter under Wine";
    // Has to be fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(adapters.size(), dxgi.size());
    for (size_t i = 0; i < adapters.size(); ++i) {
        // The index must equal the position in DXGI's order, so that an adapter picked from this
        // list is the same one DXGI returns for that number.
        EXPECT_EQ(adapters[i].index, i);
        EXPECT_EQ(adapters[i].pciVendorId, dxgi[i].VendorId);
        // The flag is one bit among several, hence the mask before the comparison with a plain
        // bool.
        EXPECT_EQ(adapters[i].software, (dxgi[i].Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0);
        EXPECT_FALSE(adapters[i].description.empty());
    }
}

TEST(D3D11Platform, SharedDeviceIsMultithreadProtected) {
    auto platform = createVideoPlatform();
    const auto adapters = platform->listAdapters();
    ASSERT_FALSE(adapters.empty());
    VideoDevice device;
    // Set up before the device is created, because a refused priority is logged during that call.
    test::LogCapture log;
    ASSERT_TRUE(platform->createDevice(adapters[0], device));
    ASSERT_NE(device.device, nullptr);
    ASSERT_NE(device.context, nullptr);
    EXPECT_GE(d3dDevice(device)->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
    ComPtr<ID3D10Multithread> multithread;
    // The protection is checked where the runtime offers this interface; without it the test goes
    // on.
    if (SUCCEEDED(d3dDevice(device)->QueryInterface(__uuidof(ID3D10Multithread), &multithread))) {
        EXPECT_TRUE(multithread->GetMultithreadProtected());
    }
    // The GPU thread priority raised to the highest, or the refusal logged.
    ComPtr<IDXGIDevice> dxgi;
    INT priority = 0;
    ASSERT_TRUE(SUCCEEDED(d3dDevice(device)->QueryInterface(__uuidof(IDXGIDevice), &dxgi)));
    // GPU thread priorities run from -7 to 7, so 7 is the top. A failed query counts as not
    // raised.
    const bool raised = SUCCEEDED(dxgi->GetGPUThreadPriority(&priority)) && priority == 7;
    const bool refusalLogged = log.hasSubstring(": o Windows recusou a prioridade 7 na GPU (0x");
    std::printf("GPU thread priority: %s\n", raised ? "7" : refusalLogged ? "refused (logged)" : "neither");
    // Exactly one of the two must hold: a raised priority with a logged refusal is as wrong as
    // neither.
    EXPECT_TRUE(raised != refusalLogged);

    // The fence, where the runtime has one, waits for work issued before it.
    if (auto fence = platform->createFence(device)) {
        const auto started = GetTickCount64();
        // The wait is limited to 100 ms; the bound of 1000 ms below leaves room for a slow machine
        // and still catches a wait that hangs.
        fence->waitForGpu(100);
        EXPECT_LT(GetTickCount64() - started, 1000u);
    } else {
        std::printf("ID3D11Fence unavailable in this runtime; the pipeline works without the wait\n");
    }
    // Both pointers must be null afterwards. The interfaces queried above hold references of their
    // own until the test ends.
    platform->releaseDevice(device);
    EXPECT_EQ(device.device, nullptr);
    EXPECT_EQ(device.context, nullptr);
}

// The encoder family expected for a PCI vendor id, worded as in the pipeline's log and errors. An
// empty result means no known family, which makes the test below skip.
std::string vendorDisplayName(uint32_t pciVendor) {
    switch (pciVendor) {
    case 0x10DE: return "NVIDIA NVENC";
    case 0x1002: return "AMD AMF";
    case 0x8086: return "Intel Quick Sync";
    }
    return "";
}

// The adapter choice on the adapters Wine reports, with the scripted probe.
TEST(D3D11Pipeline, ChoosesTheAdapterAndNamesIt) {
    const auto dxgi = dxgiAdapters();
    ASSERT_FALSE(dxgi.empty());
    const std::string family = vendorDisplayName(dxgi[0].VendorId);
    if (family.empty()) GTEST_SKIP() << "Wine reports an adapter of another vendor";

    {
        test::LogCapture log;
        // The probe state is shared by the whole program, so both values are set before the
        // pipeline runs.
        scripted().probes = 0;
        scripted().fail = false;
        Pipeline pipeline(createVideoPlatform());
        // Starts with a text so that the check below shows that success empties it.
        std::string error = "stale";
        // An empty option leaves the choice of family to the pipeline.
        ASSERT_TRUE(pipeline.initialize(std::nullopt, error)) << error;
        EXPECT_EQ(error, "");
        EXPECT_GE(scripted().probes.load(), 1);
        EXPECT_FALSE(pipeline.adapterName().empty());
        EXPECT_TRUE(log.has("GPU de captura/encode: " + pipeline.adapterName() + " (" + family + ")"))
            << testing::PrintToString(log.lines());
    }
    {
        // Every probe fails: the first adapter's text is the error.
        scripted().fail = true;
        Pipeline pipeline(createVideoPlatform());
        std::string error;
        EXPECT_FALSE(pipeline.initialize(std::nullopt, error));
        // The part before the colon depends on the adapter, so just the encoder's own text is
        // searched for.
        EXPECT_NE(error.find(": o codificador não respondeu"), std::string::npos) << error;
        // Back to working probes, so that a failure in the next block comes from the family and
        // not from the script.
        scripted().fail = false;
    }
    {
        // A family that no adapter here belongs to.
        const GpuVendor other = dxgi[0].VendorId == 0x1002 ? GpuVendor::Intel : GpuVendor::Amd;
        // Looks through all adapters, not just the first: with a first adapter of 0x10DE the other
        // family is AMD, and a second adapter of 0x1002 would make the request succeed.
        const bool present = std::any_of(dxgi.begin(), dxgi.end(), [&](const DXGI_ADAPTER_DESC1& d) {
            return d.VendorId == (other == GpuVendor::Amd ? 0x1002u : 0x8086u);
        });
        if (!present) {
            Pipeline pipeline(createVideoPlatform());
            std::string error;
            EXPECT_FALSE(pipeline.initialize(other, error));
            // The error names the family that was asked for, not the one the machine has.
            EXPECT_EQ(error, std::string("Nenhuma placa de vídeo com ") +
                                 (other == GpuVendor::Amd ? "AMD AMF" : "Intel Quick Sync") + " encontrada.");
        }
    }
}

} // namespace
} // namespace tz
