/*
 * Draws the panels' labels, buttons, fields, segments and badges through ImGui and, while a log is
 * set, notes what each one showed. A helper submits its item first and records it right after,
 * because the rectangle and enabled flag are read from ImGui's last item. Helpers with their own
 * colours or font push them, submit and pop again, so the style is restored before they return.
 * The log pointer and the right inset are shared by the helpers without a lock, so calls belong on
 * the thread that builds the ImGui frame.
 */
#include "ui/Widgets.h"

#include "ui/ImGuiCompat.h"
#include "ui/Look.h"

#include <algorithm>
#include <cmath>

namespace tz::ui {

namespace {

// Borrowed, not owned: the vector must outlive its time as the log, so set null before destroying
// it. Null turns recording off.
std::vector<DrawnItem>* g_log = nullptr;
float g_rightInset = 0;

// GetColorU32 multiplies in the style's global alpha, so a colour logged from here can differ from
// the raw style entry.
ImU32 styleColour(ImGuiCol slot) { return ImGui::GetColorU32(ImGui::GetStyle().Colors[slot]); }

} // namespace

void setDrawnItemLog(std::vector<DrawnItem>* log) { g_log = log; }

// Takes the rectangle from the caller, for shapes painted through the draw list. The enabled flag
// still comes from the last submitted item, so call this before submitting another one. Id and
// text are copied, so the views need not outlive the call.
void recordRect(ItemKind kind, std::string_view id, std::string_view text, ImU32 colour, ImVec2 min, ImVec2 max,
                bool selected) {
    if (!g_log) return;
    g_log->push_back({kind, std::string(id), std::string(text), colour, min, max, !compat::lastItemDisabled(),
                      selected});
}

void recordItem(ItemKind kind, std::string_view id, std::string_view text, ImU32 colour, bool selected) {
    if (!g_log) return;
    recordRect(kind, id, text, colour, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), selected);
}

// Without "##", find gives npos and substr keeps the whole label; "Copiar##link" gives "Copiar".
// The result points into the argument and must not outlive it.
std::string_view visibleLabel(std::string_view label) { return label.substr(0, label.find("##")); }

float px(float value) { return std::round(value); }

ImU32 withAlpha(ImU32 colour, float alpha) {
    // Alpha must lie between 0 and 1. Adding 0.5 rounds to nearest: 0.14 gives 35.7, stored as 36.
    const uint32_t a = uint32_t(alpha * 255.0f + 0.5f);
    return (colour & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
}

float rightInset() { return g_rightInset; }
void setRightInset(float inset) { g_rightInset = inset; }
float fullWidth() { return ImGui::GetContentRegionAvail().x - g_rightInset; }

void pushLabelFont() { compat::pushFont(fonts().semibold, compat::fontSizeBase() * kLabelFontScale); }
void pushSizedFont(ImFont* font, float factorOfBase) { compat::pushFont(font, compat::fontSizeBase() * factorOfBase); }
void popFont() { compat::popFont(); }

void sectionLabel(std::string_view text) {
    pushLabelFont();
    colouredText(palette::textDim, text);
    popFont();
    // ImGui has already moved the cursor down by the item spacing; taking half back keeps the
    // label close to what it heads. A spacing of 8 leaves 4.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - px(ImGui::GetStyle().ItemSpacing.y * 0.5f));
}

void hintText(ImU32 colour, std::string_view text) {
    // The wrap position is measured from the window's left edge, not from the cursor, so the
    // cursor's x is added to the width.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + fullWidth());
    colouredText(colour, text);
    ImGui::PopTextWrapPos();
}

void colouredText(ImU32 colour, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // The explicit end lets the view be unterminated, and a percent sign in the text is not read
    // as a format.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    recordItem(ItemKind::Text, {}, text, colour);
}

std::string iconLabel(const char* glyph, std::string_view text) {
    if (!fonts().iconsLoaded) return std::string(text);
    std::string out = glyph;
    out += "  ";
    out += text;
    return out;
}

void sectionGap() { ImGui::Dummy(ImVec2(0, px(ImGui::GetFontSize() * 0.35f))); }

bool plainButton(const std::string& label, ImVec2 size) {
    const bool clicked = ImGui::Button(label.c_str(), size);
    recordItem(ItemKind::Button, label, visibleLabel(label), styleColour(ImGuiCol_Button));
    return clicked;
}

bool smallButton(const std::string& label) {
    const bool clicked = ImGui::SmallButton(label.c_str());
    recordItem(ItemKind::Button, label, visibleLabel(label), styleColour(ImGuiCol_Button));
    return clicked;
}

bool accentButton(const std::string& label, ImVec2 size) {
    ImGui::PushStyleColor(ImGuiCol_Button, palette::accent);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette::accentHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette::accentActive);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::onAccent);
    const bool clicked = ImGui::Button(label.c_str(), size);
    ImGui::PopStyleColor(4);
    recordItem(ItemKind::Button, label, visibleLabel(label), palette::accent);
    return clicked;
}

