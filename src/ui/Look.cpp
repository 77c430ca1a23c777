/*
 * Builds the font atlas and the style that the window draws with, and redoes both when the DPI
 * scale changes. loadFonts skips paths that fail fontFilePresent, fills the current context's
 * atlas and leaves the outcome in the FontState behind fonts(). It also remembers the paths, so
 * that applyScale can load the same fonts again at another scale on 1.86. applyStyle writes
 * unscaled sizes, and applyScale expects such an unscaled style as its base.
 */
#include "ui/Look.h"

#include "ui/ImGuiCompat.h"

#include <filesystem>
#include <system_error>

namespace tz::ui {

namespace {

// The Windows directory plus "\Fonts\..." must fit in MAX_PATH.
constexpr size_t kMaxWindowsDirectory = 259;

constexpr const char* kOpenSansFolder = "/usr/share/fonts/truetype/open-sans/";

ImVec4 colour(uint32_t hex, float alpha = 1.0f) {
    return ImVec4(float((hex >> 16) & 0xFF) / 255.0f, float((hex >> 8) & 0xFF) / 255.0f,
                  float(hex & 0xFF) / 255.0f, alpha);
}

// The private-use block where the icon glyphs live.
const ImWchar kIconRange[] = {0xE700, 0xF8FF, 0};

#if IMGUI_VERSION_NUM < 19200
// 1.86 rasterises only the ranges it is given: Latin-1 and the punctuation the texts
// use ("…", "•", "·" and the like).
const ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x2010, 0x205E, 0};
#endif

// The config is a by-value parameter because its address only has to hold during the call; Dear
// ImGui keeps its own copy. A path that cannot be read trips an assertion inside Dear ImGui, so
// callers test it with fontFilePresent first.
ImFont* addFont(const std::string& path, float size, ImFontConfig config) {
    return ImGui::GetIO().Fonts->AddFontFromFileTTF(path.c_str(), size, &config);
}

} // namespace

FontFiles windowsFontFiles(const std::string& windowsDirectory) {
    FontFiles files;
    if (windowsDirectory.empty() || windowsDirectory.size() > kMaxWindowsDirectory) return files;
    const std::string fonts = windowsDirectory + "\\Fonts\\";
    files.regular = fonts + "segoeui.ttf";
    // Order is preference: loadFonts merges the first of these that is present and ignores the
    // rest.
    files.icons = {fonts + "SegoeIcons.ttf", fonts + "segmdl2.ttf"};
    files.semibold = fonts + "seguisb.ttf";
    return files;
}

FontFiles linuxFontFiles() {
    FontFiles files;
    files.regular = std::string(kOpenSansFolder) + "OpenSans-Regular.ttf";
    files.semibold = std::string(kOpenSansFolder) + "OpenSans-Semibold.ttf";
    return files;
}

bool fontFilePresent(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    // Going through u8string makes the bytes count as UTF-8. A plain char string would be read in
    // the ANSI code page on Windows, and a directory with accents would not be found.
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));
    // symlink_status: a link (or a junction, which Windows reports as one) is not a font file.
    const auto status = std::filesystem::symlink_status(p, ec);
    return !ec && status.type() == std::filesystem::file_type::regular;
}

namespace {

// Holds the last requested paths, including those that were not present, for the reload in
// applyScale.
FontFiles& loadedFiles() {
    static FontFiles files;
    return files;
}

} // namespace

FontState& fonts() {
    static FontState state;
    return state;
}

void loadFonts(const FontFiles& requested) {
    const FontFiles files = requested; // may be loadedFiles() itself
    loadedFiles() = files;
    FontState& state = fonts();
    // Clearing the atlas frees its fonts, so the semibold pointer and the registered variants are
    // dropped along with it.
    state = {};
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    compat::clearFontVariants();

    // Without the regular face nothing else is loaded; Dear ImGui falls back to its built-in font
    // and semibold stays null.
    if (!fontFilePresent(files.regular)) return;
#if IMGUI_VERSION_NUM >= 19200
    ImFontConfig regularConfig;
    // When fonts are merged, the first source that has a glyph wins. Leaving the icon block out of
    // the text font lets the icon font supply those code points.
    regularConfig.GlyphExcludeRanges = kIconRange;
    ImFont* regular = addFont(files.regular, kRegularFontSize, regularConfig);
    if (!regular) return;
    compat::setFontSizeBase(kRegularFontSize);
    for (const std::string& icons : files.icons) {
        if (!fontFilePresent(icons)) continue;
        ImFontConfig iconConfig;
        // Merging targets the font added last, so the icons must be loaded after the regular face
        // and before the semibold one.
        iconConfig.MergeMode = true;
        iconConfig.GlyphRanges = kIconRange;
        iconConfig.GlyphOffset = ImVec2(0, 2);
        state.iconsLoaded = addFont(icons, kIconFontSize, iconConfig) != nullptr;
        break;
    }
    if (fontFilePresent(files.semibold)) state.semibold = addFont(files.semibold, kSemiboldFontSize, ImFontConfig());
#else
    // Rasterised at the DPI scale, once per size the panels draw at.
    const float dpi = compat::fontScaleDpi();
    ImFontConfig textConfig;
    textConfig.GlyphRanges = kTextRanges;
    // Only the rasterised size carries the DPI factor; the base size set below stays at 15. At a
    // scale of 1.5 this face is rasterised at 22.5.
    ImFont* regular = addFont(files.regular, kRegularFontSize * dpi, textConfig);
    if (!regular) return;
    compat::setFontSizeBase(kRegularFontSize);
    compat::addFontVariant(regular, regular);
    for (const std::string& icons : files.icons) {
        if (!fontFilePresent(icons)) continue;
        ImFontConfig iconConfig;
        iconConfig.MergeMode = true;
        iconConfig.GlyphRanges = kIconRange;
        iconConfig.GlyphOffset = ImVec2(0, 2 * dpi);
        state.iconsLoaded = addFont(icons, kIconFontSize * dpi, iconConfig) != nullptr;
        break;
    }
    // The footer's size, 15 × 0.75 = 11.25 at scale 1. No icons are merged into this variant.
    if (ImFont* small = addFont(files.regular, kRegularFontSize * kFooterFontScale * dpi, textConfig)) {
        compat::addFontVariant(regular, small);
    }
    if (fontFilePresent(files.semibold)) {
        state.semibold = addFont(files.semibold, kSemiboldFontSize * dpi, textConfig);
        if (state.semibold) {
            compat::addFontVariant(state.semibold, state.semibold);
            // At scale 1 these are 15 × 0.8 = 12 and 15 × 2.4 = 36.
            for (float scale : {kLabelFontScale, kRoomCodeFontScale}) {
                if (ImFont* sized = addFont(files.semibold, kSemiboldFontSize * scale * dpi, textConfig)) {
                    compat::addFontVariant(state.semibold, sized);
                }
            }
        }
    }
    // A rebuild frees the font that was the default before, so the pointer has to be set again.
    io.FontDefault = regular;
#endif
}

