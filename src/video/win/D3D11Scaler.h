#pragma once
// The Windows scaler: the Direct3D 11 video processor converts a captured BGRA
// texture to NV12 at the track's size, letterboxed, BT.709 limited range; reductions
// of more than 2x in both directions first go through a generated mipmap chain.
#include "video/IScaler.h"

#include <d3d11_1.h>
#include <wrl/client.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tz {

class D3D11Scaler final : public IScaler {
public:
    D3D11Scaler() = default;
    ~D3D11Scaler() override { reset(); }

    bool configure(VideoDevice& device, uint32_t width, uint32_t height) override;
    void reset() override;
    void forgetInputs() override;
    VideoSurface* process(const CapturedImage& source, uint32_t contentWidth,
                          uint32_t contentHeight) override;

private:
    template <typename T>
    using ComPtr = Microsoft::WRL::ComPtr<T>;

    struct CachedInput {
        ComPtr<ID3D11Texture2D> texture;
        ComPtr<ID3D11VideoProcessorInputView> view;
    };

    bool rebuildProcessor(uint32_t inputWidth, uint32_t inputHeight);
    ID3D11VideoProcessorInputView* inputView(ID3D11Texture2D* texture);
    // Prepares the mip resources for this format, size and level; false when the
    // reduction must go straight to the video processor.
    bool prepareMips(DXGI_FORMAT format, uint32_t sw, uint32_t sh, uint32_t level);
    void releaseMips();
    void releaseProcessor();

    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<ID3D11VideoDevice> videoDevice_;
    ComPtr<ID3D11VideoContext1> videoContext_;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
    ComPtr<ID3D11VideoProcessor> processor_;
    std::array<ComPtr<ID3D11Texture2D>, 3> outputs_;
    std::array<ComPtr<ID3D11VideoProcessorOutputView>, 3> outputViews_;
    std::array<VideoSurface, 3> surfaces_{};
    std::array<CachedInput, 4> inputCache_;
    ComPtr<ID3D11Texture2D> mipTexture_;
    ComPtr<ID3D11ShaderResourceView> mipView_;
    ComPtr<ID3D11Texture2D> levelTexture_;
    DXGI_FORMAT mipFormat_ = DXGI_FORMAT_UNKNOWN;
    uint32_t mipWidth_ = 0;
    uint32_t mipHeight_ = 0;
    uint32_t mipLevel_ = 0;
    bool mipsUnavailable_ = false;
    uint32_t targetWidth_ = 0;
    uint32_t targetHeight_ = 0;
    uint32_t inputWidth_ = 0;
    uint32_t inputHeight_ = 0;
    size_t ringIndex_ = 0;
    size_t cacheNext_ = 0;
};

} // namespace tz
