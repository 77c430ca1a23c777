/*
 * Converts hotkeys between text and a modifier mask with a virtual-key code. Parsing ignores case
 * and spaces while writing uses one fixed order and spelling, so "shift+ctrl + f5" comes back as
 * "Ctrl+Shift+F5".
 */
#include "settings/Hotkey.h"

namespace tz {

std::optional<Hotkey> parseHotkey(std::string_view text) {
    Hotkey result;
    bool haveKey = false;
    bool fKey = false;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos
                                                                                 : plus - start);
        std::string part;
        for (char c : raw) {
            if (c == ' ') continue;
            part += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        }
        // Refuses empty text, a doubled or trailing plus, and anything after the key, which
        // therefore has to come last.
        if (part.empty() || haveKey) return std::nullopt;

        if (part == "CTRL") {
            result.modifiers |= HotkeyCtrl;
        } else if (part == "SHIFT") {
            result.modifiers |= HotkeyShift;
        } else if (part == "ALT") {
            result.modifiers |= HotkeyAlt;
        } else if (part == "WIN") {
            result.modifiers |= HotkeyWin;
        } else if (part.size() == 1 && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= '0' && part[0] <= '9'))) {
            // For A-Z and 0-9 the Windows virtual-key code equals the uppercase ASCII code.
            result.vk = uint32_t(part[0]);
            // A lone "F" was already taken as the letter above.
            haveKey = true;
        } else if (part[0] == 'F' && (part.size() == 2 || part.size() == 3)) {
            unsigned n = 0;
            for (size_t i = 1; i < part.size(); ++i) {
                if (part[i] < '0' || part[i] > '9') return std::nullopt;
                n = n * 10 + unsigned(part[i] - '0');
            }
            if (n < 1 || n > 24) return std::nullopt;
            // F1 to F24 have consecutive codes, so F5 is kVkF1 + 4.
            result.vk = kVkF1 + n - 1;
            haveKey = true;
            fKey = true;
        } else {
            return std::nullopt;
        }

        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // A letter or digit needs at least one modifier, while a function key may stand alone.
    if (!haveKey || (result.modifiers == 0 && !fKey)) return std::nullopt;
    return result;
}

std::string hotkeyText(const Hotkey& hotkey) {
    std::string text;
    if (hotkey.modifiers & HotkeyCtrl) text += "Ctrl+";
    if (hotkey.modifiers & HotkeyShift) text += "Shift+";
    if (hotkey.modifiers & HotkeyAlt) text += "Alt+";
    if (hotkey.modifiers & HotkeyWin) text += "Win+";
    if (hotkey.vk >= kVkF1 && hotkey.vk < kVkF1 + 24)
        text += "F" + std::to_string(hotkey.vk - kVkF1 + 1);
    else
        text += char(hotkey.vk);
    return text;
}

} // namespace tz
