// The panels shown while a transmission exists: status header, room card, viewers,
// encoding lines and the owner's end of the room.
#include "net/RoomLinks.h"
#include "peers/PeerStats.h"
#include "ui/ImGuiCompat.h"
#include "ui/Look.h"
#include "ui/MainWindow.h"
#include "ui/Panels.h"
#include "ui/Widgets.h"
#include "video/EncoderTypes.h"

#include <fmt/format.h>

#include <algorithm>

namespace tz::ui {

namespace {

// "Copiado!" stays this long after a copy of the room link.
constexpr double kCopiedSeconds = 2.0;
// Compared with the unrounded loss, so 1.96 prints as "2.0%" in the normal colour and only 2.0 or
// more turns to the warning colour.
constexpr double kLossWarningPercent = 2.0;

// Returns true when the stop button ended the transmission in this frame.
bool drawStatusHeader(AppController& c) {
    // Draws the state pill, the right-aligned pause and stop buttons, then the hints. The pause
    // state is tested before the connection state, so a paused transmission that is also
    // reconnecting shows PAUSADO, and the reconnection shows only in the last hint.
    IBroadcast& b = c.broadcast();
    const ImGuiStyle& style = ImGui::GetStyle();
    const bool paused = b.paused();
    if (paused) {
        statusPill("PAUSADO", palette::warning);
    } else {
        switch (b.state()) {
        case BroadcastState::Live: statusPill("AO VIVO", palette::live); break;
        case BroadcastState::Reconnecting: statusPill("RECONECTANDO…", palette::warning); break;
        case BroadcastState::CreatingRoom: statusPill("CRIANDO A SALA…", palette::textDim); break;
        case BroadcastState::Connecting: statusPill("CONECTANDO…", palette::textDim); break;
        case BroadcastState::Idle: break;
        }
    }

    const std::string pauseLabel = paused ? iconLabel(glyph::play, "Retomar") : iconLabel(glyph::pause, "Pausar");
    const std::string stopLabel = iconLabel(glyph::stop, "Parar transmissão");
    // A button is as wide as its label plus the frame padding on both sides. Both widths are
    // needed before either button is drawn, because the pair is placed by its right edge.
    const float w1 = ImGui::CalcTextSize(pauseLabel.c_str()).x + 2 * style.FramePadding.x;
    const float w2 = ImGui::CalcTextSize(stopLabel.c_str()).x + 2 * style.FramePadding.x;
    ImGui::SameLine();
    // Moves the pair right by the width it leaves free: with fullWidth() at 500, buttons of 90 and
    // 160 and a spacing of 8, the shift is 242. The clamp at 0 stops a narrow window from pulling
    // the buttons left over the pill.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, fullWidth() - (w1 + style.ItemSpacing.x + w2)));
    // ImGui does not draw what follows "##", which is why the suffix is added here and not to the
    // label measured above.
    if (plainButton(pauseLabel + "##pause")) c.togglePause();
    ImGui::SameLine();
    // The click is kept and acted on after the tooltip, since the tooltip belongs to the last item
    // drawn, which must still be this button.
    const bool stop = plainButton(stopLabel);
    itemTooltip("Para só a sua tela; a sala continua para os outros.");
    if (stop) {
        b.stop();
        // Leaves before the hints, and the true makes drawActiveView skip its other panels, so
        // nothing more in this frame is drawn from a transmission that was just stopped.
        return true;
    }

    const std::string& hotkey = c.hotkeyLabel;
    // Tested first because both other hints promise that the hotkey works.
    if (!c.hotkeyRegistered) {
        hintText(palette::warning, "O atalho " + hotkey +
                                       " já é usado por outro programa; pause por aqui ou pelo ícone da bandeja.");
    } else if (b.paused()) {
        hintText(palette::textDim, "Quem assiste vê a sua última imagem. " + hotkey + " retoma de qualquer lugar.");
    } else {
        hintText(palette::textDim, hotkey + " pausa de qualquer lugar, até dentro do jogo.");
    }
    // Outside the chain above, so it can appear below any of those hints, the paused one included.
    if (b.state() == BroadcastState::Reconnecting) {
        hintText(palette::warning, "Sem conexão com o servidor. Assim que ela voltar, quem está na sala recebe a sua "
                                   "tela de novo.");
    }
    return false;
}

void drawRoomPasswordLine(AppController& c) {
    ImGui::AlignTextToFramePadding();
    colouredText(palette::textDim, iconLabel(glyph::lock, "Com senha"));
    itemTooltip("Quem tiver o link também precisa da senha para entrar.");

    // Only the sender who created the room in this run knows its password.
    const RoomRequest& request = c.broadcast().request();
    // A filled code means the request was to enter an existing room, and an empty password leaves
    // nothing to reveal. In both cases the line ends after the lock label.
    if (!request.code.empty() || request.password.empty()) return;
    ImGui::SameLine();
    // The mask has six dots whatever the password, so it does not give away the length.
    colouredText(ImGui::GetColorU32(ImGuiCol_Text), c.roomPasswordShown() ? request.password : "••••••");
    ImGui::SameLine();
    if (smallButton(c.roomPasswordShown() ? "Ocultar##roomPassword" : "Mostrar##roomPassword")) c.toggleRoomPassword();
}

// Draws the card's contents first and its background last, because the height is known only once
// the contents are laid out. Channel 1 takes the contents and channel 0 the rectangle, and merging
// puts channel 0 behind. Nothing may return between the split and the merge, or the draw list
// stays split.
void drawRoomCard(AppController& c, PanelState& state, const RoomInfo& room) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    // Measured before the cursor moves inward, so it is the width of the whole card and not of its
    // padded contents.
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(corner.x + style.WindowPadding.x, corner.y + style.WindowPadding.y));
    ImGui::BeginGroup();
    // Must be matched by the reset to 0 after EndGroup, so that the inset applies to the card's
    // contents and not to the sections drawn below it.
    setRightInset(style.WindowPadding.x);

