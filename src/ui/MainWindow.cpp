/*
 * Draws the main window anew each frame in ImGui's immediate mode, reading the controller's state
 * and calling back into it as soon as a widget reports a click or an edit. The two-argument
 * drawMainWindow lays out a child area for the content and a footer below it, then picks the
 * unsupported, idle or active view from pipelineReady and the broadcast state. Many widgets are
 * followed at once by recordItem, which notes the last submitted item, so nothing else may be
 * submitted between the two. What must survive from one frame to the next lives in PanelState or
 * in the controller, not in these functions.
 */
#include "ui/MainWindow.h"

#include "base/TextCase.h"
#include "broadcast/UploadBudget.h"
#include "net/RoomLinks.h"
#include "ui/ImGuiCompat.h"
#include "ui/Look.h"
#include "ui/Panels.h"
#include "ui/Widgets.h"
#include "video/EncoderTypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tz::ui {

namespace {

// Made-up room code, passed to roomLink to build the sample link shown under the join field.
constexpr const char* kExampleCode = "K7M3QX";
// The most viewers one sender serves: the estimate's "six enlarging it".
constexpr uint64_t kMostViewers = 6;
// Browsers whose process carries every tab's sound, the room's own included.
constexpr std::array<std::string_view, 8> kBrowsers{"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe",
                                                    "opera.exe",  "vivaldi.exe", "arc.exe",    "zen.exe"};

// ---------------------------------------------------------------------------------
// Footer

// A footer text with an invisible button over it; returns whether it was clicked.
bool footerLink(const char* id, ImVec2 at, ImVec2 size, bool& hovered) {
    // The button is submitted before the caller paints its text, because the hover result decides
    // the text's colour and underline in the same frame.
    ImGui::SetCursorScreenPos(at);
    const bool clicked = ImGui::InvisibleButton(id, size);
    hovered = ImGui::IsItemHovered();
    return clicked;
}

// Lays the footer out from right to left: version, then Admin, then the update notice, each placed
// from the left edge of the one before. Positions are absolute screen coordinates taken from the
// current window, so this must run while the main window, not its content child, is current.
void drawFooter(AppController& controller, float bottomGap, float sideGap) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 windowMin = ImGui::GetWindowPos();
    const ImVec2 windowMax(windowMin.x + ImGui::GetWindowWidth(), windowMin.y + ImGui::GetWindowHeight());

    // The small font must be current before the first CalcTextSize, since all positions below
    // derive from those sizes. The lambdas draw with the font and size captured here.
    pushSizedFont(nullptr, kFooterFontScale);
    ImFont* font = ImGui::GetFont();
    const float fontSize = ImGui::GetFontSize();
    auto drawText = [&](ImVec2 at, ImU32 colour, const std::string& text) {
        draw->AddText(font, fontSize, at, colour, text.c_str());
    };
    auto underline = [&](ImVec2 at, ImVec2 size, ImU32 colour) {
        draw->AddLine(ImVec2(at.x, at.y + size.y), ImVec2(at.x + size.x, at.y + size.y), colour, 1.0f);
    };

    const std::string version = fmt::format("v{}", kProductVersion);
    const ImVec2 versionSize = ImGui::CalcTextSize(version.c_str());
    const ImVec2 versionAt(windowMax.x - sideGap - versionSize.x, windowMax.y - bottomGap - versionSize.y);
    drawText(versionAt, palette::footerDim, version);
    // Text painted straight into the draw list is not an ImGui item, so its rectangle is handed
    // over explicitly instead of through recordItem.
    recordRect(ItemKind::Text, {}, version, palette::footerDim, versionAt,
               ImVec2(versionAt.x + versionSize.x, versionAt.y + versionSize.y));

    const std::string admin = "Admin";
    const ImVec2 adminSize = ImGui::CalcTextSize(admin.c_str());
    const ImVec2 adminAt(versionAt.x - 2 * style.ItemSpacing.x - adminSize.x, versionAt.y);
    bool adminHovered = false;
    const bool adminClicked = footerLink("##admin", adminAt, adminSize, adminHovered);
    const ImU32 adminColour = adminHovered ? palette::textPrimary : palette::footerDim;
    drawText(adminAt, adminColour, admin);
    if (adminHovered) underline(adminAt, adminSize, adminColour);
    recordRect(ItemKind::Link, "##admin", admin, adminColour, adminAt,
               ImVec2(adminAt.x + adminSize.x, adminAt.y + adminSize.y));

