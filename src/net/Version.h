#pragma once
// Version texts of the form "0.6.2": three dot-separated decimal numbers of 1 to 5 digits.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tz {

using VersionNumbers = std::array<uint32_t, 3>;

std::optional<VersionNumbers> parseVersion(std::string_view text);

// True when both parse and the candidate is greater at the first differing position.
bool isNewerVersion(std::string_view candidate, std::string_view current);

} // namespace tz
