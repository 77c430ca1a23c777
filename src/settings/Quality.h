#pragma once
// The quality presets as config.json names them, by their index in the window's list.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace tz {

inline constexpr std::array<std::string_view, 3> kQualityIds{"leve", "padrao", "nitido"};

// A saved or chosen quality index brought into the list: below it the first preset,
// above it the last.
constexpr size_t qualityIndex(int quality) {
    return size_t(std::clamp(quality, 0, int(kQualityIds.size()) - 1));
}

} // namespace tz
