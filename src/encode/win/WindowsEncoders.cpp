// The Windows side of the hardware encoders: vendor runtimes loaded from the system
// folder, the Direct3D 11 calls they make, and createEncoder, which picks the
// family by the adapter's vendor.
#include "encode/AmfEncoder.h"
#include "encode/Encoders.h"
#include "encode/GpuSeams.h"
#include "encode/NvencEncoder.h"
#include "encode/QsvEncoder.h"
#include "video/win/D3D11Video.h"
#include "video/win/TextureDesc.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

#include <string>

namespace tz {
namespace {

// Holds one DLL at a time as a Windows module handle, null while nothing is loaded. Addresses from
// symbol point into that DLL, so they go stale once unload, a further load or the destructor drops
// it.
class SystemLibrary final : public IRuntimeLibrary {
public:
    ~SystemLibrary() override { unload(); }

    bool load(const char* name) override {
        // Drops the previous module first, as overwriting module_ would leak its reference. A
        // failed load therefore leaves nothing loaded, not the old DLL.
        unload();
        const std::wstring wide(name, name + std::char_traits<char>::length(name)); // the names are ASCII
        // Only the system folder: a DLL of that name beside the program or on PATH is never loaded.
        module_ = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return module_ != nullptr;
    }
    void* symbol(const char* name) override {
        // Null both when no DLL is loaded and when the DLL lacks the export.
        return module_ ? reinterpret_cast<void*>(GetProcAddress(module_, name)) : nullptr;
    }
    void unload() override {
        if (module_) FreeLibrary(module_);
        // Cleared so that a second unload, such as the destructor's after an explicit one, frees
        // nothing twice.
        module_ = nullptr;
    }

private:
    HMODULE module_ = nullptr;
};

// Keeps no state of its own: every call works on the device or handle passed in, so one instance
// can serve several encoders. Handles are COM pointers, and the create methods return them with
// one reference that the caller gives back through release.
class D3D11EncoderGpu final : public IEncoderGpu {
public:
    void retain(VideoHandle object) override {
        if (object) static_cast<IUnknown*>(object)->AddRef();
    }
    void release(VideoHandle object) override {
        if (object) static_cast<IUnknown*>(object)->Release();
    }

    VideoHandle createNv12Texture(const VideoDevice& device, uint32_t width, uint32_t height,
                                bool renderTarget) override {
        // The texture gets exactly one bind flag, render target or decoder. NV12 stores chroma at
        // half size in both directions, so width and height must be even.
        const D3D11_TEXTURE2D_DESC desc = textureDesc(width, height, DXGI_FORMAT_NV12,
                                                      renderTarget ? D3D11_BIND_RENDER_TARGET : D3D11_BIND_DECODER);
        ID3D11Texture2D* texture = nullptr;
        if (FAILED(d3dDevice(device)->CreateTexture2D(&desc, nullptr, &texture))) return nullptr;
        return texture;
    }

    VideoHandle createReadbackBuffer(const VideoDevice& device, uint32_t bytes) override {
        D3D11_BUFFER_DESC desc{};
        desc.ByteWidth = bytes;
        // A staging buffer is the kind the CPU can map for reading; it cannot be bound to the
        // pipeline, so data reaches it by a GPU copy.
        desc.Usage = D3D11_USAGE_STAGING;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ID3D11Buffer* buffer = nullptr;
        if (FAILED(d3dDevice(device)->CreateBuffer(&desc, nullptr, &buffer))) return nullptr;
        return buffer;
    }

    bool mapForRead(const VideoDevice& device, VideoHandle buffer, uint8_t*& data, uint32_t& pitch) override {
        D3D11_MAPPED_SUBRESOURCE mapped{};
        // With no flags, Map waits until the GPU has finished writing the buffer. On failure data
        // and pitch keep their old values and unmap must not be called; on success the pointer
        // holds only until unmap.
        if (FAILED(d3dContext(device)->Map(static_cast<ID3D11Resource*>(static_cast<ID3D11Buffer*>(buffer)), 0,
                                        D3D11_MAP_READ, 0, &mapped)))
            return false;
        data = static_cast<uint8_t*>(mapped.pData);
        pitch = mapped.RowPitch;
        return true;
    }