    sectionLabel(c.broadcast().ownsRoom() ? "SUA SALA" : "SALA");
    // Without a link the card still shows the room code, but the code cannot be clicked and the
    // address, password line and buttons are left out.
    const auto link = c.currentRoomLink();
    pushSizedFont(fonts().semibold, kRoomCodeFontScale);
    colouredText(palette::accent, room.code);
    popFont();
    // Refers to the last item, the code text, so no other item may come between the two.
    if (link && ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        itemTooltip("Clique para copiar o link");
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            c.copyRoomLink();
            // The copy button below sets and reads the same time, so a click on the code also
            // makes that button say "Copiado!".
            state.lastCopyTime = ImGui::GetTime();
        }
    }

    if (link) {
        hintText(palette::textDim, withoutScheme(*link));
        if (room.locked) drawRoomPasswordLine(c);
        ImGui::Spacing();

        const std::string copied = iconLabel(glyph::check, "Copiado!");
        const std::string copy = iconLabel(glyph::copy, "Copiar link");
        const std::string open = iconLabel(glyph::globe, "Abrir sala no navegador");
        const float padding = 2 * style.FramePadding.x;
        // The wider of the two labels sets the width, so the button keeps its size, and its
        // neighbour its place, when the text changes for two seconds.
        const float copyWidth =
            std::max(ImGui::CalcTextSize(copied.c_str()).x, ImGui::CalcTextSize(copy.c_str()).x) + padding;
        // The same width as the copy button, unless that would cut this longer label.
        const float openWidth = std::max(copyWidth, ImGui::CalcTextSize(open.c_str()).x + padding);
        // Decided before the button is drawn, so a click shows from the next frame: copied at
        // 10.0, the label reads "Copiado!" while the time is below 12.0.
        const bool showCopied = ImGui::GetTime() - state.lastCopyTime < kCopiedSeconds;
        if (accentButton((showCopied ? copied : copy) + "##copy", ImVec2(copyWidth, 0))) {
            c.copyRoomLink();
            state.lastCopyTime = ImGui::GetTime();
        }
        itemTooltip("Mande o link aos amigos: eles assistem pelo navegador, sem instalar nada.");
        ImGui::SameLine();
        if (plainButton(open, ImVec2(openWidth, 0))) c.openRoomInBrowser();
        itemTooltip("Mostra a grade com as telas dos outros. Essa aba não recebe a sua própria tela.");
    }

    ImGui::EndGroup();
    setRightInset(0);
    // EndGroup turns all the contents into one item, whose lower edge plus the padding is the
    // bottom of the card.
    const float bottom = ImGui::GetItemRectMax().y + style.WindowPadding.y;
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(corner, ImVec2(corner.x + width, bottom), palette::cardBg, style.ChildRounding);
    draw->ChannelsMerge();
    // The cursor goes to the card's lower edge, and the empty item of full width makes the layout
    // count the whole card, bottom padding included, so the next section starts below it.
    ImGui::SetCursorScreenPos(ImVec2(corner.x, bottom));
    ImGui::Dummy(ImVec2(width, 0));
}

