// The panels of a running transmission: status header, room card, viewers, encoding
// lines and the end of the room, driven by clicks.
#include "LogCapture.h"
#include "PanelHarness.h"
#include "ui/Look.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tz {
namespace {

using test::PanelHarness;
using ui::ItemKind;
namespace palette = ui::palette;

// A viewer with nothing to warn about: it wishes for, is routed and is sent the high track, with
// video but no sound. Each test then changes just the fields it is about, so a new default here
// can shift the texts and colours expected further down.
PeerStats viewer(std::string id, std::string name, PeerState state = PeerState::Connected) {
    PeerStats p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.state = state;
    p.wish = ViewerQuality::High;
    p.sendingTrack = TrackId::High;
    p.routedTrack = TrackId::High;
    p.videoKbps = 3900;
    p.audioKbps = 0;
    return p;
}

class ActiveView : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for every test, so clicks, rows and states set in one test
    // never reach the next.
    PanelHarness ui;
    test::LogCapture log;
};

TEST_F(ActiveView, StatusPillFollowsTheStateAndPauseToggles) {
    AppController& c = ui.make();
    c.hotkeyLabel = "Ctrl+Shift+F9";
    c.hotkeyRegistered = true;
    struct Case {
        BroadcastState state;
        const char* pill;
        ImU32 colour;
    } cases[] = {
        {BroadcastState::CreatingRoom, "CRIANDO A SALA…", palette::textDim},
        {BroadcastState::Connecting, "CONECTANDO…", palette::textDim},
        {BroadcastState::Reconnecting, "RECONECTANDO…", palette::warning},
        {BroadcastState::Live, "AO VIVO", palette::live},
    };
    ui.goLive();
    // The state is written straight into the broadcast, so a frame has to be drawn before the pill
    // for it can be looked up.
    for (const Case& k : cases) {
        ui.broadcast->stateValue = k.state;
        ui.frame();
        EXPECT_EQ(ui.item(k.pill, ItemKind::Pill).colour, k.colour) << k.pill;
    }
    ui.broadcast->stateValue = BroadcastState::Reconnecting;
    ui.frame();
    EXPECT_TRUE(ui.shows("Sem conexão com o servidor. Assim que ela voltar, quem está na sala recebe a sua tela de "
                         "novo."));

    ui.broadcast->stateValue = BroadcastState::Live;
    ui.frame();
    EXPECT_TRUE(ui.shows("Ctrl+Shift+F9 pausa de qualquer lugar, até dentro do jogo."));
    ui.click("Pausar");
    EXPECT_TRUE(ui.broadcast->paused());
    ui.frame();
    EXPECT_EQ(ui.item("PAUSADO", ItemKind::Pill).colour, palette::warning);
    EXPECT_TRUE(ui.shows("Quem assiste vê a sua última imagem. Ctrl+Shift+F9 retoma de qualquer lugar."));
    // Pause outranks the connection state: the pill stays PAUSADO while reconnecting, and the
    // button still offers to resume.
    ui.broadcast->stateValue = BroadcastState::Reconnecting;
    ui.frame();
    EXPECT_TRUE(ui.shows("PAUSADO"));
    ui.click("Retomar");
    EXPECT_FALSE(ui.broadcast->paused());

    // The label stays set while the registration is lost, so the hint can still name the shortcut
    // that another program holds.
    c.hotkeyRegistered = false;
    ui.frame();
    EXPECT_EQ(ui.item("O atalho Ctrl+Shift+F9 já é usado por outro programa; pause por aqui ou pelo ícone da "
                      "bandeja.")
                  .colour,
              palette::warning);
}

TEST_F(ActiveView, StopEndsTheActiveViewAtOnce) {
    ui.make();
    ui.goLive();
    ui.click("Parar transmissão");
    EXPECT_EQ(ui.broadcast->stops, 1);
    EXPECT_EQ(ui.broadcast->state(), BroadcastState::Idle);
    // Checked with no frame() in between: the room card must be gone as soon as the click has been
    // handled. The start view is only expected after one more frame.
    EXPECT_FALSE(ui.shows("SUA SALA"));
    ui.frame();
    EXPECT_TRUE(ui.shows("Entrar numa sala"));
}

