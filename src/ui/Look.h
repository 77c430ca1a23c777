#pragma once
// The window's look: palette, icon glyphs, fonts and style over Dear ImGui's dark
// preset. Portable: the platform shell says where the font files are.
#include "ui/WindowBackground.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tz::ui {

constexpr ImU32 rgb(uint32_t hex, float alpha = 1.0f) {
    return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, uint32_t(alpha * 255.0f + 0.5f));
}

namespace palette {
inline constexpr ImU32 textPrimary = rgb(0xE8E9ED);
inline constexpr ImU32 textDim = rgb(0x8C92A0);
inline constexpr ImU32 footerDim = rgb(0x8C92A0, 0.70f);
inline constexpr ImU32 white = rgb(0xFFFFFF);
inline constexpr ImU32 accent = rgb(0xFF6A2B);
inline constexpr ImU32 accentHover = rgb(0xFF7F47);
inline constexpr ImU32 accentActive = rgb(0xE85A1E);
inline constexpr ImU32 onAccent = rgb(0x12131A);
inline constexpr ImU32 live = rgb(0x3DD68C);
inline constexpr ImU32 warning = rgb(0xF2B33D);
inline constexpr ImU32 danger = rgb(0xF47174);
inline constexpr ImU32 segmentBg = rgb(0x1F2128);
inline constexpr ImU32 segmentHover = rgb(0x272A33);
inline constexpr ImU32 segmentSelected = rgb(0x5B5EF0);
inline constexpr ImU32 cardBg = rgb(0x1A1C22);
inline constexpr ImU32 windowBg = rgb(kWindowBackground);
} // namespace palette

// Icon font glyphs (UTF-8 of the private-use code points).
namespace glyph {
inline constexpr const char* refresh = "\xEE\x9C\xAC"; // U+E72C
inline constexpr const char* paste = "\xEE\x9D\xBF";   // U+E77F
inline constexpr const char* globe = "\xEE\x9D\xB4";   // U+E774
inline constexpr const char* copy = "\xEE\xA3\x88";    // U+E8C8
inline constexpr const char* pause = "\xEE\x9D\xA9";   // U+E769
inline constexpr const char* play = "\xEE\x9D\xA8";    // U+E768
inline constexpr const char* check = "\xEE\x9C\xBE";   // U+E73E
inline constexpr const char* stop = "\xEE\x9C\x9A";    // U+E71A
inline constexpr const char* lock = "\xEE\x9C\xAE";    // U+E72E
inline constexpr const char* warning = "\xEE\x9E\xBA"; // U+E7BA
inline constexpr const char* volume = "\xEE\x9D\xA7";  // U+E767
} // namespace glyph

// Sizes of the fonts at 96 DPI.
inline constexpr float kRegularFontSize = 15.0f;
inline constexpr float kIconFontSize = 14.0f;
inline constexpr float kSemiboldFontSize = 15.0f;
// Sizes the panels draw at, as factors of the base size.
inline constexpr float kLabelFontScale = 0.8f;
inline constexpr float kRoomCodeFontScale = 2.4f;
inline constexpr float kFooterFontScale = 0.75f;

// Where the three fonts are read from; empty entries are not loaded.
struct FontFiles {
    std::string regular;
    std::vector<std::string> icons; // the first present one is merged into the regular font
    std::string semibold;
};

// Segoe UI, Segoe Icons (or MDL2 Assets) and Segoe UI Semibold in the Windows fonts
// folder; nothing at all when the Windows directory is unknown or too long.
FontFiles windowsFontFiles(const std::string& windowsDirectory);
// Open Sans from Debian's fonts-open-sans; Linux has no icon font.
FontFiles linuxFontFiles();

// A file counts only as a regular file: a folder, a link or a junction does not.
bool fontFilePresent(const std::string& path);

// What loadFonts achieved; read by the panels.
struct FontState {
    bool iconsLoaded = false;
    ImFont* semibold = nullptr; // null: the current font stands in
};
FontState& fonts();

// Loads the fonts into the current context's atlas (replacing what it held).
void loadFonts(const FontFiles& files);

// The dark preset with the window's colours and spacing.
void applyStyle();

// The style restored from `base`, every size scaled and the fonts' DPI scale set.
// Returns true when the font atlas was rebuilt and the renderer must upload its
// texture again (only with Dear ImGui 1.86, which cannot size fonts at draw time).
bool applyScale(const ImGuiStyle& base, float scale);

} // namespace tz::ui