// What the viewer's track is sent at now ("1280x720 a 15 fps"), under its word.
void drawTrackFormat(const PeerStats& v, const PipelineStats& stats) {
    // Sequence 0 means there are no statistics yet. The track must be checked here, as the next
    // line dereferences it to pick the entry.
    if (stats.sequence == 0 || !v.sendingTrack) return;
    const TrackStats& t = stats.tracks[size_t(*v.sendingTrack)];
    if (!t.sessionOpen || t.pacedFps == 0) return;
    colouredText(ImGui::GetColorU32(ImGuiCol_TextDisabled), fmt::format("{}x{} a {} fps", t.width, t.height, t.pacedFps));
    itemTooltip("O que essa pessoa recebe agora. Com pouca banda, uma tela de texto e detalhe mantém o tamanho "
                "e manda menos quadros; um jogo mantém 30 quadros ou mais e diminui o tamanho.");
}

void drawQualityCell(const PeerStats& v, const PipelineStats& stats) {
    // The cases run from least to most sent: hidden by the viewer, no track being sent, the light
    // track against the viewer's wish, then the plain word for the track.
    if (v.wish == ViewerQuality::Off) {
        colouredText(ImGui::GetColorU32(ImGuiCol_Text), "oculta");
        itemTooltip("Essa pessoa não está vendo a sua tela agora (miniatura escondida ou aba em segundo plano): "
                    "nada é enviado.");
        return;
    }
    if (!v.sendingTrack) {
        colouredText(ImGui::GetColorU32(ImGuiCol_TextDisabled), "-");
        return;
    }
    const bool low = *v.sendingTrack == TrackId::Low;
    const bool wishedLow = v.wish == ViewerQuality::Low;
    // All three must hold for the warning. A viewer who asked for the light track and gets it sees
    // no warning even with a cap set, and a light track without a cap has no network reason to
    // explain.
    if (low && !wishedLow && v.networkCap != NetworkCap::None) {
        colouredText(palette::warning, "leve");
        // None is already excluded, so the last text serves whatever cap is neither Turn nor Path.
        itemTooltip(v.networkCap == NetworkCap::Turn
                        ? "Pediu a alta, mas a conexão dessa pessoa passa pelo servidor TURN: recebe a leve para "
                          "poupar o relay."
                    : v.networkCap == NetworkCap::Path
                        ? "Pediu a alta, mas a conexão dessa pessoa comporta bem menos que a de quem mais assiste: "
                          "recebe a leve até folgar."
                        : "Pediu a alta, mas a conexão dessa pessoa está perdendo pacotes: recebe a leve até "
                          "melhorar.");
        drawTrackFormat(v, stats);
        return;
    }
    colouredText(ImGui::GetColorU32(ImGuiCol_Text), low ? "leve" : "alta");
    itemTooltip("Alta: sua tela ampliada ou sozinha na grade, no preset escolhido.\nLeve: na grade com outras "
                "telas, a 30 fps: 960x540 (1,5 Mbps) ou, se a tela de quem assiste for grande, 1280x720 (2,5 "
                "Mbps).");
    drawTrackFormat(v, stats);
}

