#pragma once
// The textures the program makes on the pipeline's device (the scaler's outputs and
// mip chain, the test pattern's picture, the Quick Sync encoder's inputs) share one
// shape: a single mip level, one sample, default usage. Only size, format and binding
// differ.
#include <d3d11.h>

#include <cstdint>

namespace tz {

inline D3D11_TEXTURE2D_DESC textureDesc(uint32_t width, uint32_t height, DXGI_FORMAT format, UINT bindFlags) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = bindFlags;
    return desc;
}

} // namespace tz
