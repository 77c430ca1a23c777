/*
 * Offers one set of calls over two generations of Dear ImGui, chosen when compiling. From 1.92 on
 * the library rasterises fonts at any size, and the calls pass almost straight through. Before
 * that a font has one fixed size, so the second half keeps its own table of faces with their sizes
 * and its own stack of pushed fonts, picks the nearest size and scales it. There the sizes must be
 * added before pushFont can choose among them, and each pushFont needs its popFont.
 */
#include "ui/ImGuiCompat.h"

#include <cmath>
#include <utility>

namespace tz::ui::compat {

#if IMGUI_VERSION_NUM >= 19200

float fontSizeBase() { return ImGui::GetStyle().FontSizeBase; }
void setFontSizeBase(float size) { ImGui::GetStyle().FontSizeBase = size; }

// Returns false even for a new scale, because the library rasterises the glyphs it needs by
// itself; the older branch reports whether the scale changed.
bool setFontScaleDpi(float scale) {
    ImGui::GetStyle().FontScaleDpi = scale;
    return false;
}
float fontScaleDpi() { return ImGui::GetStyle().FontScaleDpi; }

void addFontVariant(ImFont*, ImFont*) {}
void clearFontVariants() {}

void pushFont(ImFont* font, float size) { ImGui::PushFont(font, size); }
void popFont() { ImGui::PopFont(); }

bool beginPaddedChild(const char* id, const ImVec2& size, ImGuiWindowFlags flags) {
    return ImGui::BeginChild(id, size, ImGuiChildFlags_AlwaysUseWindowPadding, flags);
}

void setExtraColours(ImGuiStyle& style, const ImVec4& inputTextCursor, const ImVec4& textLink,
                     const ImVec4& navCursor) {
    style.Colors[ImGuiCol_InputTextCursor] = inputTextCursor;
    style.Colors[ImGuiCol_TextLink] = textLink;
    style.Colors[ImGuiCol_NavCursor] = navCursor;
}

bool lastItemDisabled() { return (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) != 0; }

void addMousePos(float x, float y) { ImGui::GetIO().AddMousePosEvent(x, y); }
void addMouseButton(int button, bool down) { ImGui::GetIO().AddMouseButtonEvent(button, down); }
void addEnterKey(bool down) { ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, down); }
void addText(const char* utf8) { ImGui::GetIO().AddInputCharactersUTF8(utf8); }

#else

namespace {

// The library's built-in font.
constexpr float kBuiltInFontSize = 13.0f;

struct Face {
    ImFont* face = nullptr;
    std::vector<ImFont*> sizes; // the face itself first
};

// used is the font whose Scale was altered and must be put back; face is remembered so that a
// later push without a font can choose another size of the same face.
struct Pushed {
    ImFont* face = nullptr;
    ImFont* used = nullptr;
    float previousScale = 1.0f;
};

struct FontState {
    float base = 0;
    float dpi = 1.0f;
    std::vector<Face> faces;
    std::vector<Pushed> stack;
};

FontState& state() {
    static FontState s;
    return s;
}

ImFont* defaultFace() {
    ImGuiIO& io = ImGui::GetIO();
    if (io.FontDefault) return io.FontDefault;
    return io.Fonts->Fonts.empty() ? nullptr : io.Fonts->Fonts[0];
}

const Face* findFace(ImFont* face) {
    for (const Face& f : state().faces) {
        if (f.face == face) return &f;
    }
    return nullptr;
}

} // namespace

// A base of 0 means that none was set, as after clearFontVariants.
float fontSizeBase() { return state().base > 0 ? state().base : kBuiltInFontSize; }
void setFontSizeBase(float size) { state().base = size; }

bool setFontScaleDpi(float scale) {
    const bool changed = scale != state().dpi;
    state().dpi = scale;
    return changed;
}
float fontScaleDpi() { return state().dpi; }

void addFontVariant(ImFont* face, ImFont* variant) {
    for (Face& f : state().faces) {
        if (f.face == face) {
            f.sizes.push_back(variant);
            return;
        }
    }
    state().faces.push_back({face, {variant}});
}

void clearFontVariants() {
    state().faces.clear();
    state().base = 0;
}

void pushFont(ImFont* font, float size) {
    FontState& s = state();
    // Without a font the current face stays and only the size changes.
    ImFont* face = font ? font : (s.stack.empty() ? defaultFace() : s.stack.back().face);
    if (!face) {
        ImGui::PushFont(nullptr);
        // An entry without a font keeps this stack in step with the library's, so popFont still
        // works.
        s.stack.push_back({nullptr, nullptr, 1.0f});
        return;
    }
    const float target = size * s.dpi;
    ImFont* used = face;
    if (const Face* f = findFace(face)) {
        for (ImFont* candidate : f->sizes) {
            // With sizes 16, 24 and 32, a size of 18 at scale 1.5 has the target 27: 24 is 3 away
            // and 32 is 5 away, so 24 is used with a scale of 27 / 24 = 1.125. On a tie the
            // earlier one stays.
            if (std::fabs(candidate->FontSize - target) < std::fabs(used->FontSize - target)) used = candidate;
        }
    } else {
        // The built-in font or an unregistered one: rasterised at 1x only.
        s.stack.push_back({face, face, face->Scale});
        face->Scale = target / face->FontSize;
        ImGui::PushFont(face);
        return;
    }
    s.stack.push_back({face, used, used->Scale});
    // Set before the push, because the library works out the current font size from Scale at that
    // moment.
    used->Scale = target / used->FontSize;
    ImGui::PushFont(used);
}

void popFont() {
    FontState& s = state();
    // A pop without a push is ignored, so the library's own stack is not popped too far.
    if (s.stack.empty()) return;
    const Pushed top = s.stack.back();
    s.stack.pop_back();
    // The scale goes back first, so that the font below (maybe the same one) is
    // measured at its own size again.
    if (top.used) top.used->Scale = top.previousScale;
    ImGui::PopFont();
}

bool beginPaddedChild(const char* id, const ImVec2& size, ImGuiWindowFlags flags) {
    return ImGui::BeginChild(id, size, false, flags | ImGuiWindowFlags_AlwaysUseWindowPadding);
}

void setExtraColours(ImGuiStyle& style, const ImVec4&, const ImVec4&, const ImVec4& navCursor) {
    // 1.86 draws the text cursor in the text colour and has no text links.
    style.Colors[ImGuiCol_NavHighlight] = navCursor;
}

bool lastItemDisabled() { return (GImGui->LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0; }

namespace {

int enterKeyIndex() {
    ImGuiIO& io = ImGui::GetIO();
    // These versions look a key up through KeyMap, where a negative entry means unmapped. Enter
    // then gets its own number as index, so KeysDown is never indexed with -1; an existing mapping
    // is kept.
    if (io.KeyMap[ImGuiKey_Enter] < 0) io.KeyMap[ImGuiKey_Enter] = ImGuiKey_Enter;
    return io.KeyMap[ImGuiKey_Enter];
}

} // namespace

void addMousePos(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
void addMouseButton(int button, bool down) { ImGui::GetIO().MouseDown[button] = down; }
void addEnterKey(bool down) { ImGui::GetIO().KeysDown[enterKeyIndex()] = down; }
void addText(const char* utf8) { ImGui::GetIO().AddInputCharactersUTF8(utf8); }

#endif

} // namespace tz::ui::compat