// Fills one table row, cell by cell, in the order in which drawViewers sets up the columns.
// `owner` must be the value used there for the column count, since it adds the sixth cell.
void drawViewerRow(const PeerStats& v, const PipelineStats& stats, bool owner, PanelState& state) {
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    ImGui::TableNextRow();

    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    colouredText(text, v.name.empty() ? v.id : v.name);
    if (v.wantsSound) {
        ImGui::SameLine();
        colouredText(text, fonts().iconsLoaded ? glyph::volume : "(som)");
        itemTooltip("Essa pessoa está ouvindo o som.");
    }

    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    const std::string rtt = v.rttMs ? fmt::format("Ida e volta: {:.0f} ms", *v.rttMs) : std::string();
    const bool connected = v.state == PeerState::Connected;
    // TURN is named only once the peer is connected; until then, or after a failure, the cell
    // shows the connection state.
    if (connected && v.viaTurn) {
        colouredText(palette::warning, "TURN");
        itemTooltip(fmt::format("Conexão direta não foi possível: o vídeo passa pelo servidor TURN da Cloudflare "
                                "(funciona, com um pouco mais de atraso).\n{}",
                                rtt));
    } else {
        colouredText(text, v.state == PeerState::Failed       ? "falhou"
                           : v.state == PeerState::Connecting ? "conectando..."
                                                              : "P2P");
        if (!rtt.empty()) itemTooltip(rtt);
    }

    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    drawQualityCell(v, stats);

    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    // Video and sound together: 1500 and 128 kbps give "1.6 Mbps".
    colouredText(text, fmt::format("{:.1f} Mbps", (v.videoKbps + v.audioKbps) / 1000.0));
    if (v.pathKbps)
        itemTooltip(fmt::format("O caminho até essa pessoa comporta uns {:.1f} Mbps agora (estimado pelo que o "
                                "navegador dela relata); o vídeo sai nesse ritmo.",
                                *v.pathKbps / 1000.0));

    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    if (v.nackLossPercent) {
        const double loss = *v.nackLossPercent;
        colouredText(loss >= kLossWarningPercent ? palette::warning : text, fmt::format("{:.1f}%", loss));
    } else {
        colouredText(ImGui::GetColorU32(ImGuiCol_TextDisabled), "-");
    }
    itemTooltip("Pacotes perdidos no caminho até essa pessoa no último segundo (o app manda de novo, mas a imagem "
                "pode engasgar).");

    if (owner) {
        ImGui::TableNextColumn();
        // Only notes the id; drawViewers does the removal once the table is finished.
        if (smallButton("Expulsar")) state.kickRequest = v.id;
    }
}