    void unmap(const VideoDevice& device, VideoHandle buffer) override {
        d3dContext(device)->Unmap(static_cast<ID3D11Buffer*>(buffer), 0);
    }

    // Finds the device's position in DXGI's adapter order. The result is optional because 0 is a
    // valid index, the first adapter's.
    std::optional<uint32_t> adapterIndex(const VideoDevice& device) override {
        Microsoft::WRL::ComPtr<IDXGIDevice> dxgi;
        Microsoft::WRL::ComPtr<IDXGIAdapter> adapter;
        DXGI_ADAPTER_DESC desc{};
        Microsoft::WRL::ComPtr<IDXGIFactory1> factory;
        if (!d3dDevice(device) || FAILED(d3dDevice(device)->QueryInterface(__uuidof(IDXGIDevice), &dxgi)) ||
            FAILED(dxgi->GetAdapter(&adapter)) || FAILED(adapter->GetDesc(&desc)) ||
            FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory)))
            return std::nullopt;
        for (UINT i = 0;; ++i) {
            Microsoft::WRL::ComPtr<IDXGIAdapter1> candidate;
            if (factory->EnumAdapters1(i, &candidate) == DXGI_ERROR_NOT_FOUND) return std::nullopt;
            DXGI_ADAPTER_DESC1 other{};
            // The adapter comes from another factory, so its pointer proves nothing; the LUID
            // names the same adapter in both, and both halves must match. If the third adapter
            // matches, i is 2.
            if (candidate && SUCCEEDED(candidate->GetDesc1(&other)) &&
                other.AdapterLuid.LowPart == desc.AdapterLuid.LowPart &&
                other.AdapterLuid.HighPart == desc.AdapterLuid.HighPart)
                return uint32_t(i);
        }
    }

    void copyTexture(const VideoDevice& device, VideoHandle from, VideoHandle to) override {
        // Copies subresource 0 to the top left corner; the null box means the whole source. The
        // call only queues GPU work and returns before the copy is done.
        d3dContext(device)->CopySubresourceRegion(static_cast<ID3D11Texture2D*>(to), 0, 0, 0, 0,
                                               static_cast<ID3D11Texture2D*>(from), 0, nullptr);
    }
};

// The oneVPL dispatcher the program links.
const VplApi kVplDispatcher{
    MFXLoad, MFXCreateConfig, MFXSetConfigFilterProperty, MFXCreateSession, MFXQueryVersion,
    MFXVideoCORE_SetHandle, MFXVideoCORE_SetFrameAllocator, MFXVideoENCODE_QueryIOSurf, MFXVideoENCODE_Init,
    MFXVideoENCODE_GetVideoParam, MFXVideoENCODE_Reset, MFXVideoENCODE_EncodeFrameAsync, MFXVideoCORE_SyncOperation,
    MFXVideoENCODE_Close, MFXClose, MFXUnload,
};

IEncoderGpu& d3d11EncoderGpu() {
    // Built on first use and kept until the program ends, since the encoders receive it by
    // reference.
    static D3D11EncoderGpu gpu;
    return gpu;
}

} // namespace

std::unique_ptr<IEncoder> createEncoder(GpuVendor vendor, IClock& clock) {
    // NVIDIA and AMD encoders each own a fresh SystemLibrary for their runtime, while Intel's goes
    // through the linked dispatcher table.
    switch (vendor) {
    case GpuVendor::Nvidia:
        return std::make_unique<NvencEncoder>(std::make_unique<SystemLibrary>(), d3d11EncoderGpu(), clock);
    case GpuVendor::Amd: return std::make_unique<AmfEncoder>(std::make_unique<SystemLibrary>(), d3d11EncoderGpu(), clock);
    case GpuVendor::Intel: return std::make_unique<QsvEncoder>(kVplDispatcher, d3d11EncoderGpu(), clock);
    }
    // Reached only by a value outside the three vendors, so callers must check for null.
    return nullptr;
}

} // namespace tz
