#pragma once
// The global pause hotkey: its text form, as stored in config.json and shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tz {

// Modifier bits, with the values RegisterHotKey takes (MOD_ALT, MOD_CONTROL, ...).
enum HotkeyModifier : uint32_t {
    HotkeyAlt = 0x1,
    HotkeyCtrl = 0x2,
    HotkeyShift = 0x4,
    HotkeyWin = 0x8,
};

// Virtual-key code of F1; F n is kVkF1 + n - 1.
inline constexpr uint32_t kVkF1 = 0x70;

struct Hotkey {
    uint32_t modifiers = 0; // HotkeyModifier bits
    uint32_t vk = 0;        // 'A'-'Z', '0'-'9' or kVkF1 .. kVkF1 + 23

    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

inline constexpr const char* kDefaultHotkey = "Ctrl+Shift+F9";

// "ctrl + shift + f9" and the like; nothing when the text is not a valid hotkey.
std::optional<Hotkey> parseHotkey(std::string_view text);

// The canonical text: "Ctrl+", "Shift+", "Alt+", "Win+" in this order, then the key.
std::string hotkeyText(const Hotkey& hotkey);

} // namespace tz