void drawViewers(AppController& c, PanelState& state) {
    IBroadcast& b = c.broadcast();
    // A reference to the broadcast's own list, not a copy, so nothing that could change that list
    // may be called while the rows are drawn.
    const std::vector<PeerStats>& rows = b.peerStats();
    sectionLabel(fmt::format("ASSISTINDO VOCÊ · {}", rows.size()));
    if (rows.empty()) {
        hintText(palette::textDim, "Ninguém ainda. Quem abrir o link da sala no navegador aparece aqui.");
        return;
    }
    const bool owner = b.ownsRoom();
    state.kickRequest.clear();
    // The stretch columns share the width left by the fixed one in the ratio of their weights.
    // They add up to 6.1, so of 610 pixels the name gets about 200 and the loss about 90, cell
    // padding aside.
    if (ImGui::BeginTable("viewers", owner ? 6 : 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp,
                          ImVec2(fullWidth(), 0))) {
        ImGui::TableSetupColumn("nome", ImGuiTableColumnFlags_WidthStretch, 2.0f);
        ImGui::TableSetupColumn("rota", ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn("qualidade", ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn("mbps", ImGuiTableColumnFlags_WidthStretch, 1.2f);
        ImGui::TableSetupColumn("perda", ImGuiTableColumnFlags_WidthStretch, 0.9f);
        if (owner) {
            const float kickWidth = ImGui::CalcTextSize("Expulsar").x + 2 * ImGui::GetStyle().FramePadding.x;
            ImGui::TableSetupColumn("expulsar", ImGuiTableColumnFlags_WidthFixed, kickWidth);
        }
        for (const PeerStats& v : rows) {
            // Each row needs its own ID scope, because the "Expulsar" buttons all have the same
            // label. The viewer's id is used since names may be empty or repeated.
            ImGui::PushID(v.id.c_str());
            drawViewerRow(v, c.statsSnapshot, owner, state);
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    // Acted on after the table: the row list must not change while it is drawn.
    if (!state.kickRequest.empty()) {
        b.kick(state.kickRequest);
        state.kickRequest.clear();
    }
}

void drawEncodingLines(const PipelineStats& stats) {
    bool any = false;
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const TrackStats& t = stats.tracks[size_t(track)];
        // Below half a frame per second the rate would print as "0 fps", so the track counts as
        // not being encoded. When both tracks are skipped, the line at the end stands in for them.
        if (t.encodedFps < 0.5) continue;
        any = true;
        hintText(palette::textDim,
                 fmt::format("Enviando {} ({}x{} {}): {:.0f} fps · encode {:.1f} ms · {:.1f} Mbps",
                             track == TrackId::High ? "alta" : "leve", t.width, t.height, codecName(t.codec),
                             t.encodedFps, t.avgEncodeMs, t.kbps / 1000.0));
    }
    if (!any) hintText(palette::textDim, "Ninguém vendo a sua tela agora: nada é codificado.");
}

} // namespace

// Runs in every frame but draws only while the popup is open. ImGui hashes a popup's name with the
// ID stack, so this and the OpenPopup in drawActiveView must run at the same level of it.
void drawEndRoomModal(AppController& c) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                            ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(kEndRoomPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    IBroadcast& b = c.broadcast();
    // The same condition that shows the button in drawActiveView, so the question also closes when
    // the connection drops to reconnecting. EndPopup is still due on this path, because
    // BeginPopupModal returned true.
    if (!b.ownsRoom() || b.state() != BroadcastState::Live) {
        // The room ended some other way meanwhile.
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    colouredText(ImGui::GetColorU32(ImGuiCol_Text), "Todos saem da sala, inclusive quem está transmitindo.");
    ImGui::Spacing();
    if (dangerButton("Encerrar")) {
        b.endRoom();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (plainButton("Cancelar")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void drawActiveView(AppController& c, PanelState& state) {
    // No join field to fill while transmitting.
    c.takeActivationMark();
    if (drawStatusHeader(c)) return;

    IBroadcast& b = c.broadcast();
    // There may be no room yet, for instance while it is being created; the card and the viewers
    // then wait, but the source section is drawn all the same.
    if (const auto room = b.room()) {
        drawRoomCard(c, state, *room);
        sectionGap();
        drawViewers(c, state);
        sectionGap();
    }
    drawSourceSection(c);
    // While paused or with the source closed, the lines are left out, as their fallback text would
    // blame the lack of encoding on nobody watching.
    if (c.statsSnapshot.sequence != 0 && !b.paused() && !b.sourceClosed()) drawEncodingLines(c.statsSnapshot);
    if (!c.statusText.empty()) hintText(palette::warning, c.statusText);
    if (b.ownsRoom() && b.state() == BroadcastState::Live) {
        sectionGap();
        // Only opens the question; the room ends from drawEndRoomModal once the user confirms.
        if (dangerButton("Encerrar sala para todos")) ImGui::OpenPopup(kEndRoomPopup);
    }
}

} // namespace tz::ui
