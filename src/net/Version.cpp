/*
 * Parses three-part version texts into numbers and compares them part by part, so that 0.10.0
 * ranks above 0.9.9.
 */
#include "net/Version.h"

namespace tz {

std::optional<VersionNumbers> parseVersion(std::string_view text) {
    VersionNumbers numbers{};
    for (size_t i = 0; i < 3; ++i) {
        size_t dot = text.find('.');
        std::string_view part = (i < 2) ? text.substr(0, dot) : text;
        if (i < 2 && dot == std::string_view::npos) return std::nullopt;
        // Five digits give at most 99999, so value cannot overflow.
        if (part.empty() || part.size() > 5) return std::nullopt;
        uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + uint32_t(c - '0');
        }
        numbers[i] = value;
        if (i < 2) text.remove_prefix(dot + 1);
    }
    return numbers;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
    auto a = parseVersion(candidate);
    auto b = parseVersion(current);
    if (!a || !b) return false;
    for (size_t i = 0; i < 3; ++i)
        if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
    return false;
}

} // namespace tz
