// The idle view, the footer and the unsupported-PC panel, driven the way a user
// drives them: clicks on labelled items, typed text, Enter, right clicks.
#include "LogCapture.h"
#include "PanelHarness.h"
#include "net/RoomLinks.h"
#include "ui/Look.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tz {
namespace {

using test::PanelHarness;
using ui::ItemKind;
namespace palette = ui::palette;

constexpr const char* kJoinId = "##join";

// GoogleTest builds a new fixture for each test, so recorded starts, opened pages and save counts
// begin afresh. Values on ui.platform may be scripted before make() when the controller has to
// start with them.
class IdleView : public ::testing::Test {
protected:
    PanelHarness ui;
    test::LogCapture log;
};

TEST_F(IdleView, JoinsByLinkOnceTheFieldHoldsARoom) {
    AppController& c = ui.make();
    ui.frame();
    // Join is the first mode; without a code the start button waits, disabled.
    EXPECT_TRUE(ui.item("Entrar numa sala", ItemKind::Segment).selected);
    const auto& waiting = ui.item("Cole o link da sala para transmitir", ItemKind::Button);
    EXPECT_FALSE(waiting.enabled);
    EXPECT_EQ(ui.item("Colar", ItemKind::Button).colour, palette::accent);
    const std::string example = "Exemplo: 127.0.0.1:8787/#K7M3QX (ou só o código)";
    EXPECT_EQ(ui.item(example).colour, palette::textDim);

    // The code is picked out of a whole sentence and upper-cased: "#abcdef" becomes ABCDEF. The
    // highlight then moves from the paste button to the start button, so one of them at a time
    // carries the accent colour.
    ui.type(kJoinId, "oi, entra aí: http://127.0.0.1:8787/#abcdef");
    EXPECT_EQ(ui.item("Sala ABCDEF").colour, palette::live);
    EXPECT_NE(ui.item("Colar", ItemKind::Button).colour, palette::accent);
    const auto& start = ui.item("Transmitir na sala ABCDEF", ItemKind::Button);
    EXPECT_TRUE(start.enabled);
    EXPECT_EQ(start.colour, palette::accent);

    ui.click("Transmitir na sala ABCDEF");
    ASSERT_EQ(ui.broadcast->starts.size(), 1u);
    EXPECT_EQ(ui.broadcast->starts[0].request.code, "ABCDEF");
    // Starting replaces the typed sentence in the field with the bare code.
    EXPECT_STREQ(c.joinField, "ABCDEF");
}

TEST_F(IdleView, EnterInTheJoinFieldStartsLikeTheButtonButOnlyWithACode) {
    ui.make();
    // Three letters do not make a room code, so Enter must start nothing and explain why instead.
    ui.type(kJoinId, "xyz");
    ui.pressEnter();
    EXPECT_TRUE(ui.broadcast->starts.empty());
    EXPECT_EQ(ui.item("Isso não parece o link de uma sala. Confira o que mandaram para você.").colour,
              palette::warning);

    // type() adds to what the field already holds, so without this the second attempt would read
    // "xyzk7m3qx".
    ui.controller->joinField[0] = '\0';
    ui.type(kJoinId, "k7m3qx");
    ui.pressEnter();
    ASSERT_EQ(ui.broadcast->starts.size(), 1u);
    EXPECT_EQ(ui.broadcast->starts[0].request.code, "K7M3QX");
}

TEST_F(IdleView, PasteButtonAndContextMenuFillAndClearTheField) {
    AppController& c = ui.make();
    ui.platform->clipboard = "Bora! http://127.0.0.1:8787/#QWERTY&x=1 até já";
    ui.click("Colar", ItemKind::Button);
    // Pasting keeps only the link: the words around it and the "&x=1" after the code are dropped.
    EXPECT_STREQ(c.joinField, "http://127.0.0.1:8787/#QWERTY");
    ui.frame();
    EXPECT_TRUE(ui.shows("Sala QWERTY"));

    ui.rightClick(kJoinId);
    ui.frame();
    ui.click("Limpar", ItemKind::MenuItem);
    EXPECT_STREQ(c.joinField, "");

    ui.platform->clipboard.clear();
    ui.rightClick(kJoinId);
    ui.frame();
    // With the field already empty there is nothing to clear. Paste stays clickable even with an
    // empty clipboard, and answers with a hint.
    EXPECT_FALSE(ui.item("Limpar", ItemKind::MenuItem).enabled);
    ui.click("Colar", ItemKind::MenuItem);
    ui.frame();
    EXPECT_EQ(ui.item("Não há texto copiado. Copie o link da sala e clique em Colar de novo.").colour,
              palette::warning);
}

TEST_F(IdleView, ActivationFillsTheJoinFieldOnTheNextFrameUnlessItIsBeingEdited) {
    AppController& c = ui.make();
    ui.platform->clipboard = "http://127.0.0.1:8787/#ABCDEF";
    // Starts in create mode to show that a room link on the clipboard also switches the view back
    // to joining.
    c.joinMode = false;
    c.markActivation();
    ui.frame();
    EXPECT_STREQ(c.joinField, "http://127.0.0.1:8787/#ABCDEF");
    EXPECT_TRUE(c.joinMode);
    // The mark is used up by the frame that acts on it, so one activation fills the field once.
    EXPECT_FALSE(c.activationMark());
    ui.frame();
    EXPECT_TRUE(ui.shows("Sala ABCDEF, do link que você copiou"));

    // While the user is in the field, activation waits for the next frame without it.
    ui.click(kJoinId);
    ui.platform->clipboard = "http://127.0.0.1:8787/#ZZZZZZ";
    c.markActivation();
    ui.frame();
    EXPECT_TRUE(c.activationMark());
    EXPECT_STREQ(c.joinField, "http://127.0.0.1:8787/#ABCDEF");
    // Leaving the field also draws, and that is when the waiting activation is carried out. The
    // old link came from the clipboard and not from typing, so the new one may replace it.
    ui.clickAway();
    EXPECT_FALSE(c.activationMark());
    EXPECT_STREQ(c.joinField, "http://127.0.0.1:8787/#ZZZZZZ");

    // Once the user has typed there, activation leaves the field alone.
    c.joinField[0] = '\0';
    ui.type(kJoinId, "abc");
    ui.clickAway();
    c.markActivation();
    ui.frame();
    // The clipboard still holds the ZZZZZZ link here, so an activation that ignored the typing
    // would show up as that link.
    EXPECT_STREQ(c.joinField, "abc");
}

TEST_F(IdleView, CreatesARoomWithAPasswordAndRefusesAShortOne) {
    AppController& c = ui.make();
    ui.click("Criar sala nova");
    EXPECT_TRUE(ui.shows("SENHA DA SALA (OPCIONAL)"));
    EXPECT_FALSE(ui.shows("LINK DA SALA"));

    // One character short of the minimum of four.
    ui.type("##newRoomPassword", "abc");
    ui.click("Criar sala e transmitir");
    EXPECT_TRUE(ui.broadcast->starts.empty());
    ui.frame();
    EXPECT_EQ(ui.item("A senha precisa ter de 4 a 64 caracteres.").colour, palette::warning);

    // Shown in clear only after "Mostrar".
    EXPECT_EQ(ui.item("##newRoomPassword", ItemKind::Input).text, "em branco = sala sem senha");
    ui.click("Mostrar");
    ui.frame();
    EXPECT_EQ(ui.item("##newRoomPassword", ItemKind::Input).text, "abc");
    EXPECT_TRUE(ui.shows("Ocultar"));

    // Added to the "abc" that the refused start left in place, this makes "abcd", exactly the
    // minimum length.
    ui.type("##newRoomPassword", "d");
    ui.pressEnter();
    ASSERT_EQ(ui.broadcast->starts.size(), 1u);
    // An empty code in the request is what tells a new room from joining an existing one.
    EXPECT_EQ(ui.broadcast->starts[0].request.code, "");
    EXPECT_EQ(ui.broadcast->starts[0].request.password, "abcd");
    EXPECT_TRUE(c.statusText.empty());
}

TEST_F(IdleView, ARoomThatAskedForItsPasswordGetsThePasswordRowAndTheEndMessage) {
    AppController& c = ui.make();
    // The password row depends on the code in the field matching this one. QQQQQQ does not match,
    // so only the end message shows; "abcdef" does once upper-cased.
    ui.broadcast->codeToReenterValue = "ABCDEF";
    ui.broadcast->endMessageValue = "Esta sala tem senha. Digite a senha que mandaram para você.";
    ui.type(kJoinId, "QQQQQQ");
    EXPECT_FALSE(ui.shows("SENHA DA SALA"));
    EXPECT_EQ(ui.item(ui.broadcast->endMessageValue).colour, palette::danger);

    // ImGui edits its own copy of the text while a field is active, so the focus has to leave
    // before the buffer is emptied from outside.
    ui.clickAway();
    c.joinField[0] = '\0';
    ui.type(kJoinId, "abcdef");
    EXPECT_TRUE(ui.shows("SENHA DA SALA"));
    EXPECT_TRUE(ui.shows("Esta sala tem senha. Peça a quem criou a sala."));
    // The missing password is caught before any start reaches the broadcast.
    ui.click("Transmitir na sala ABCDEF");
    ui.frame();
    EXPECT_EQ(ui.item("Digite a senha da sala.").colour, palette::warning);
    EXPECT_TRUE(ui.broadcast->starts.empty());

    ui.type("##joinPassword", "segredo");
    ui.pressEnter();
    ASSERT_EQ(ui.broadcast->starts.size(), 1u);
    EXPECT_EQ(ui.broadcast->starts[0].request.password, "segredo");
}

TEST_F(IdleView, SourcesSoundNameAndQuality) {
    AppController& c = ui.make();
    ui.frame();
    EXPECT_TRUE(ui.shows("O QUE TRANSMITIR"));
    EXPECT_EQ(ui.item("##source", ItemKind::Combo).text, "game.exe - Jogo");
    // No icon font on Linux: the refresh button reads its word.
    EXPECT_TRUE(ui.shows("Atualizar"));
    EXPECT_EQ(ui.item("##sound", ItemKind::Combo).text, "Som desta janela");

    // Opening the list looks for sources again; a browser's sound carries every tab.
    const int listed = ui.platform->listCalls;
    ui.click("##source");
    EXPECT_GT(ui.platform->listCalls, listed);
    ui.click("chrome.exe - Sala", ItemKind::Selectable);
    ui.frames(2);
    EXPECT_EQ(c.selectedSource, 1);
    EXPECT_TRUE(ui.shows("O som inclui todas as abas do navegador, até a da sala: quem você ouvir nela se ouve de "
                         "volta."));

    ui.click("Nítido");
    EXPECT_EQ(c.settings.quality, 2);
    // A quality click is stored at once, unlike the name below, which waits for the field to lose
    // focus.
    EXPECT_EQ(ui.saved.quality, 2);
    ui.frame();
    EXPECT_TRUE(ui.shows("1080p a 60 fps, até 7 Mbps"));

    // The name is saved when the field loses focus after an edit.
    const int saves = ui.saves;
    ui.type("##name", "!");
    EXPECT_EQ(ui.saves, saves);
    // Clicking a plain heading changes nothing by itself; it only takes the focus away from the
    // name field.
    ui.click("O QUE TRANSMITIR");
    EXPECT_EQ(ui.saves, saves + 1);
    EXPECT_EQ(ui.saved.name, "maria!");
}

TEST_F(IdleView, AnEmptySourceListKeepsStartDisabledInBothModes) {
    // Emptied before make(), so the controller has no source from its first frame on.
    ui.platform->sourceList.clear();
    AppController& c = ui.make();
    ui.frame();
    EXPECT_EQ(ui.item("##source", ItemKind::Combo).text, "(nada encontrado)");
    c.joinMode = false;
    ui.frame();
    EXPECT_FALSE(ui.item("Criar sala e transmitir", ItemKind::Button).enabled);
    // A click on the disabled button must not get through to the broadcast.
    ui.click("Criar sala e transmitir");
    EXPECT_TRUE(ui.broadcast->starts.empty());
}

TEST_F(IdleView, UploadSliderAppliesAtOnceAndSavesOnRelease) {
    AppController& c = ui.make();
    ui.click("Avançado");
    ui.frame();
    EXPECT_TRUE(ui.shows("Na grade, cada pessoa recebe 1.5 Mbps (2.5 em telas grandes); quem amplia a sua tela, "
                         "4.0 Mbps (2.3 se as 6 ampliarem)."));
    EXPECT_TRUE(ui.shows("Desempenho: aparece durante a transmissão."));
    EXPECT_TRUE(ui.shows("Placa: libx264 (software)"));

    // A copy, because its rectangle is needed for both drags, over several later frames.
    const ui::DrawnItem slider = ui.item("##upload", ItemKind::Slider);
    const int saves = ui.saves;
    // The pointer moves in one frame and presses in the next, so ImGui already sees the slider as
    // hovered when the button goes down.
    ui::compat::addMousePos(slider.max.x - 2, (slider.min.y + slider.max.y) / 2);
    ui.frame();
    ui::compat::addMouseButton(0, true);
    ui.frame();
    EXPECT_EQ(c.settings.uploadMbps, 100);
    // Mbps become kbps by a factor of 1000, and the broadcast gets them while the button is still
    // held; only the save waits for the release.
    EXPECT_EQ(ui.broadcast->uploadKbps, 100000u);
    EXPECT_EQ(ui.saves, saves);
    ui::compat::addMouseButton(0, false);
    ui.frame();
    EXPECT_EQ(ui.saves, saves + 1);
    EXPECT_EQ(ui.saved.uploadMbps, 100);

    // Dragged far past the left end it stops at 2.
    ui::compat::addMouseButton(0, true);
    ui.frame();
    ui::compat::addMousePos(-500, (slider.min.y + slider.max.y) / 2);
    ui.frame();
    ui::compat::addMouseButton(0, false);
    ui.frame();
    EXPECT_EQ(ui.saved.uploadMbps, 2);
}

TEST(UploadEstimate, FollowsThePresetAndTheBudget) {
    struct Case {
        uint32_t preset;
        int mbps;
        uint32_t one, six;
    } cases[] = {
        {4000, 15, 4000, 2314}, // the budget covers one enlarged viewer, six share it
        {2500, 8, 1500, 1500},  // little budget: never below the 1.5 Mbps floor
        {7000, 100, 7000, 7000},
        {2500, 10, 1759, 1543},
    };
    // Results stay between the 1500 kbps floor and the preset: a 100 Mbps budget still gives no
    // more than 7000, while 2500 with 10 Mbps lands between, at 1759 and 1543. The first row's
    // 4000 and 2314 are what the idle view rounds to 4.0 and 2.3 Mbps.
    for (const Case& k : cases) {
        const ui::UploadEstimate e = ui::idleUploadEstimate(k.preset, k.mbps);
        EXPECT_EQ(e.oneEnlarging, k.one) << k.preset << " " << k.mbps;
        EXPECT_EQ(e.sixEnlarging, k.six) << k.preset << " " << k.mbps;
    }
}

TEST_F(IdleView, FooterOpensTheAdminPageAndAnnouncesANewerVersion) {
    AppController& c = ui.make();
    ui.frame();
    EXPECT_EQ(ui.item("v0.6.2").colour, palette::footerDim);
    EXPECT_FALSE(ui.shows("Nova versão 0.7.0"));

    ui.click("Admin");
    ASSERT_EQ(ui.platform->opened.size(), 1u);
    EXPECT_EQ(ui.platform->opened[0], "http://127.0.0.1:8787/admin");
    ui.hover("Admin");
    EXPECT_EQ(ui.item("Admin").colour, palette::textPrimary);
    EXPECT_TRUE(ui.shows("Painel de salas, só para administradores (pede a senha)."));

    // An address that is not http leaves the opened pages at one and sets a status text instead.
    std::strcpy(c.serverField, "ftp://x");
    ui.click("Admin");
    EXPECT_EQ(c.statusText, "Endereço do servidor inválido: confira em Avançado.");
    EXPECT_EQ(ui.platform->opened.size(), 1u);

    // The notice blinks every 500 ms of the system clock and stays filled while hovered.
    c.newerVersion = "0.7.0";
    // 1000 ms is two periods of 500, an even count, so the notice is filled; 1500 ms is three, so
    // it is not.
    ui.clock.setTicks(ui.clock.msToTicks(1000));
    ui.frame();
    EXPECT_TRUE(ui.item("Nova versão 0.7.0").selected);
    ui.clock.setTicks(ui.clock.msToTicks(1500));
    ui.frame();
    EXPECT_FALSE(ui.item("Nova versão 0.7.0").selected);
    EXPECT_EQ(ui.item("Nova versão 0.7.0").colour, palette::accent);
    // The clock still stands at 1500 ms, so the fill can only come from hovering.
    ui.hover("Nova versão 0.7.0");
    EXPECT_TRUE(ui.item("Nova versão 0.7.0").selected);
    ui.click("Nova versão 0.7.0");
    EXPECT_EQ(ui.platform->opened.back(), "http://127.0.0.1:8787/#baixar");
}

TEST_F(IdleView, UnsupportedPcShowsWhyAndNothingToStart) {
    // The false argument makes a PC that has no usable video encoder.
    ui.make({}, false);
    ui.frame();
    EXPECT_EQ(ui.item("Não dá para transmitir neste PC").colour, palette::danger);
    EXPECT_EQ(ui.item("Nenhum codificador de vídeo disponível.").colour, palette::textPrimary);
    EXPECT_TRUE(ui.shows("Para assistir não precisa do programa: abra o link da sala no navegador."));
    // find() gives a null pointer when nothing matches, which makes it the lookup for items that
    // must be absent.
    EXPECT_FALSE(ui.find("Criar sala e transmitir"));
    EXPECT_FALSE(ui.find("Avançado"));
}

TEST_F(IdleView, WithTheIconFontButtonsCarryTheirGlyphsAndRefreshIsSquare) {
    ui.make();
    // This flag lives outside the fixture, and other tests expect the words shown without icons,
    // such as "Atualizar", so it is cleared again at the end.
    ui::fonts().iconsLoaded = true;
    ui.frame();
    const std::string paste = std::string(ui::glyph::paste) + "  Colar";
    EXPECT_TRUE(ui.shows(paste));
    // ImGui shows only what stands before "##"; the rest merely keeps the id distinct.
    const auto* refresh = ui.find(std::string(ui::glyph::refresh) + "##refresh");
    ASSERT_TRUE(refresh);
    EXPECT_FLOAT_EQ(refresh->max.x - refresh->min.x, ImGui::GetFrameHeight());
    ui::fonts().iconsLoaded = false;
}

} // namespace
} // namespace tz
