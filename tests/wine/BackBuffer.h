#pragma once
// The GUI device's back buffer as a picture (RGBA, top row first), read through a
// staging copy before the frame is presented.
#include "app/win/WindowShell.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tz::wintest {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// Empty when the copy cannot be made or mapped.
inline Picture readBackBuffer(win::GuiDevice& g) {
    Picture p;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> back, staging;
    g.swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), &back);
    D3D11_TEXTURE2D_DESC td{};
    back->GetDesc(&td);
    td.Usage = D3D11_USAGE_STAGING;
    td.BindFlags = 0;
    td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    td.MiscFlags = 0;
    if (FAILED(g.device->CreateTexture2D(&td, nullptr, &staging))) return p;
    g.context->CopyResource(staging.Get(), back.Get());
    D3D11_MAPPED_SUBRESOURCE map{};
    if (FAILED(g.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &map))) return p;
    p.width = td.Width;
    p.height = td.Height;
    p.rgba.resize(size_t(td.Width) * td.Height * 4);
    for (uint32_t y = 0; y < td.Height; ++y)
        std::memcpy(&p.rgba[size_t(y) * td.Width * 4], static_cast<const uint8_t*>(map.pData) + size_t(y) * map.RowPitch,
                    size_t(td.Width) * 4);
    g.context->Unmap(staging.Get(), 0);
    return p;
}

} // namespace tz::wintest