    // Both flags stay false when no newer version is known, so the cursor, tooltip and click code
    // further down needs no second check.
    bool updateHovered = false;
    bool updateClicked = false;
    if (!controller.newerVersion.empty()) {
        const std::string notice = fmt::format("Nova versão {}", controller.newerVersion);
        const ImVec2 noticeSize = ImGui::CalcTextSize(notice.c_str());
        const ImVec2 noticeAt(adminAt.x - 2 * style.ItemSpacing.x - noticeSize.x, versionAt.y);
        // The padding widens the filled box and the clickable area around the notice, while the
        // text itself stays on the version's line.
        const ImVec2 pad(px(style.ItemSpacing.x * 0.75f), px(style.ItemSpacing.y * 0.25f));
        const ImVec2 boxMin(noticeAt.x - pad.x, noticeAt.y - pad.y);
        const ImVec2 boxMax(noticeAt.x + noticeSize.x + pad.x, noticeAt.y + noticeSize.y + pad.y);
        updateClicked = footerLink("##update", boxMin, ImVec2(boxMax.x - boxMin.x, boxMax.y - boxMin.y),
                                   updateHovered);
        const int64_t ms = controller.clock().ticksToMs(controller.clock().ticksNow());
        // Blinks with a period of one second: at 1700 ms, 1700 / 500 = 3 is odd and the bare text
        // shows; at 2100 ms the quotient is 4 and the filled box returns. Hovering holds the
        // filled look, so the target does not flicker under the mouse.
        const bool textOnly = !updateHovered && (ms / 500) % 2 == 1;
        ImU32 textColour = palette::accent;
        if (!textOnly) {
            draw->AddRectFilled(boxMin, boxMax, palette::accent, style.FrameRounding);
            textColour = palette::onAccent;
        }
        drawText(noticeAt, textColour, notice);
        if (updateHovered) underline(noticeAt, noticeSize, palette::onAccent);
        recordRect(ItemKind::Link, "##update", notice, textColour, boxMin, boxMax, !textOnly);
    }
    // Restored before the tooltips, which would otherwise be drawn at the footer's reduced size.
    popFont();