bool dangerButton(const std::string& label) {
    ImGui::PushStyleColor(ImGuiCol_Button, withAlpha(palette::danger, 0.08f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, withAlpha(palette::danger, 0.18f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, withAlpha(palette::danger, 0.28f));
    ImGui::PushStyleColor(ImGuiCol_Text, palette::danger);
    const bool clicked = ImGui::Button(label.c_str());
    ImGui::PopStyleColor(4);
    // The style is already popped here, so the resting background is passed explicitly instead of
    // being read with styleColour.
    recordItem(ItemKind::Button, label, visibleLabel(label), withAlpha(palette::danger, 0.08f));
    return clicked;
}

void itemTooltip(std::string_view text) {
    if (!ImGui::IsItemHovered()) return;
    // The "%s" argument must end in a null character, which a view does not guarantee.
    const std::string owned(text);
    ImGui::SetTooltip("%s", owned.c_str());
    recordRect(ItemKind::Tooltip, {}, text, styleColour(ImGuiCol_Text), ImGui::GetItemRectMin(),
               ImGui::GetItemRectMax());
}

bool segmentedChoice(const char* id, std::initializer_list<const char*> labels, int& selected, float heightFactor) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = fullWidth();
    const float height = px(ImGui::GetFrameHeight() * heightFactor);
    const float inset = std::max(px(style.FramePadding.y * 0.45f), 2.0f);
    const ImVec2 bar = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(bar, ImVec2(bar.x + width, bar.y + height), palette::segmentBg, style.FrameRounding);

    const int n = int(labels.size());
    const int before = selected;
    ImGui::PushID(id);
    int i = 0;
    for (const char* label : labels) {
        // Both edges are rounded from the full width, so neighbours share an edge and no pixel is
        // lost: width 100 in three gives edges 0, 33, 67 and 100, where rounded equal widths would
        // total 99.
        const float x0 = bar.x + px(float(i) * width / float(n));
        const float x1 = bar.x + px(float(i + 1) * width / float(n));
        if (i > 0) ImGui::SameLine(0, 0);
        // The buttons all have the label "##option"; the index keeps their ImGui ids apart.
        ImGui::PushID(i);
        if (ImGui::InvisibleButton("##option", ImVec2(x1 - x0, height))) selected = i;
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();

        const ImVec2 innerMin(x0 + inset, bar.y + inset);
        const ImVec2 innerMax(x1 - inset, bar.y + height - inset);
        const bool isSelected = i == selected;
        const float rounding = std::max(style.FrameRounding - inset / 2, 0.0f);
        if (isSelected) {
            draw->AddRectFilled(innerMin, innerMax, palette::segmentSelected, rounding);
        } else if (hovered) {
            draw->AddRectFilled(innerMin, innerMax, palette::segmentHover, rounding);
        }
        const ImU32 textColour = isSelected ? palette::white : hovered ? palette::textPrimary : palette::textDim;
        const ImVec2 size = ImGui::CalcTextSize(label);
        const ImVec2 at(px(innerMin.x + (innerMax.x - innerMin.x - size.x) / 2),
                        px(innerMin.y + (innerMax.y - innerMin.y - size.y) / 2));
        draw->AddText(at, textColour, label);
        // The label is painted, not submitted as an item, so the segment's full rectangle is given
        // here; its centre is a valid click point.
        recordRect(ItemKind::Segment, id, label, textColour, ImVec2(x0, bar.y), ImVec2(x1, bar.y + height),
                   isSelected);
        ++i;
    }
    ImGui::PopID();
    // Clicking the segment already selected returns false.
    return selected != before;
}

bool passwordField(const char* id, const char* hint, char* buffer, size_t size, bool& shown) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Sized for the wider of the two words, so the field keeps its width when the button's label
    // switches.
    const float buttonWidth =
        std::max(ImGui::CalcTextSize("Ocultar").x, ImGui::CalcTextSize("Mostrar").x) + 2 * style.FramePadding.x;
    ImGui::SetNextItemWidth(fullWidth() - buttonWidth - style.ItemSpacing.x);
    // With this flag the call returns true on Enter rather than on every edit.
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (!shown) flags |= ImGuiInputTextFlags_Password;
    const bool enter = ImGui::InputTextWithHint(id, hint, buffer, size, flags);
    // While the field is masked the log gets the hint, not the typed password.
    recordItem(ItemKind::Input, id, shown ? std::string_view(buffer) : std::string_view(hint),
               styleColour(ImGuiCol_FrameBg));
    ImGui::SameLine();
    const char* label = shown ? "Ocultar" : "Mostrar";
    // The id must start with "##" to stay out of the visible label: "##pw" makes
    // "Mostrar##pwtoggle". A click changes the masking from the next frame on.
    if (plainButton(std::string(label) + id + "toggle", ImVec2(buttonWidth, 0))) shown = !shown;
    return enter;
}

void statusPill(std::string_view text, ImU32 colour) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Read before the label font is pushed, since the frame height follows the current font size;
    // the badge thus matches the height of normal buttons.
    const float height = ImGui::GetFrameHeight();
    pushLabelFont();
    const float dot = px(ImGui::GetFontSize() * 0.55f);
    const ImVec2 textSize = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    const float width = 2 * style.FramePadding.x + dot + style.ItemInnerSpacing.x + textSize.x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + width, at.y + height), withAlpha(colour, 0.14f), height / 2);
    draw->AddCircleFilled(ImVec2(at.x + style.FramePadding.x + dot / 2, at.y + height / 2), dot / 2, colour);
    draw->AddText(ImVec2(at.x + style.FramePadding.x + dot + style.ItemInnerSpacing.x,
                         at.y + px((height - textSize.y) / 2)),
                  colour, text.data(), text.data() + text.size());
    popFont();
    // Draw-list shapes take no layout space. The dummy reserves it and becomes the last item,
    // whose rectangle recordItem reads.
    ImGui::Dummy(ImVec2(width, height));
    recordItem(ItemKind::Pill, {}, text, colour);
}

} // namespace tz::ui
