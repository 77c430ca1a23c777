#pragma once
// Writes 8-bit RGBA pictures as PNG files (stored, uncompressed deflate blocks: no
// compression library needed for a few test screenshots).
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tz::wintest {

// `rgba` holds width x height pixels, rows top to bottom.
bool writePng(const std::filesystem::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

} // namespace tz::wintest
