#pragma once
// The few places where Dear ImGui 1.86 (Debian's, the Linux build) and 1.92 (the
// Windows build) differ, so that the panels read the same on both: the base font
// size, fonts pushed at a size, the DPI font scale, child window flags, colour slots
// that 1.86 lacks, and the disabled flag of the last item.
//
// 1.92 sizes fonts at draw time. 1.86 only has what was rasterised into the atlas, so
// there every face is loaded at each size the panels use (times the DPI scale) and a
// push picks the nearest rasterised size; a new DPI scale rebuilds the atlas.
#include <imgui.h>
#if IMGUI_VERSION_NUM < 19200
#include <imgui_internal.h>
#endif

#include <vector>

namespace tz::ui::compat {

#if IMGUI_VERSION_NUM >= 19200
inline constexpr bool kFontsSizedAtDrawTime = true;
#else
inline constexpr bool kFontsSizedAtDrawTime = false;
#endif

// The base font size before the DPI scale (15 with the program's fonts).
float fontSizeBase();
void setFontSizeBase(float size);

// The DPI font scale. Returns true when 1.86's atlas must be rebuilt for it.
bool setFontScaleDpi(float scale);
float fontScaleDpi();

// Registers `variant` as `face` rasterised at another size (1.86 only; the first
// registration of a face is the face itself).
void addFontVariant(ImFont* face, ImFont* variant);
void clearFontVariants();

// Pushes `font` (null: the current one) at `size` before the DPI scale; popFont undoes it.
void pushFont(ImFont* font, float size);
void popFont();

// A child region that keeps the window padding even without a border.
bool beginPaddedChild(const char* id, const ImVec2& size, ImGuiWindowFlags flags);

// The colour slots 1.86 lacks (text cursor, text links) and the navigation cursor.
void setExtraColours(ImGuiStyle& style, const ImVec4& inputTextCursor, const ImVec4& textLink,
                     const ImVec4& navCursor);

// The last submitted item sits inside a disabled block.
bool lastItemDisabled();

// Input for tests and for back ends that feed events by hand.
void addMousePos(float x, float y);
void addMouseButton(int button, bool down);
void addEnterKey(bool down);
void addText(const char* utf8);

} // namespace tz::ui::compat