TEST_F(ActiveView, RoomCardCopiesTheLinkAndShowsCopiadoForTwoSeconds) {
    ui.make();
    ui.goLive(BroadcastState::Live, true, true);
    ui.frame();
    EXPECT_TRUE(ui.shows("SUA SALA"));
    EXPECT_EQ(ui.item("K7M3QX").colour, palette::accent);
    EXPECT_TRUE(ui.shows("127.0.0.1:8787/#K7M3QX"));

    ui.click("Copiar link");
    ASSERT_EQ(ui.platform->written.size(), 1u);
    EXPECT_EQ(ui.platform->written[0], "http://127.0.0.1:8787/#K7M3QX");
    ui.frame();
    // Kept to compare widths once the label changes back: the two texts differ in length, but the
    // button must not resize.
    const auto copied = ui.item("Copiado!", ItemKind::Button);
    ui.waitSeconds(1.5f);
    EXPECT_TRUE(ui.shows("Copiado!"));
    // 1.5 s and then 0.6 s make 2.1 s, just past the two seconds, so the label is checked on both
    // sides of the limit.
    ui.waitSeconds(0.6f);
    const auto copy = ui.item("Copiar link", ItemKind::Button);
    EXPECT_FLOAT_EQ(copy.max.x - copy.min.x, copied.max.x - copied.min.x);

    // A click on the code copies too.
    ui.click("K7M3QX");
    EXPECT_EQ(ui.platform->written.size(), 2u);

    ui.click("Abrir sala no navegador");
    ASSERT_EQ(ui.platform->opened.size(), 1u);
    // Only the opened address carries the controller's self value; the copied link, which is meant
    // for others, ends at the room code.
    EXPECT_EQ(ui.platform->opened[0], "http://127.0.0.1:8787/#K7M3QX&self=" + ui.controller->self);
}

TEST_F(ActiveView, OnlyTheCreatorSeesThePasswordAndOnlyWhenAsked) {
    AppController& c = ui.make();
    std::strcpy(c.createPassword, "segredo");
    ui.goLive(BroadcastState::Live, true, true);
    ui.frame();
    EXPECT_TRUE(ui.shows("Com senha"));
    // The expected mask has six bullets while "segredo" has seven letters, so this text is not one
    // bullet per letter.
    EXPECT_TRUE(ui.shows("••••••"));
    ui.click("Mostrar");
    ui.frame();
    EXPECT_TRUE(ui.shows("segredo"));
    ui.click("Ocultar");
    ui.frame();
    EXPECT_FALSE(ui.shows("segredo"));

    // Someone who joined another room sees neither the password nor the owner's controls.
    ui.controller->startTransmission("ABCDEF");
    ui.broadcast->stateValue = BroadcastState::Live;
    // Ownership is taken away in both places, the flag and the token in the room, which must
    // already hold a value here.
    ui.broadcast->ownsRoomValue = false;
    ui.broadcast->roomValue->ownerToken.clear();
    // A viewer has to be listed, or the check that "Expulsar" is missing would pass merely because
    // there is no row to carry it.
    ui.broadcast->rows = {viewer("v1", "Ana")};
    ui.frame();
    EXPECT_TRUE(ui.shows("SALA"));
    EXPECT_TRUE(ui.shows("Com senha"));
    EXPECT_FALSE(ui.shows("••••••"));
    EXPECT_FALSE(ui.shows("Expulsar"));
    EXPECT_FALSE(ui.shows("Encerrar sala para todos"));
}

