#pragma once
// What the Windows build's video handles are: the pipeline's Direct3D 11 device and
// immediate context, and the textures of capture and scaling.
#include "video/VideoSurface.h"

#include <d3d11.h>

namespace tz {

inline ID3D11Device* d3dDevice(const VideoDevice& device) { return static_cast<ID3D11Device*>(device.device); }
inline ID3D11DeviceContext* d3dContext(const VideoDevice& device) {
    return static_cast<ID3D11DeviceContext*>(device.context);
}
inline ID3D11Texture2D* d3dTexture(const VideoSurface& surface) {
    return static_cast<ID3D11Texture2D*>(surface.texture);
}
inline ID3D11Texture2D* d3dTexture(const CapturedImage& image) { return static_cast<ID3D11Texture2D*>(image.texture); }

} // namespace tz
