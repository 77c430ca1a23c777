/*
 * Lists the render nodes found in sysfs, turns a chosen one into a device naming its encoder
 * family and node, and hands out the encoder, scaler, fence and capture to go with it. An
 * adapter's index carries the node number from listAdapters to createDevice, which rebuilds the
 * /dev/dri path from it. softwareFallback fills in an adapter with the reserved kSoftwareIndex
 * instead, for which createDevice sets no node or vendor. Each device holds a heap MemoryDevice
 * from createDevice until releaseDevice, so the two calls must be paired.
 */
#include "gpu/linux/LinuxVideoPlatform.h"

#include "base/Log.h"
#include "encode/Encoders.h"
#include "encode/linux/LavcEncoder.h"
#include "video/linux/LinuxScaler.h"
#include "video/linux/MemoryVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tz {

namespace {

constexpr const char* kRenderPrefix = "renderD";

// A sysfs id such as "0x10de\n"; 0 when missing or unreadable.
uint32_t readHexId(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return 0;
    // from_chars accepts no "0x" in base 16, so the prefix goes first: "0x10de" becomes "10de" and
    // reads as 4318.
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be hex digits: "10dez" stops early and an id beyond 32 bits sets an
    // error, and both give 0.
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

const char* vendorShortName(uint32_t pciVendorId) {
    switch (pciVendorId) {
    case 0x10DE: return "NVIDIA";
    case 0x1002: return "AMD";
    case 0x8086: return "Intel";
    }
    return "GPU";
}

// The scaler has finished its work when process returns.
class ImmediateFence final : public IGpuFence {
public:
    void waitForGpu(uint32_t) override {}
};

} // namespace

LinuxVideoPlatform::LinuxVideoPlatform(CaptureFactory captureFactory, std::string drmClass,
                                       IClock& clock)
    : captureFactory_(std::move(captureFactory)), drmClass_(std::move(drmClass)), clock_(clock) {
    installLibavLogging();
}

std::vector<VideoAdapter> LinuxVideoPlatform::listAdapters() {
    std::vector<VideoAdapter> adapters;
    std::error_code ec;
    std::filesystem::directory_iterator it(drmClass_, ec);
    // A missing or unreadable folder gives an empty list.
    if (ec) return adapters;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kRenderPrefix, 0) != 0) continue;
        uint32_t minor = 0;
        const char* digits = name.data() + std::strlen(kRenderPrefix);
        const auto [end, parsed] = std::from_chars(digits, name.data() + name.size(), minor);
        // Only a full number after the prefix counts: "renderD128" gives 128, a bare "renderD" is
        // skipped.
        if (parsed != std::errc() || end != name.data() + name.size()) continue;
        const uint32_t vendor = readHexId(entry.path() / "device" / "vendor");
        if (vendor == 0) continue; // no PCI identity: not a graphics adapter we can name
        const uint32_t device = readHexId(entry.path() / "device" / "device");
        VideoAdapter a;
        a.description = fmt::format("{} {:04x}:{:04x} (/dev/dri/{})", vendorShortName(vendor), vendor,
                                    device, name);
        a.pciVendorId = vendor;
        a.software = false;
        a.index = minor;
        adapters.push_back(std::move(a));
    }
    // Enumeration order is the render nodes' order, like the kernel numbers them.
    std::sort(adapters.begin(), adapters.end(),
              [](const VideoAdapter& a, const VideoAdapter& b) { return a.index < b.index; });
    return adapters;
}

bool LinuxVideoPlatform::createDevice(const VideoAdapter& adapter, VideoDevice& device) {
    // Cleared first, so a false return leaves an empty device; the unique_ptr then frees the
    // unfinished MemoryDevice.
    device = VideoDevice{};
    auto made = std::make_unique<MemoryDevice>();
    made->name = adapter.description;
    if (adapter.index != kSoftwareIndex) {
        made->renderNode = fmt::format("/dev/dri/{}{}", kRenderPrefix, adapter.index);
        switch (adapter.pciVendorId) {
        case 0x10DE: made->vendor = int32_t(GpuVendor::Nvidia); break;
        case 0x1002: made->vendor = int32_t(GpuVendor::Amd); break;
        case 0x8086: made->vendor = int32_t(GpuVendor::Intel); break;
        // listAdapters also reports other vendors, as "GPU"; they are refused here because no
        // encoder family matches them.
        default: return false;
        }
    }
    device = memoryVideoDevice(*made.release()); // releaseDevice deletes it
    return true;
}

void LinuxVideoPlatform::releaseDevice(VideoDevice& device) {
    delete memoryDeviceOf(device);
    device = VideoDevice{};
}

bool LinuxVideoPlatform::softwareFallback(VideoAdapter& adapter) {
    // Checked before the adapter is touched, so on false the caller's adapter keeps its values.
    if (!avcodec_find_encoder_by_name("libx264")) {
        logLine("x264: esta instalação do FFmpeg não tem o codificador libx264");
        return false;
    }
    adapter = VideoAdapter{};
    adapter.description = "libx264 (software)";
    adapter.index = kSoftwareIndex;
    logLine("Nenhum codificador de placa de vídeo abriu; tentando o libx264 em software");
    return true;
}

std::unique_ptr<IEncoder> LinuxVideoPlatform::createEncoder(const VideoDevice&,
                                                            std::optional<GpuVendor> vendor) {
    // No vendor means software; either way the encoder gets the constructor's clock, and the
    // device plays no part in the choice.
    return vendor ? tz::createEncoder(*vendor, clock_) : createSoftwareEncoder(clock_);
}

std::unique_ptr<IScaler> LinuxVideoPlatform::createScaler() {
    return std::make_unique<LinuxScaler>();
}

std::unique_ptr<IGpuFence> LinuxVideoPlatform::createFence(VideoDevice&) {
    return std::make_unique<ImmediateFence>();
}

std::shared_ptr<ICapture> LinuxVideoPlatform::createCapture(VideoDevice& device, IClock& clock) {
    // Calling an empty std::function would throw, so a platform built without a factory returns
    // null. The clock passed on is the caller's, not clock_.
    return captureFactory_ ? captureFactory_(device, clock) : nullptr;
}

} // namespace tz