TEST_F(ActiveView, ViewersTableShowsRouteQualityRateAndLoss) {
    ui.make();
    ui.goLive();
    // Wishes for high but is sent low because of the TURN cap: this row's "leve" must be a
    // warning.
    PeerStats turn = viewer("v1", "Ana");
    turn.viaTurn = true;
    turn.networkCap = NetworkCap::Turn;
    turn.sendingTrack = TrackId::Low;
    // Covers several edges at once: an empty name falls back to the id, 2.0% is the lowest loss
    // expected to warn, 41.6 ms rounds to 42, and 3900 + 100 kbps of video and sound show as 4.0
    // Mbps.
    PeerStats lossy = viewer("v2", "");
    lossy.nackLossPercent = 2.0;
    lossy.rttMs = 41.6;
    lossy.wantsSound = true;
    lossy.audioKbps = 100;
    // The counterpart of the two rows above: 1.9% stays just under the loss warning, and "leve" is
    // what this viewer asked for, so it is not a warning even with a network cap set.
    PeerStats fine = viewer("v3", "Caio");
    fine.nackLossPercent = 1.9;
    fine.wish = ViewerQuality::Low;
    fine.sendingTrack = TrackId::Low;
    fine.networkCap = NetworkCap::Loss;
    PeerStats hidden = viewer("v4", "Duda", PeerState::Connecting);
    hidden.wish = ViewerQuality::Off;
    PeerStats unknown = viewer("v5", "Eva", PeerState::Failed);
    unknown.sendingTrack.reset();
    ui.broadcast->rows = {turn, lossy, fine, hidden, unknown};
    ui.frame();

    EXPECT_TRUE(ui.shows("ASSISTINDO VOCÊ · 5"));
    EXPECT_EQ(ui.item("TURN").colour, palette::warning);
    EXPECT_TRUE(ui.shows("v2")); // no name: the id
    EXPECT_TRUE(ui.shows("(som)"));
    EXPECT_TRUE(ui.shows("4.0 Mbps"));
    EXPECT_EQ(ui.item("2.0%").colour, palette::warning);
    EXPECT_NE(ui.item("1.9%").colour, palette::warning);
    EXPECT_TRUE(ui.shows("conectando..."));
    EXPECT_TRUE(ui.shows("falhou"));
    EXPECT_TRUE(ui.shows("oculta"));
    EXPECT_EQ(ui.item("-").colour, ImGui::GetColorU32(ImGuiCol_TextDisabled));

    // "leve" warns only for a viewer who wished for the high track and was capped.
    std::vector<ImU32> leve;
    // Collected in drawing order, which the checks below rely on: the first "leve" is Ana's and
    // the second is Caio's.
    for (const auto& item : ui.items()) {
        if (item.text == "leve") leve.push_back(item.colour);
    }
    ASSERT_EQ(leve.size(), 2u);
    EXPECT_EQ(leve[0], palette::warning);
    EXPECT_NE(leve[1], palette::warning);

    ui.hover("TURN");
    EXPECT_TRUE(ui.shows("Conexão direta não foi possível: o vídeo passa pelo servidor TURN da Cloudflare "
                         "(funciona, com um pouco mais de atraso).\n"));
    // Ana's row shows TURN, so the first P2P is that of "v2", the one row given a round-trip time.
    // Reordering the rows could move the hover to a viewer without the 42 ms.
    ui.hover("P2P");
    EXPECT_TRUE(ui.shows("Ida e volta: 42 ms"));
}

TEST_F(ActiveView, OwnerKicksAViewerFromItsRow) {
    ui.make();
    ui.goLive();
    ui.broadcast->rows = {viewer("v1", "Ana"), viewer("v2", "Bia")};
    ui.frame();
    ASSERT_TRUE(ui.shows("Bia"));
    const ui::DrawnItem bia = ui.item("Bia");
    std::optional<ui::DrawnItem> kick;
    for (const auto& item : ui.items()) {
        // Both rows have a button with this text, so Bia's is found by position: its vertical
        // extent must overlap that of her name.
        if (item.text == "Expulsar" && item.min.y <= bia.max.y && item.max.y >= bia.min.y) kick = item;
    }
    ASSERT_TRUE(kick);
    EXPECT_LE(kick->max.x, PanelHarness::kWidth); // the column fits the window
    // The pointer goes to the item found above, since a click by text could not tell the two
    // buttons apart.
    ui.moveTo(*kick);
    ui.press();
    ASSERT_EQ(ui.broadcast->kicked.size(), 1u);
    EXPECT_EQ(ui.broadcast->kicked[0], "v2");
    ui.frame();
    EXPECT_FALSE(ui.shows("Bia"));
    EXPECT_TRUE(ui.shows("ASSISTINDO VOCÊ · 1"));
}

TEST_F(ActiveView, EndingTheRoomAsksFirst) {
    ui.make();
    ui.goLive();
    ui.frame();
    EXPECT_TRUE(ui.shows("Ninguém ainda. Quem abrir o link da sala no navegador aparece aqui."));
    ui.click("Encerrar sala para todos");
    ui.frame();
    EXPECT_TRUE(ui.shows("Todos saem da sala, inclusive quem está transmitindo."));
    ui.click("Cancelar");
    ui.frame();
    EXPECT_FALSE(ui.shows("Todos saem da sala, inclusive quem está transmitindo."));
    // Neither opening the question nor cancelling it may end the room; the count rises only after
    // "Encerrar" is clicked below.
    EXPECT_EQ(ui.broadcast->endRooms, 0);

    ui.click("Encerrar sala para todos");
    ui.frame();
    ui.click("Encerrar");
    EXPECT_EQ(ui.broadcast->endRooms, 1);
    ui.frame();
    EXPECT_FALSE(ui.shows("Todos saem da sala, inclusive quem está transmitindo."));

    // The modal closes by itself when the room stops being live under it.
    ui.goLive();
    ui.click("Encerrar sala para todos");
    ui.broadcast->stateValue = BroadcastState::Reconnecting;
    ui.frames(2);
    EXPECT_FALSE(ui.shows("Todos saem da sala, inclusive quem está transmitindo."));
    // A modal still open would block the panel behind it, so a working pause button proves that it
    // really closed and not just that its text is gone.
    ui.click("Pausar");
    EXPECT_TRUE(ui.broadcast->paused());
}