void applyStyle() {
    ImGuiStyle& s = ImGui::GetStyle();
    ImGui::StyleColorsDark(&s);

    s.DisabledAlpha = 0.45f;
    s.WindowPadding = ImVec2(16, 14);
    s.WindowBorderSize = 0;
    s.ChildRounding = 10;
    s.ChildBorderSize = 0;
    s.PopupRounding = 8;
    s.PopupBorderSize = 1;
    s.FramePadding = ImVec2(10, 7);
    s.FrameRounding = 7;
    s.FrameBorderSize = 0;
    s.ItemSpacing = ImVec2(8, 8);
    s.ItemInnerSpacing = ImVec2(6, 6);
    s.CellPadding = ImVec2(6, 5);
    s.ScrollbarSize = 10;
    s.ScrollbarRounding = 6;
    s.GrabMinSize = 12;
    s.GrabRounding = 5;

    ImVec4* c = s.Colors;
    const ImVec4 clear(0, 0, 0, 0);
    c[ImGuiCol_Text] = colour(0xE8E9ED);
    c[ImGuiCol_TextDisabled] = colour(0x8C92A0);
    c[ImGuiCol_WindowBg] = colour(kWindowBackground);
    c[ImGuiCol_ChildBg] = clear;
    c[ImGuiCol_PopupBg] = colour(0x1B1D23);
    c[ImGuiCol_Border] = colour(0x2A2D35);
    c[ImGuiCol_BorderShadow] = clear;
    c[ImGuiCol_FrameBg] = colour(0x1F2128);
    c[ImGuiCol_FrameBgHovered] = colour(0x272A33);
    c[ImGuiCol_FrameBgActive] = colour(0x2E323C);
    c[ImGuiCol_ScrollbarBg] = clear;
    c[ImGuiCol_ScrollbarGrab] = colour(0x2C2F38);
    c[ImGuiCol_ScrollbarGrabHovered] = colour(0x383C47);
    c[ImGuiCol_ScrollbarGrabActive] = colour(0x444955);
    c[ImGuiCol_CheckMark] = colour(0x5B5EF0);
    c[ImGuiCol_SliderGrab] = colour(0x5B5EF0);
    c[ImGuiCol_SliderGrabActive] = colour(0x6C6FF5);
    c[ImGuiCol_Button] = colour(0x272A32);
    c[ImGuiCol_ButtonHovered] = colour(0x30343E);
    c[ImGuiCol_ButtonActive] = colour(0x393E4A);
    c[ImGuiCol_Header] = colour(0x5B5EF0, 0.28f);
    c[ImGuiCol_HeaderHovered] = colour(0x272A33);
    c[ImGuiCol_HeaderActive] = colour(0x2E323C);
    c[ImGuiCol_Separator] = colour(0x2A2D35);
    c[ImGuiCol_TableHeaderBg] = colour(0x1F2128);
    c[ImGuiCol_TableBorderStrong] = colour(0x2A2D35);
    c[ImGuiCol_TableBorderLight] = colour(0x2A2D35);
    c[ImGuiCol_TableRowBg] = clear;
    c[ImGuiCol_TableRowBgAlt] = colour(0xFFFFFF, 0.03f);
    c[ImGuiCol_TextSelectedBg] = colour(0x5B5EF0, 0.40f);
    c[ImGuiCol_ModalWindowDimBg] = colour(0x000000, 0.55f);
    compat::setExtraColours(s, colour(0xE8E9ED), colour(0x6C6FF5), colour(0x5B5EF0));
}

bool applyScale(const ImGuiStyle& base, float scale) {
    ImGuiStyle& s = ImGui::GetStyle();
    // Starts from the base each time because ScaleAllSizes multiplies in place: going from 1.25 to
    // 1.5 on an already scaled style would give 1.875.
    s = base;
    s.ScaleAllSizes(scale);
    // The call comes first in the condition so that the scale is set on both versions. It must
    // also precede loadFonts, which reads it back through fontScaleDpi.
    if (!compat::setFontScaleDpi(scale) || compat::kFontsSizedAtDrawTime) return false;
    // 1.86: the fonts again at the new size, from the files they came from.
    loadFonts(loadedFiles());
    return true;
}

} // namespace tz::ui
