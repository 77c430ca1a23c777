#pragma once
// The quality presets as config.json names them, by their index in the window's list.
#include <array>
#include <string_view>

namespace tz {

inline constexpr std::array<std::string_view, 3> kQualityIds{"leve", "padrao", "nitido"};

} // namespace tz
