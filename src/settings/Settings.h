#pragma once
// The user's persistent choices and their file, config.json in the data folder.
#include "base/Product.h"
#include "settings/Hotkey.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tz {

enum class SourceKind : int32_t { None = 0, Window = 1, Monitor = 2 };

// The remembered form of a capture source: a window by its process and title, a
// monitor by its 1-based position among the monitors of the source list.
struct SavedSource {
    SourceKind kind = SourceKind::None;
    std::string process;
    std::string title;
    int monitor = 0;

    friend bool operator==(const SavedSource&, const SavedSource&) = default;
};

inline constexpr int kDefaultQuality = 1;
inline constexpr int kDefaultUploadMbps = 15;
inline constexpr int kMinUploadMbps = 2;
inline constexpr int kMaxUploadMbps = 100;
inline constexpr uint64_t kSettingsMaxBytes = 65'536;

struct Settings {
    std::string name;
    SavedSource source;
    int quality = kDefaultQuality; // index into the quality presets
    int uploadMbps = kDefaultUploadMbps;
    std::string hotkey = kDefaultHotkey;
    std::string serverUrl = kDefaultServerUrl;
    bool firewallHintSeen = false;
    bool windowSound = true;
    std::string soundProcess;
    std::string iconRefreshVersion;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads config.json from the data folder; whatever goes wrong gives the defaults.
Settings loadSettings();

// Replaces config.json (a ".tmp" sibling, then a move over it). False, with a log
// line, when it could not; config.json then stays as it was.
bool saveSettings(const Settings& settings);

// The whole file text: keys in byte order, two-space indent, raw UTF-8 with invalid
// bytes replaced by U+FFFD, one LF at the end.
std::string settingsToJson(const Settings& settings);

// Reads each member on its own; anything unusable keeps its default.
Settings settingsFromJson(std::string_view text);

nlohmann::json savedSourceToJson(const SavedSource& source);
SavedSource savedSourceFromJson(const nlohmann::json& value);

} // namespace tz
