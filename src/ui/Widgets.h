#pragma once
// The drawing helpers every panel shares, and the log of what they drew: each helper
// notes its visible text, colour and rectangle while a log is set, so tests can find
// items by their label, click them through ImGui's input and read what was shown.
#include <imgui.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tz::ui {

enum class ItemKind { Text, Button, Input, Combo, Selectable, MenuItem, Slider, TreeNode, Tooltip, Pill, Segment, Link };

struct DrawnItem {
    ItemKind kind = ItemKind::Text;
    std::string id;   // the full label with its "##" part (widgets), else empty
    std::string text; // what the user reads
    ImU32 colour = 0; // text colour; for buttons their background at rest
    ImVec2 min, max;  // screen rectangle
    bool enabled = true;
    bool selected = false; // segments and list items
};

// Every helper appends to `log` until it is set back to null.
void setDrawnItemLog(std::vector<DrawnItem>* log);
// Notes the last submitted item.
void recordItem(ItemKind kind, std::string_view id, std::string_view text, ImU32 colour, bool selected = false);
void recordRect(ItemKind kind, std::string_view id, std::string_view text, ImU32 colour, ImVec2 min, ImVec2 max,
                bool selected = false);

// The part of a label before "##".
std::string_view visibleLabel(std::string_view label);

// Half away from zero, as every computed size is rounded.
float px(float value);
ImU32 withAlpha(ImU32 colour, float alpha);

// Extra right margin that full-width widgets and hints leave (inside the room card).
float rightInset();
void setRightInset(float inset);
// Width from the cursor to the right edge, less the right inset.
float fullWidth();

// The label font (semibold at 0.8 x the base size) and the regular font at a factor.
void pushLabelFont();
void pushSizedFont(ImFont* font, float factorOfBase);
void popFont();

void sectionLabel(std::string_view text);
void hintText(ImU32 colour, std::string_view text);
// Plain text in a colour, noted for the log (table cells, lines).
void colouredText(ImU32 colour, std::string_view text);
// Glyph, two blanks and the text with the icon font, else the text alone.
std::string iconLabel(const char* glyph, std::string_view text);
void sectionGap();

bool plainButton(const std::string& label, ImVec2 size = ImVec2(0, 0));
bool smallButton(const std::string& label);
bool accentButton(const std::string& label, ImVec2 size = ImVec2(0, 0));
bool dangerButton(const std::string& label);
// A tooltip for the last item while it is hovered.
void itemTooltip(std::string_view text);

// A bar of n segments; returns true when `selected` changed.
bool segmentedChoice(const char* id, std::initializer_list<const char*> labels, int& selected, float heightFactor);
// A masked field with its Mostrar / Ocultar button; returns true when Enter was pressed.
bool passwordField(const char* id, const char* hint, char* buffer, size_t size, bool& shown);
// The badge of the status header.
void statusPill(std::string_view text, ImU32 colour);

} // namespace tz::ui
