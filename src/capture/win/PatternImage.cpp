// The test pattern on Windows: each picture is copied into a BGRA texture on the
// pipeline's device, made like a capture frame pool's buffers, so the scaler takes it
// as it takes a captured window.
#include "capture/PatternImage.h"
#include "video/win/D3D11Video.h"
#include "video/win/TextureDesc.h"

#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

namespace tz {
namespace {

using Microsoft::WRL::ComPtr;

class TexturePatternImage final : public PatternImage {
public:
    explicit TexturePatternImage(VideoDevice& device) : device_(d3dDevice(device)), context_(d3dContext(device)) {}

    bool prepare(uint32_t width, uint32_t height) override {
        release();
        if (!device_ || !context_) return false;
        const D3D11_TEXTURE2D_DESC desc = textureDesc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM,
                                                      D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
        if (FAILED(device_->CreateTexture2D(&desc, nullptr, &texture_))) return false;
        width_ = width;
        height_ = height;
        return true;
    }

    bool publish(const uint8_t* bgra, int stride, CapturedImage& out) override {
        if (!texture_) return false;
        // The device is multithread-protected, so the capture thread may use the context.
        context_->UpdateSubresource(texture_.Get(), 0, nullptr, bgra, UINT(stride), 0);
        out = CapturedImage{texture_.Get(), PixelFormat::Bgra, width_, height_};
        return true;
    }

    void release() override {
        texture_.Reset();
        width_ = height_ = 0;
    }

private:
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<ID3D11Texture2D> texture_;
    uint32_t width_ = 0, height_ = 0;
};

} // namespace

std::unique_ptr<PatternImage> createPatternImage(VideoDevice& device) {
    return std::make_unique<TexturePatternImage>(device);
}

} // namespace tz
