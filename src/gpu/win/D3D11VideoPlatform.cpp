// The Windows video platform: DXGI adapters, the shared Direct3D 11 device with video
// support, the ID3D11Fence wait, the video-processor scalers, the vendor encoders and
// the Windows.Graphics.Capture source.
#include "gpu/VideoPlatform.h"

#include "base/Log.h"
#include "base/win/Utf16.h"
#include "capture/PlatformCapture.h"
#include "encode/Encoders.h"

#include "video/win/D3D11Scaler.h"
#include "video/win/D3D11Video.h"

#include <windows.h>
#include <d3d10.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <string>

namespace tz {
namespace {

using Microsoft::WRL::ComPtr;

// IDXGIDevice::SetGPUThreadPriority's highest (-7 to 7).
constexpr INT kGpuThreadPriority = 7;

// Codes outside this list share one generic text; deviceLost appends the hexadecimal code, so they
// can still be told apart in the message.
const char* removedReasonName(HRESULT hr) {
    switch (hr) {
    case DXGI_ERROR_DEVICE_REMOVED: return "DXGI_ERROR_DEVICE_REMOVED";
    case DXGI_ERROR_DEVICE_RESET: return "DXGI_ERROR_DEVICE_RESET";
    case DXGI_ERROR_DEVICE_HUNG: return "DXGI_ERROR_DEVICE_HUNG";
    case DXGI_ERROR_DRIVER_INTERNAL_ERROR: return "DXGI_ERROR_DRIVER_INTERNAL_ERROR";
    case DXGI_ERROR_INVALID_CALL: return "DXGI_ERROR_INVALID_CALL";
    }
    return "device removido";
}

// Blocks the CPU until the GPU has finished the work queued so far. The fence is created at 0 and
// value_ grows by one per wait, so the first call waits for 1, the second for 2, and no call waits
// for a value that an earlier one has already signalled.
class D3D11Fence final : public IGpuFence {
public:
    D3D11Fence(ComPtr<ID3D11DeviceContext4> context4, ComPtr<ID3D11Fence> fence, HANDLE event)
        : context4_(std::move(context4)), fence_(std::move(fence)), event_(event) {}
    ~D3D11Fence() override { CloseHandle(event_); }
    // The event is a raw handle closed by the destructor; a copy would close it a second time.
    D3D11Fence(const D3D11Fence&) = delete;
    D3D11Fence& operator=(const D3D11Fence&) = delete;

    // The signal queues behind the commands already given to the context. Without the Flush it
    // could stay in the unsent command buffer, and the wait would run to its time-out. The caller
    // is not told whether the work finished or timeoutMs ran out.
    void waitForGpu(uint32_t timeoutMs) override {
        ++value_;
        context4_->Signal(fence_.Get(), value_);
        context4_->Flush();
        // When the event cannot be registered the wait is skipped, since nothing would set the
        // event.
        if (SUCCEEDED(fence_->SetEventOnCompletion(value_, event_)))
            WaitForSingleObject(event_, timeoutMs);
    }

private:
    ComPtr<ID3D11DeviceContext4> context4_;
    ComPtr<ID3D11Fence> fence_;
    HANDLE event_;
    UINT64 value_ = 0;
};

// Holds no state of its own: the device lives in the caller's VideoDevice, which owns one
// reference to the device and one to the context from createDevice until releaseDevice.
class D3D11VideoPlatform final : public IVideoPlatform {
public:
    bool captureSupported() override { return platformCaptureSupported(); }

    std::vector<VideoAdapter> listAdapters() override {
        std::vector<VideoAdapter> list;
        ComPtr<IDXGIFactory1> factory;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory))) return list;
        for (UINT i = 0;; ++i) {
            ComPtr<IDXGIAdapter1> adapter;
            // DXGI_ERROR_NOT_FOUND marks the end of the list. An adapter whose description cannot
            // be read is skipped while i still advances, so index is the DXGI position and not the
            // place in the list: if adapter 1 is unreadable, the entries carry 0 and 2.
            // createDevice passes that index back to EnumAdapters1.
            if (factory->EnumAdapters1(i, &adapter) == DXGI_ERROR_NOT_FOUND) break;
            DXGI_ADAPTER_DESC1 desc{};
            if (!adapter || FAILED(adapter->GetDesc1(&desc))) continue;
            VideoAdapter a;
            a.description = wideToUtf8(desc.Description);
            a.pciVendorId = desc.VendorId;
            a.software = (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
            a.index = i;
            list.push_back(std::move(a));
        }
        return list;
    }