TEST_F(ActiveView, EncodingLinesSourceWarningsAndTheLiveEstimate) {
    AppController& c = ui.make();
    ui.goLive();
    ui.broadcast->highViewers = 1;
    ui.broadcast->lowViewers = 3;
    ui.broadcast->highKbps = 2800;
    c.statsSnapshot.sequence = 3;
    // A reference into the snapshot, so setting high.encodedFps further down changes what the next
    // frame draws.
    TrackStats& high = c.statsSnapshot.tracks[size_t(TrackId::High)];
    // The short line rounds these figures (59.6 to 60 fps, 3.14 to 3.1 ms, 2800 kbps to 2.8 Mbps),
    // while the advanced line keeps 3.14, 6.00 and 2800.
    high = {1, 1280, 720, Codec::H264, 59.6, 3.14, 6.0, 2800, 24, 1};
    // Below half a frame per second, which rounds to 0, so no "Enviando leve" line is expected
    // despite the three low viewers.
    c.statsSnapshot.tracks[size_t(TrackId::Low)].encodedFps = 0.4;
    ui.frame();
    EXPECT_TRUE(ui.shows("Enviando alta (1280x720 H.264): 60 fps · encode 3.1 ms · 2.8 Mbps"));
    EXPECT_FALSE(ui.findPrefix("Enviando leve"));
    // The viewer counts stay at 1 and 3, yet the panel now says nobody is watching: the line
    // follows the encoded frame rate, not the counts.
    high.encodedFps = 0;
    ui.frame();
    EXPECT_TRUE(ui.shows("Ninguém vendo a sua tela agora: nada é codificado."));

    ui.broadcast->minimized = true;
    ui.frame();
    EXPECT_TRUE(ui.shows("Janela minimizada: os espectadores veem a última imagem até ela voltar."));
    // minimized is still true here: a closed window replaces both the minimized notice and the
    // idle line instead of adding to them.
    ui.broadcast->closed = true;
    ui.frame();
    EXPECT_FALSE(ui.shows("Janela minimizada: os espectadores veem a última imagem até ela voltar."));
    EXPECT_FALSE(ui.shows("Ninguém vendo a sua tela agora: nada é codificado."));
    EXPECT_EQ(ui.item("A janela transmitida foi fechada. Os espectadores continuam na sala, vendo a última imagem. "
                      "Se o jogo abrir de novo, a transmissão volta sozinha; ou escolha outra fonte acima.")
                  .colour,
              palette::warning);

    ui.broadcast->soundUnavailableValue = true;
    ui.click("Avançado");
    ui.frame();
    EXPECT_TRUE(ui.shows("Este Windows não deixou capturar o som: quem assiste só vê a imagem."));
    // The counts come from lowViewers and highViewers, and 2.8 Mbps from the broadcast's highKbps
    // of 2800, not from the track statistics.
    EXPECT_TRUE(ui.shows("Na grade: 3 × 1.5 Mbps    Ampliada: 1 × 2.8 Mbps"));
    // The rate is 0 because encodedFps was cleared above; the other figures of the track remain as
    // they were set.
    EXPECT_TRUE(ui.shows("Alta 1280x720 H.264: 0 fps, encode 3.14 ms (máx 6.00), 2800 kbps, QP 24"));
    // The low track still has an encodedFps of 0.4, so a rate above zero is not enough for its
    // session to count as open.
    EXPECT_TRUE(ui.shows("Leve: sessão fechada"));
    EXPECT_FALSE(ui.item("##server", ItemKind::Input).enabled);

    // Another source picked while live offers to switch to it.
    EXPECT_FALSE(ui.shows("Transmitir esta fonte"));
    // Only the selection changes here; the broadcast keeps its source until the button is clicked,
    // which must produce exactly one switch.
    c.selectedSource = 2;
    ui.frame();
    ui.click("Transmitir esta fonte");
    ASSERT_EQ(ui.broadcast->switches.size(), 1u);
    EXPECT_EQ(ui.broadcast->switches[0].title, "Tela 1");
}

} // namespace
} // namespace tz
