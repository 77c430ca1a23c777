#pragma once
// The video platform of this build: DXGI adapters, the Direct3D 11 device, the vendor
// encoders and Windows.Graphics.Capture on Windows; render nodes, libavcodec's encoder
// families, CPU pictures and X11 capture on Linux.
#include "video/IVideoPlatform.h"

#include <memory>

namespace tz {

std::unique_ptr<IVideoPlatform> createVideoPlatform();

} // namespace tz