    // Leaves device untouched on every failure; it is filled in only once both pointers are valid.
    bool createDevice(const VideoAdapter& info, VideoDevice& device) override {
        ComPtr<IDXGIFactory1> factory;
        ComPtr<IDXGIAdapter1> adapter;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory)) ||
            FAILED(factory->EnumAdapters1(info.index, &adapter)))
            return false;
        // Tried in order, so 11_0 is used only where 11_1 is not available.
        static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
        // Raw pointers, because their references are handed to the VideoDevice at the end instead
        // of being dropped on return.
        ID3D11Device* d3d = nullptr;
        ID3D11DeviceContext* context = nullptr;
        // Direct3D requires D3D_DRIVER_TYPE_UNKNOWN when an explicit adapter is given; naming a
        // hardware type here would make the call fail.
        const HRESULT hr = D3D11CreateDevice(
            adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
            D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, kLevels,
            UINT(std::size(kLevels)), D3D11_SDK_VERSION, &d3d, nullptr, &context);
        if (FAILED(hr) || !d3d || !context) {
            if (context) context->Release();
            if (d3d) d3d->Release();
            return false;
        }
        // Capture, scaling and encoding share the immediate context from two threads.
        ComPtr<ID3D10Multithread> multithread;
        if (SUCCEEDED(d3d->QueryInterface(__uuidof(ID3D10Multithread), &multithread)))
            multithread->SetMultithreadProtected(TRUE);
        // Capture and scaling would otherwise wait behind every frame of a GPU-bound game;
        // the encoders run on their own engines.
        ComPtr<IDXGIDevice> dxgi;
        // E_NOINTERFACE stands for a failed query, so the one check below covers both ways of not
        // getting the priority.
        const HRESULT priority = SUCCEEDED(d3d->QueryInterface(__uuidof(IDXGIDevice), &dxgi))
                                     ? dxgi->SetGPUThreadPriority(kGpuThreadPriority)
                                     : E_NOINTERFACE;
        // A refusal costs only speed, so it is logged and the device is still handed out.
        if (FAILED(priority))
            logFormat("{}: o Windows recusou a prioridade {} na GPU (0x{:08X}); a captura espera como os outros "
                      "programas",
                      info.description, kGpuThreadPriority, uint32_t(priority));
        device.device = d3d;
        device.context = context;
        return true;
    }

    // Gives back the two references taken in createDevice. Clearing the struct afterwards keeps a
    // second call from releasing them again.
    void releaseDevice(VideoDevice& device) override {
        if (ID3D11DeviceContext* context = d3dContext(device)) context->Release();
        if (ID3D11Device* d3d = d3dDevice(device)) d3d->Release();
        device = {};
    }

    std::unique_ptr<IEncoder> createEncoder(const VideoDevice&,
                                            std::optional<GpuVendor> vendor) override {
        if (!vendor) return nullptr;
        // The tz:: is needed: inside the class the plain name finds this member function instead
        // of the free one.
        return tz::createEncoder(*vendor);
    }

    std::unique_ptr<IScaler> createScaler() override { return std::make_unique<D3D11Scaler>(); }

    // Returns nullptr when the device or context is missing or the system does not offer the newer
    // interfaces that fences need, so callers must check the result.
    std::unique_ptr<IGpuFence> createFence(VideoDevice& device) override {
        ComPtr<ID3D11Device5> device5;
        ComPtr<ID3D11DeviceContext4> context4;
        ComPtr<ID3D11Fence> fence;
        if (!device.device || !device.context ||
            FAILED(d3dDevice(device)->QueryInterface(__uuidof(ID3D11Device5), &device5)) ||
            FAILED(d3dContext(device)->QueryInterface(__uuidof(ID3D11DeviceContext4), &context4)) ||
            FAILED(device5->CreateFence(0, D3D11_FENCE_FLAG_NONE, __uuidof(ID3D11Fence), &fence)))
            return nullptr;
        // Auto-reset and initially unset: a wait that succeeds clears the event, leaving it ready
        // for the next one. D3D11Fence takes over the handle.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!event) return nullptr;
        return std::make_unique<D3D11Fence>(std::move(context4), std::move(fence), event);
    }

    std::shared_ptr<ICapture> createCapture(VideoDevice& device, IClock& clock) override {
        return createPlatformCapture(device, clock);
    }

    // S_OK means the device still works. reason is written only when the result is true, for
    // example "DXGI_ERROR_DEVICE_HUNG (0x887A0006)"; a missing device does not count as lost.
    bool deviceLost(const VideoDevice& device, std::string& reason) override {
        ID3D11Device* d3d = d3dDevice(device);
        if (!d3d) return false;
        const HRESULT hr = d3d->GetDeviceRemovedReason();
        if (hr == S_OK) return false;
        reason = fmt::format("{} (0x{:08X})", removedReasonName(hr), uint32_t(hr));
        return true;
    }
};

} // namespace

std::unique_ptr<IVideoPlatform> createVideoPlatform() {
    return std::make_unique<D3D11VideoPlatform>();
}

} // namespace tz