    if (adminHovered || updateHovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (adminHovered) itemTooltip("Painel de salas, só para administradores (pede a senha).");
    if (updateHovered) {
        // The text goes through "%s" because SetTooltip takes a printf format; a percent sign
        // inside the version string would otherwise be read as a conversion.
        ImGui::SetTooltip("%s", fmt::format("Baixar a versão {} no site (esta é a {}).", controller.newerVersion,
                                            kProductVersion).c_str());
    }

    // Clicks are acted on after the whole footer is drawn, so nothing the controller does in
    // response can change the texts halfway through a frame.
    if (adminClicked) controller.openAdminPage();
    if (updateClicked) controller.openDownloadPage();
}

// ---------------------------------------------------------------------------------
// Unsupported PC

void drawUnsupported(const AppController& controller) {
    hintText(palette::danger, iconLabel(glyph::warning, "Não dá para transmitir neste PC"));
    hintText(palette::textPrimary, controller.pipelineError);
    sectionGap();
    hintText(palette::textDim, "Para assistir não precisa do programa: abra o link da sala no navegador.");
}

// ---------------------------------------------------------------------------------
// Idle view

bool drawJoinLink(AppController& c, PanelState& state) {
    // Draws the join field with its paste button and one line of feedback, and returns whether
    // Enter was pressed in the field. The style is held by reference, so reads after the push
    // below see the taller padding.
    const ImGuiStyle& style = ImGui::GetStyle();
    sectionLabel("LINK DA SALA");
    // The taller padding covers both the field and the button beside it, which keeps them the same
    // height. It is popped before the feedback line is drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(style.FramePadding.x, px(style.FramePadding.y * 1.5f)));

    const std::string pasteLabel = iconLabel(glyph::paste, "Colar");
    const float pasteWidth = ImGui::CalcTextSize(pasteLabel.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;

    ImGui::SetNextItemWidth(fullWidth() - pasteWidth - style.ItemSpacing.x);
    // With EnterReturnsTrue the call reports Enter rather than each change, which is why edits are
    // detected separately through IsItemEdited.
    const bool enter = ImGui::InputTextWithHint("##join", "Cole aqui o link que mandaram para você", c.joinField,
                                                sizeof c.joinField, ImGuiInputTextFlags_EnterReturnsTrue);
    recordItem(ItemKind::Input, "##join", c.joinField, ImGui::GetColorU32(ImGuiCol_FrameBg));
    // Kept for the next frame, where drawIdleView needs it before this field has been submitted
    // again; the feedback below uses it in this frame too.
    state.joinFieldActive = ImGui::IsItemActive();
    if (ImGui::IsItemEdited()) c.joinFieldEdited();

    // The context menu attaches to the last item, so it has to follow the field directly, before
    // the paste button is submitted.
    if (ImGui::BeginPopupContextItem("joinMenu")) {
        if (ImGui::MenuItem("Colar")) c.pasteLink();
        recordItem(ItemKind::MenuItem, "Colar", "Colar", ImGui::GetColorU32(ImGuiCol_Text));
        if (ImGui::MenuItem("Limpar", nullptr, false, c.joinField[0] != '\0')) c.clearJoinField();
        recordItem(ItemKind::MenuItem, "Limpar", "Limpar", ImGui::GetColorU32(ImGuiCol_Text));
        ImGui::EndPopup();
    }

    ImGui::SameLine();
    // Decides the button's emphasis: it has the accent look while the field holds no room code and
    // turns plain once one is recognised.
    const bool hasCode = roomCodeFromText(c.joinField).has_value();
    const bool paste = hasCode ? plainButton(pasteLabel, ImVec2(pasteWidth, 0))
                               : accentButton(pasteLabel, ImVec2(pasteWidth, 0));
    itemTooltip("Cola o link copiado. No campo, Ctrl+V também cola.");
    ImGui::PopStyleVar();
    if (paste) c.pasteLink();

    // The field is parsed again instead of reusing hasCode, as the paste just above may have
    // changed it. A recognised code is confirmed; an empty field or one still being edited gets
    // the example, so a half-typed link is not called wrong; other text gets the warning.
    if (auto code = roomCodeFromText(c.joinField)) {
        const std::string text = c.joinLinkChangedByProgram ? fmt::format("Sala {}, do link que você copiou", *code)
                                                            : fmt::format("Sala {}", *code);
        hintText(palette::live, iconLabel(glyph::check, text));
    } else if (c.joinField[0] == '\0' || state.joinFieldActive) {
        // No example is drawn when roomLink yields no link for the current link base.
        if (auto link = roomLink(c.linkBase(), kExampleCode)) {
            hintText(palette::textDim, "Exemplo: " + withoutScheme(*link) + " (ou só o código)");
        }
    } else {
        hintText(palette::warning, "Isso não parece o link de uma sala. Confira o que mandaram para você.");
    }
    return enter;
}

// Returns whether Enter was pressed in the password field. When the controller asks for no
// password nothing is drawn and the result is false, so the caller can combine it without a check.
bool drawJoinPassword(AppController& c, PanelState& state) {
    if (!c.joinAsksForPassword()) return false;
    ImGui::Spacing();
    sectionLabel("SENHA DA SALA");
    const bool enter = passwordField("##joinPassword", "a senha que mandaram para você", c.joinPassword,
                                     sizeof c.joinPassword, state.joinPasswordShown);
    hintText(palette::textDim, iconLabel(glyph::lock, "Esta sala tem senha. Peça a quem criou a sala."));
    return enter;
}

void drawNameAndQuality(AppController& c) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The name takes 45% of the width left after a double gap, rounded down to whole pixels. With
    // a width of 600 and a spacing of 8, (600 - 16) * 0.45 = 262.8 becomes 262, and the quality
    // column starts 278 pixels to the right of the cursor.
    const float nameWidth = std::floor((fullWidth() - 2 * style.ItemSpacing.x) * 0.45f);
    const float qualityX = ImGui::GetCursorPosX() + nameWidth + 2 * style.ItemSpacing.x;

    sectionLabel("SEU NOME");
    // SameLine with an offset and SetCursorPosX both count from the window's left edge, as
    // GetCursorPosX does, so one qualityX aligns the label, the segments and the description.
    ImGui::SameLine(qualityX);
    sectionLabel("QUALIDADE");

    // A name given on the command line is shown but cannot be edited here.
    ImGui::BeginDisabled(c.nameFromCommandLine);
    ImGui::SetNextItemWidth(nameWidth);
    ImGui::InputTextWithHint("##name", "como os amigos veem você", c.nameField, sizeof c.nameField);
    recordItem(ItemKind::Input, "##name", c.nameField, ImGui::GetColorU32(ImGuiCol_FrameBg));
    // Saves once when the edited field loses focus, not at every keystroke.
    if (ImGui::IsItemDeactivatedAfterEdit()) c.persistSettings();
    ImGui::EndDisabled();

    ImGui::SameLine(qualityX);
    int quality = int(qualityIndex(c.settings.quality));
    if (segmentedChoice("quality", {"Leve", "Padrão", "Nítido"}, quality, 1.0f)) c.chooseQuality(quality);
    ImGui::SetCursorPosX(qualityX);
    hintText(palette::textDim, c.qualityPreset().description);
}

// Draws the start button and starts on a click or on Enter from one of the fields above. It needs
// at least one source and, when joining, a room code in the field; until then the button is
// disabled and Enter has no effect.
void drawStartButton(AppController& c, bool enterPressed) {
    const auto code = roomCodeFromText(c.joinField);
    const bool joining = c.joinMode;
    const bool enabled = !c.sources.empty() && !(joining && !code);

    std::string label;
    if (!joining) {
        label = iconLabel(glyph::play, "Criar sala e transmitir");
    } else if (code) {
        label = iconLabel(glyph::play, "Transmitir na sala " + *code);
    } else {
        label = "Cole o link da sala para transmitir";
    }
    label += "##start";

    const ImVec2 size(fullWidth(), px(ImGui::GetFrameHeight() * 1.5f));
    bool fire = false;
    if (enabled) {
        // The button stands first because || stops at the first true value: with enterPressed in
        // front, the button would not be submitted in the frame where Enter is pressed.
        fire = accentButton(label, size) || enterPressed;
    } else {
        ImGui::BeginDisabled();
        plainButton(label, size);
        ImGui::EndDisabled();
    }
    if (!fire) return;
    if (joining) {
        c.joinFromField();
    } else {
        c.startTransmission("");
    }
}

// Draws the setup form from top to bottom. The clipboard is handled before anything is drawn, so a
// link taken from it already shows in the mode switch and the join field of this frame.
void drawIdleView(AppController& c, PanelState& state) {
    // A field being edited keeps the mark for a later frame.
    if (!state.joinFieldActive && c.takeActivationMark()) c.fillJoinFromClipboard();

    // Maps the mode to a segment index, 0 for joining and 1 for creating. The local copy is
    // changed by the widget, and the controller hears of it when the choice changes.
    int mode = c.joinMode ? 0 : 1;
    if (segmentedChoice("room", {"Entrar numa sala", "Criar sala nova"}, mode, 1.2f)) c.chooseJoinMode(mode == 0);
    ImGui::Spacing();

    bool enter = false;
    if (!c.joinMode) {
        hintText(palette::textDim, "Você cria a sala e recebe um link para mandar aos amigos. Eles assistem pelo "
                                   "navegador, sem instalar nada.");
        ImGui::Spacing();
        sectionLabel("SENHA DA SALA (OPCIONAL)");
        enter = passwordField("##newRoomPassword", "em branco = sala sem senha", c.createPassword,
                              sizeof c.createPassword, state.createPasswordShown);
        hintText(palette::textDim, "Com senha, quem tiver o link também precisa dela para entrar. Ela não fica "
                                   "salva no app.");
    } else {
        enter = drawJoinLink(c, state);
        // The password field is drawn on the left of || so that it is submitted even when Enter
        // was pressed in the link field; swapping the operands would drop it for that frame.
        enter = drawJoinPassword(c, state) || enter;
    }

    sectionGap();
    drawSourceSection(c);
    sectionGap();
    drawNameAndQuality(c);
    sectionGap();
    drawStartButton(c, enter);

    const std::string endMessage = c.broadcast().endMessage();
    if (!endMessage.empty()) hintText(palette::danger, endMessage);
    if (!c.statusText.empty()) hintText(palette::warning, c.statusText);
    if (!c.settings.firewallHintSeen) {
        hintText(palette::textDim, "Se o Windows perguntar sobre o firewall, permita em redes privadas.");
    }
}

// ---------------------------------------------------------------------------------
// Advanced

void drawUploadEstimate(AppController& c) {
    // Shows the broadcast's own viewer counts and bitrates once it has left Idle, and a forecast
    // from the preset and the upload limit before that. Rates are held in kbit/s and divided by
    // 1000.0 for display, so 2500 appears as 2.5 Mbps.
    IBroadcast& b = c.broadcast();
    if (b.state() != BroadcastState::Idle) {
        const auto tracks = b.trackFigures();
        const TrackFigures& low = tracks[size_t(TrackId::Low)];
        const TrackFigures& high = tracks[size_t(TrackId::High)];
        hintText(palette::textDim, fmt::format("Na grade: {} × {:.1f} Mbps    Ampliada: {} × {:.1f} Mbps",
                                               low.viewers, low.kbps / 1000.0, high.viewers, high.kbps / 1000.0));
        return;
    }
    const UploadEstimate e = idleUploadEstimate(c.qualityPreset().config.bitrateKbps, c.settings.uploadMbps);
    hintText(palette::textDim,
             fmt::format("Na grade, cada pessoa recebe {:.1f} Mbps ({:.1f} em telas grandes); quem amplia a sua "
                         "tela, {:.1f} Mbps ({:.1f} se as {} ampliarem).",
                         kLowTiers[0].bitrateKbps / 1000.0, kLowTiers[1].bitrateKbps / 1000.0,
                         e.oneEnlarging / 1000.0, e.sixEnlarging / 1000.0, kMostViewers));
}

void disabledText(const std::string& text) { colouredText(ImGui::GetColorU32(ImGuiCol_TextDisabled), text); }

// Writes one line of encoder figures for a track. A track without an open session gets a short
// notice instead of its numbers.
void drawTrackLine(const char* name, const TrackStats& t) {
    if (!t.sessionOpen) {
        disabledText(fmt::format("{}: sessão fechada", name));
        return;
    }
    disabledText(fmt::format("{} {}x{} {}: {:.0f} fps, encode {:.2f} ms (máx {:.2f}), {:.0f} kbps, QP {:.0f}", name,
                             t.width, t.height, codecName(t.codec), t.encodedFps, t.avgEncodeMs, t.maxEncodeMs,
                             t.kbps, t.avgQp));
}

// Draws the collapsible section with upload limit, server and performance figures.
// NoTreePushOnOpen means the open node pushes nothing, so the early returns below owe no TreePop.
void drawAdvanced(AppController& c) {
    const bool open = ImGui::TreeNodeEx("Avançado", ImGuiTreeNodeFlags_SpanAvailWidth |
                                                        ImGuiTreeNodeFlags_NoTreePushOnOpen);
    recordItem(ItemKind::TreeNode, "Avançado", "Avançado", ImGui::GetColorU32(ImGuiCol_Text), open);
    if (!open) return;

    ImGui::AlignTextToFramePadding();
    colouredText(ImGui::GetColorU32(ImGuiCol_Text), "Upload máximo");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(fullWidth());
    // The slider works on a clamped copy. A stored value outside the range is displayed at the
    // nearest limit, but the setting itself is left alone until the slider is moved.
    int mbps = std::clamp(c.settings.uploadMbps, kMinUploadMbps, kMaxUploadMbps);
    // The new limit is applied on each change during a drag, while the settings are written once
    // the slider is released.
    if (ImGui::SliderInt("##upload", &mbps, kMinUploadMbps, kMaxUploadMbps, "%d Mbps", ImGuiSliderFlags_AlwaysClamp))
        c.setUploadLimit(mbps);
    recordItem(ItemKind::Slider, "##upload", fmt::format("{} Mbps", c.settings.uploadMbps),
               ImGui::GetColorU32(ImGuiCol_FrameBg));
    if (ImGui::IsItemDeactivatedAfterEdit()) c.persistSettings();
    itemTooltip(fmt::format("Quanto da sua internet de envio o {} pode usar, dividido entre os espectadores.\n"
                            "Vale na hora, inclusive durante a transmissão.",
                            kProductName));

    drawUploadEstimate(c);
    ImGui::Spacing();

    // The server can be edited while the broadcast is idle and the address did not come from the
    // command line. The matching EndDisabled must be reached on every path.
    ImGui::BeginDisabled(c.broadcast().state() != BroadcastState::Idle || c.serverFromCommandLine);
    ImGui::AlignTextToFramePadding();
    colouredText(ImGui::GetColorU32(ImGuiCol_Text), "Servidor");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(fullWidth());
    ImGui::InputText("##server", c.serverField, sizeof c.serverField);
    recordItem(ItemKind::Input, "##server", c.serverField, ImGui::GetColorU32(ImGuiCol_FrameBg));
    if (ImGui::IsItemDeactivatedAfterEdit()) c.persistSettings();
    ImGui::EndDisabled();

    disabledText("Placa: " + c.gpuText);
    const PipelineStats& s = c.statsSnapshot;
    // Sequence 0 is treated as having no statistics yet, so a hint replaces what would be rows of
    // zeros.
    if (s.sequence == 0) {
        disabledText("Desempenho: aparece durante a transmissão.");
        return;
    }
    disabledText(fmt::format("Fonte: {:.0f} fps    Escala: {:.3f} ms", s.sourceFps, s.avgScaleMs));
    disabledText(fmt::format("Chegada -> bitstream: {:.2f} ms    Envio: {:.3f} ms", s.avgArrivalToBitstreamMs,
                             s.avgSendMs));
    drawTrackLine("Alta", s.tracks[size_t(TrackId::High)]);
    drawTrackLine("Leve", s.tracks[size_t(TrackId::Low)]);
}

// ---------------------------------------------------------------------------------
// Sound row

void drawSoundRow(AppController& c) {
    // Draws the sound choice and at most one hint under it. The choices are brought up to date
    // first, because the preview and the list index into them.
    c.refreshSoundChoicesIfNeeded();
    ImGui::AlignTextToFramePadding();
    colouredText(ImGui::GetColorU32(ImGuiCol_Text), "Som de");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(fullWidth());
    // The selected index is checked against the list's present size; one past the end gives an
    // empty preview instead of an out-of-range read.
    const std::string preview = c.selectedSound < c.soundChoices.size() ? c.soundChoices[c.selectedSound].label : "";
    const bool open = ImGui::BeginCombo("##sound", preview.c_str(), ImGuiComboFlags_HeightLarge);
    if (open) {
        // Inside an open combo the current window is its popup, so this is true in the frame where
        // the list appears. The sources are thus refreshed once per opening, not in every frame it
        // stays open.
        if (ImGui::IsWindowAppearing()) c.refreshSources();
        for (size_t i = 0; i < c.soundChoices.size(); ++i) {
            // Entries may carry the same label; the index on the ID stack keeps their ImGui ids
            // apart.
            ImGui::PushID(int(i));
            const bool selected = i == c.selectedSound;
            // A copy, so the text is still valid for recordItem if choosing an entry changes the
            // list.
            const std::string label = c.soundChoices[i].label;
            // Clicking the entry that is already chosen does nothing.
            if (ImGui::Selectable(label.c_str(), selected) && !selected) c.chooseSound(i);
            recordItem(ItemKind::Selectable, "##sound", label, ImGui::GetColorU32(ImGuiCol_Text), selected);
            if (selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    } else {
        // Recorded here and not after BeginCombo, since with the list open the last item would no
        // longer be the combo itself.
        recordItem(ItemKind::Combo, "##sound", preview, ImGui::GetColorU32(ImGuiCol_FrameBg));
        itemTooltip("Quem assiste só ouve se apertar Ouvir na sua tela. O microfone nunca vai junto.");
    }

    // When sound capture is unavailable the browser hint below would be pointless, so the warning
    // replaces it.
    if (c.broadcast().soundUnavailable()) {
        hintText(palette::warning, "Este Windows não deixou capturar o som: quem assiste só vê a imagem.");
        return;
    }
    if (c.selectedSound < c.soundChoices.size()) {
        const std::string& exe = c.soundChoices[c.selectedSound].exeName;
        // Compares the whole executable name without regard to case: "Chrome.EXE" matches
        // "chrome.exe", while a name that merely contains it does not.
        const bool browser = std::any_of(kBrowsers.begin(), kBrowsers.end(),
                                         [&](std::string_view b) { return equalsIgnoringCase(exe, b); });
        if (browser) {
            hintText(palette::textDim, "O som inclui todas as abas do navegador, até a da sala: quem você ouvir "
                                       "nela se ouve de volta.");
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------

std::string withoutScheme(std::string_view link) {
    // Adding 3 skips the separator itself: found at index 5, the kept text starts at index 8. Text
    // without a separator is returned whole.
    const size_t at = link.find("://");
    return std::string(at == std::string_view::npos ? link : link.substr(at + 3));
}

// Forecasts the high track for the two ends of a full room: one viewer enlarging with five in the
// grid, and all six enlarging with none in the grid. A negative limit is raised to 0 before the
// unsigned conversion, where it would wrap to a huge budget; 20 Mbps gives 20000 kbit/s. The
// results are in the order of the UploadEstimate fields.
UploadEstimate idleUploadEstimate(uint32_t presetKbps, int uploadMbps) {
    // Nobody listens yet, and the others watch in the grid at the low track's first tier.
    const uint32_t budget = uint32_t(std::max(uploadMbps, 0)) * 1000u;
    const uint32_t lowKbps = kLowTiers[0].bitrateKbps;
    return {highTrackBitrate(presetKbps, 1, kMostViewers - 1, lowKbps, budget),
            highTrackBitrate(presetKbps, kMostViewers, 0, lowKbps, budget)};
}

// Draws the source list with its refresh button and the sound row, then either the idle tip or,
// during a transmission, the switch button and the state of the captured window.
void drawSourceSection(AppController& c) {
    IBroadcast& b = c.broadcast();
    const bool active = b.state() != BroadcastState::Idle;
    const ImGuiStyle& style = ImGui::GetStyle();
    sectionLabel(active ? "TRANSMITINDO" : "O QUE TRANSMITIR");

    const bool icons = fonts().iconsLoaded;
    // The button's width is worked out before the combo is submitted, because the combo has to
    // leave exactly that much room. An icon gets a square of the frame height; the word needs its
    // text width plus padding on both sides.
    const float refreshWidth =
        icons ? ImGui::GetFrameHeight() : ImGui::CalcTextSize("Atualizar").x + 2 * style.FramePadding.x;
    ImGui::SetNextItemWidth(fullWidth() - refreshWidth - style.ItemSpacing.x);
    const bool valid = c.selectedSource >= 0 && size_t(c.selectedSource) < c.sources.size();
    // An empty list has its own text, and a selection outside the list gives an empty preview. The
    // bound is checked against sources but the text is read from sourceLabels, so the two lists
    // must stay the same length and in the same order.
    const std::string preview = c.sources.empty() ? "(nada encontrado)"
                                : valid           ? c.sourceLabels[size_t(c.selectedSource)]
                                                  : "";
    if (ImGui::BeginCombo("##source", preview.c_str(), ImGuiComboFlags_HeightLarge)) {
        if (ImGui::IsWindowAppearing()) c.refreshSources();
        for (size_t i = 0; i < c.sourceLabels.size(); ++i) {
            ImGui::PushID(int(i));
            const bool selected = int32_t(i) == c.selectedSource;
            const std::string label = c.sourceLabels[i];
            // Unlike in the sound list, clicking the current entry calls the controller again.
            if (ImGui::Selectable(label.c_str(), selected)) c.chooseSource(i);
            recordItem(ItemKind::Selectable, "##source", label, ImGui::GetColorU32(ImGuiCol_Text), selected);
            if (selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    } else {
        recordItem(ItemKind::Combo, "##source", preview, ImGui::GetColorU32(ImGuiCol_FrameBg));
    }

    ImGui::SameLine();
    // With icons the visible part is just the glyph, so a "##" suffix gives the button a readable
    // id that is not displayed.
    const std::string refreshLabel = icons ? fmt::format("{}##refresh", glyph::refresh) : "Atualizar";
    if (plainButton(refreshLabel, ImVec2(refreshWidth, 0))) c.refreshSources();
    itemTooltip("Atualizar a lista de janelas");

    drawSoundRow(c);

    if (!active) {
        hintText(palette::textDim, "Jogo em tela cheia? Use o modo \"janela sem bordas\".");
        return;
    }
    // Checked afresh instead of reusing valid, since the list, the refresh button and the sound
    // row above may have changed the sources or the selection. sameTarget ignores titles, so a
    // window that merely renamed itself still counts as the live one.
    const bool selectionLive = c.selectedSource >= 0 && size_t(c.selectedSource) < c.sources.size() &&
                               sameTarget(c.sources[size_t(c.selectedSource)], c.liveSource);
    // Picking another source during a transmission does not by itself go through switchLiveSource;
    // this button appears while the selection differs from the live source and makes the switch.
    if (!c.sources.empty() && !selectionLive) {
        if (accentButton("Transmitir esta fonte", ImVec2(fullWidth(), 0))) c.switchLiveSource();
    }
    // A closed window is tested first, so the two hints never appear together.
    if (b.sourceClosed()) {
        hintText(palette::warning, "A janela transmitida foi fechada. Os espectadores continuam na sala, vendo a "
                                   "última imagem. Se o jogo abrir de novo, a transmissão volta sozinha; ou "
                                   "escolha outra fonte acima.");
    } else if (b.sourceMinimized()) {
        hintText(palette::warning, "Janela minimizada: os espectadores veem a última imagem até ela voltar.");
    }
}

// The static state is created at the first call and kept between frames. The overload below takes
// the state as a parameter, so a caller can supply its own.
void drawMainWindow(AppController& controller) {
    static PanelState state;
    drawMainWindow(controller, state);
}

void drawMainWindow(AppController& c, PanelState& state) {
    // The inset is shared by the drawing helpers; resetting it keeps a value left from an earlier
    // frame from narrowing this one's full-width widgets.
    setRightInset(0);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    // Without padding the content child can reach the window's edges. Begin has already taken the
    // value over when it is popped, so it does not spread to windows opened later.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();

    const ImGuiStyle& style = ImGui::GetStyle();
    // Measured with the same font scale and text that drawFooter uses, so the space kept free fits
    // the line it later draws.
    pushSizedFont(nullptr, kFooterFontScale);
    const float versionHeight = ImGui::CalcTextSize(fmt::format("v{}", kProductVersion).c_str()).y;
    popFont();
    const float bottomGap = px(style.WindowPadding.y * 0.4f);
    const float sideGap = px(style.WindowPadding.x * 0.6f);

    // A negative height stands for the remaining height less that amount: a gap of 6 and a text
    // height of 13 leave 19 pixels below the child. drawFooter places the version from the same
    // two quantities, so the content ends where the footer line begins.
    compat::beginPaddedChild("content", ImVec2(0, -(bottomGap + versionHeight)), ImGuiWindowFlags_NoBackground);
    // Tested before the broadcast state, so without a working pipeline neither the start form nor
    // the advanced section is offered.
    if (!c.pipelineReady) {
        drawUnsupported(c);
    } else if (c.broadcast().state() == BroadcastState::Idle) {
        drawIdleView(c, state);
        sectionGap();
        drawAdvanced(c);
    } else {
        drawActiveView(c, state);
        sectionGap();
        drawAdvanced(c);
    }
    drawEndRoomModal(c);
    ImGui::EndChild();

    // Comes after EndChild so that the window position, size and draw list it reads are the main
    // window's. Inside the child it would be laid out against the content area instead.
    drawFooter(c, bottomGap, sideGap);
    ImGui::End();
}

} // namespace tz::ui
