#pragma once
// The window's background colour: the style's window colour, the colour every frame is
// cleared to before the panels are drawn, and the title bar's. No GUI library here, so
// that the platform shells take it from the same place.
#include <array>
#include <cstdint>

namespace tz::ui {

inline constexpr uint32_t kWindowBackground = 0x121317; // 0xRRGGBB: (18, 19, 23)

constexpr uint8_t redOf(uint32_t rgb) { return uint8_t((rgb >> 16) & 0xFF); }
constexpr uint8_t greenOf(uint32_t rgb) { return uint8_t((rgb >> 8) & 0xFF); }
constexpr uint8_t blueOf(uint32_t rgb) { return uint8_t(rgb & 0xFF); }

// As the renderers clear to it: red, green, blue and alpha from 0 to 1.
inline constexpr std::array<float, 4> kClearColour{float(redOf(kWindowBackground)) / 255.0f,
                                                   float(greenOf(kWindowBackground)) / 255.0f,
                                                   float(blueOf(kWindowBackground)) / 255.0f, 1.0f};

} // namespace tz::ui
