/*
 * Drives an AppController through the ControllerTest fixture and checks what reaches the scripted
 * broadcast and platform, the saved settings and the log. A test usually arranges saved settings,
 * the source list or command-line options first, builds the controller with make(), calls one of
 * its methods, then compares fields, status text and recorded calls. Selections are indexes into
 * the source list, while windows and monitors are told apart by handle. Where SetUp() is called
 * again midway, only the controller from the next make() is used from then on. Status and log
 * texts are matched literally, so rewording a message in the program means changing it here too.
 */
#include "control/AppController.h"

#include "ControllerFixture.h"
#include "LogCapture.h"
#include "ScriptedApp.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

using test::ControllerTest;
using test::monitorTarget;
using test::ScriptedBroadcast;
using test::ScriptedPlatform;
using test::windowTarget;


// An option beats the saved setting of the same kind, and a setting without an option still
// applies: the name becomes Ana instead of Salvo, while the saved upload rate of 20 Mbps reaches
// the broadcast as 20 * 1000 = 20000 kbps.
TEST_F(ControllerTest, InitTakesCommandLineOverSettingsAndRemembersTheJoinCode) {
    saved.name = "Salvo";
    saved.uploadMbps = 20;
    CommandLineOptions options;
    options.name = "Ana";
    options.server = "http://10.0.0.5:9000";
    options.site = "http://site.example/";
    options.join = "http://10.0.0.5:9000/#abcdef";
    options.password = "segredo";
    options.testLoss = TestLoss{"aba", 5.0, 10};
    options.nvencTuning = NvencTuning{5, true, false};
    AppController& c = make(options);

    EXPECT_STREQ(c.nameField, "Ana");
    EXPECT_STREQ(c.serverField, "http://10.0.0.5:9000");
    EXPECT_TRUE(c.serverFromCommandLine);
    EXPECT_STREQ(c.createPassword, "segredo");
    EXPECT_STREQ(c.joinPassword, "segredo");
    // The code is taken from the part of the link after the # and put in upper case, the form in
    // which later joins compare it.
    EXPECT_EQ(c.rememberedJoinCode, "ABCDEF");
    // The trailing slash is dropped because room links append "/#" and the code; keeping it would
    // double the slash.
    EXPECT_EQ(updateSite, "http://site.example");
    EXPECT_EQ(broadcast->uploadKbps, 20000u);
    ASSERT_TRUE(broadcast->testLoss);
    EXPECT_EQ(broadcast->testLoss->tabName, "aba");
    // Sixteen characters from a 64-symbol alphabet, none of which needs escaping when self is
    // placed in the fragment of a room link.
    ASSERT_EQ(c.self.size(), 16u);
    EXPECT_EQ(c.self.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(log.has("self desta execução: " + c.self));
    EXPECT_EQ(c.gpuText, "libx264 (software)");
    // The encoders have the tuning before the pipeline probes them.
    EXPECT_TRUE(log.has("NVENC: teste com preset P5, AQ sim, multipass não"));
    // The extra parentheses are required: the preprocessor does not group by braces, so the commas
    // in the initializer would otherwise split it into several macro arguments.
    EXPECT_EQ(broadcast->tuningAtPipeline, (NvencTuning{5, true, false}));
    // The tuning is set through a free function rather than on the controller, so it is cleared
    // here to keep it out of the tests that follow.
    setNvencTuning(std::nullopt);

    // What came from the command line is never saved.
    c.persistSettings();
    // The name field still shows Ana at this point, so saving must tell a value given for this run
    // from one that the user chose to keep.
    EXPECT_EQ(saved.name, "Salvo");
    EXPECT_EQ(saved.serverUrl, Settings{}.serverUrl);
}

// A value too long for its field is dropped whole, not cut, since a shortened address or password
// would look usable but be wrong. The server is 7 + 260 = 267 characters and falls back to the
// default address; the 272-character password leaves both password fields empty.
TEST_F(ControllerTest, InitFallsBackToTheUserNameAndEmptiesOversizedFields) {
    CommandLineOptions options;
    options.server = "http://" + std::string(260, 'a');
    options.password = std::string(272, 'x');
    AppController& c = make(options);
    EXPECT_STREQ(c.nameField, "maria");
    EXPECT_STREQ(c.serverField, kDefaultServerUrl);
    EXPECT_STREQ(c.createPassword, "");
    EXPECT_STREQ(c.joinPassword, "");
}

// A failed pipeline is logged as an error and leaves pipelineReady false. A later start by hand
// must then leave the broadcast untouched.
TEST_F(ControllerTest, APipelineThatDoesNotComeUpLeavesNoSourcesAndNeverStarts) {
    CommandLineOptions options;
    options.autostart = true;
    platform->sourceList.clear();
    AppController& c = make(options, /*pipelineOk=*/false);
    EXPECT_FALSE(c.pipelineReady);
    EXPECT_TRUE(log.has("Erro: Nenhum codificador de vídeo disponível."));
    EXPECT_TRUE(c.sources.empty());
    c.startTransmission("");
    EXPECT_TRUE(broadcast->starts.empty());
}

// Surrounding blanks are trimmed first, then 4 to 64 characters are accepted. An empty password is
// valid too and means a room without one, so "" starts while "abc" is refused with a message.
TEST_F(ControllerTest, PasswordLengthIsCountedInCharactersAfterTrimming) {
    struct Case {
        const char* typed;
        bool accepted;
        const char* sent;
    };
    const Case cases[] = {
        {"abc", false, ""},
        {" \tabc\r\n", false, ""},
        {"abcd", true, "abcd"},
        {"  abcd  ", true, "abcd"},
        {"\xC3\xA7\xC3\xA3\xC3\xB5\xC3\xA9", true, "\xC3\xA7\xC3\xA3\xC3\xB5\xC3\xA9"}, // 4 chars, 8 bytes
        {"", true, ""},
    };
    AppController& c = make();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.typed);
        // Each case begins with an idle broadcast, no recorded starts and no status text, so the
        // count and message checked below belong to this case alone.
        broadcast->starts.clear();
        broadcast->stateValue = BroadcastState::Idle;
        c.statusText.clear();
        setField(c.createPassword, sizeof c.createPassword, k.typed);
        c.startTransmission("");
        if (k.accepted) {
            ASSERT_EQ(broadcast->starts.size(), 1u);
            EXPECT_EQ(broadcast->starts[0].request.password, k.sent);
            EXPECT_EQ(c.statusText, "");
        } else {
            EXPECT_TRUE(broadcast->starts.empty());
            EXPECT_EQ(c.statusText, "A senha precisa ter de 4 a 64 caracteres.");
        }
    }
    // The upper edge: 65 characters are refused and 64 accepted. The field has to hold all 65, or
    // the refusal would not be about the length limit.
    setField(c.createPassword, sizeof c.createPassword, std::string(65, 'p'));
    broadcast->starts.clear();
    c.startTransmission("");
    EXPECT_TRUE(broadcast->starts.empty());
    setField(c.createPassword, sizeof c.createPassword, std::string(64, 'p'));
    c.startTransmission("");
    EXPECT_EQ(broadcast->starts.size(), 1u);
}

// The join password is sent only when the code being joined equals rememberedJoinCode; this keeps
// one room's password from reaching another room.
TEST_F(ControllerTest, TheJoinPasswordBelongsToTheRememberedCodeOnly) {
    AppController& c = make();
    c.rememberedJoinCode = "ABCDEF";
    // Joining the remembered room with an empty password field stops before the broadcast and asks
    // for the password.
    c.startTransmission("ABCDEF");
    EXPECT_EQ(c.statusText, "Digite a senha da sala.");
    EXPECT_TRUE(broadcast->starts.empty());

    setField(c.joinPassword, sizeof c.joinPassword, "senha1");
    // The field is filled now, yet this code is not the remembered one, so the request goes out at
    // once with an empty password and no question.
    c.startTransmission("BCDEFG");
    ASSERT_EQ(broadcast->starts.size(), 1u);
    EXPECT_EQ(broadcast->starts[0].request.password, "") << "another room gets no password";
    EXPECT_EQ(broadcast->starts[0].request.code, "BCDEFG");

    c.startTransmission("ABCDEF");
    ASSERT_EQ(broadcast->starts.size(), 2u);
    EXPECT_EQ(broadcast->starts[1].request.password, "senha1");
    // The log records that a password was used, not the password itself.
    EXPECT_TRUE(log.has("Transmissão iniciada: game.exe - Jogo (qualidade padrao, servidor " + std::string(kDefaultServerUrl) +
                        ", sala ABCDEF, com senha)"));
}

TEST_F(ControllerTest, StartBuildsTheRequestAndRemembersTheSource) {
    saved.quality = 2;
    AppController& c = make();
    c.selectedSource = 2; // Tela 1
    c.startTransmission("");
    ASSERT_EQ(broadcast->starts.size(), 1u);
    // This reference points into the starts vector, so it must not be used after another start is
    // recorded.
    const auto& call = broadcast->starts[0];
    EXPECT_EQ(call.target.hmonitor, 1u);
    EXPECT_EQ(call.config, kQualityPresets[2].config);
    EXPECT_EQ(call.request.self, c.self);
    EXPECT_EQ(call.request.name, "maria");
    EXPECT_EQ(call.request.server, kDefaultServerUrl);
    // An empty code asks for a new room, which the log line below reports as "sala nova".
    EXPECT_EQ(call.request.code, "");
    // A successful start stores its source, which is what autoStart can return to in a later run.
    EXPECT_EQ(saved.source.kind, SourceKind::Monitor);
    EXPECT_TRUE(saved.firewallHintSeen);
    EXPECT_TRUE(log.has("Transmissão iniciada: Tela 1 (qualidade nitido, servidor " + std::string(kDefaultServerUrl) +
                        ", sala nova)"));
}

TEST_F(ControllerTest, AClosedWindowCannotBeStarted) {
    AppController& c = make();
    // Handle 11 is the window at index 0. It stays in the list but counts as closed, so the check
    // has to happen at the start, not only when the list is built.
    platform->deadWindows = {11};
    c.selectedSource = 0;
    c.startTransmission("");
    EXPECT_EQ(c.statusText, "Essa janela não existe mais. Escolha outra na lista.");
    EXPECT_TRUE(broadcast->starts.empty());
    // An index with no source behind it gets the same answer as a closed window instead of reading
    // past the list. The status is cleared first so that the earlier message cannot satisfy the
    // check.
    c.selectedSource = 7;
    c.statusText.clear();
    c.startTransmission("");
    EXPECT_EQ(c.statusText, "Essa janela não existe mais. Escolha outra na lista.");
}

TEST_F(ControllerTest, JoinFieldTakesLinksAndCodes) {
    AppController& c = make();
    // Blanks, lower case and the trailing "&self=x" are all removed: the field is rewritten to the
    // bare code, and that same code goes into the request.
    setField(c.joinField, sizeof c.joinField, "  http://127.0.0.1:8787/#abcdef&self=x ");
    c.joinFromField();
    EXPECT_STREQ(c.joinField, "ABCDEF");
    ASSERT_EQ(broadcast->starts.size(), 1u);
    EXPECT_EQ(broadcast->starts[0].request.code, "ABCDEF");

    setField(c.joinField, sizeof c.joinField, "sala do joão");
    c.joinFromField();
    EXPECT_EQ(c.statusText, "Cole o link que mandaram para você ou o código de 6 letras da sala.");
    // Still 1: text that holds neither a link nor a code adds no start to the one made above.
    EXPECT_EQ(broadcast->starts.size(), 1u);
}

TEST_F(ControllerTest, PasteLinkCases) {
    struct Case {
        std::string clipboard;
        std::string field;  // expected join field, when accepted
        std::string status; // expected status text
    };
    const std::string site = kDefaultSiteUrl;
    // A link is cut out of the surrounding text, so the comma after "#abcdef" is not kept, and its
    // code is put in upper case; a bare code is only trimmed. Text of 256 characters is searched
    // and found to have no link, while 2001 characters are treated like an empty clipboard.
    const Case cases[] = {
        {"", "", "Não há texto copiado. Copie o link da sala e clique em Colar de novo."},
        {" \r\n", "", "Não há texto copiado. Copie o link da sala e clique em Colar de novo."},
        {"Entra aí: " + site + "/#abcdef, tá rolando", site + "/#ABCDEF", ""},
        {"  abcdef\n", "abcdef", ""},
        {std::string(256, 'x'), "", "O texto copiado não tem o link de uma sala."},
        {std::string(2001, 'x'), "", "Não há texto copiado. Copie o link da sala e clique em Colar de novo."},
    };
    AppController& c = make();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.clipboard.substr(0, 40));
        // Known old values make both outcomes visible: a refused paste must leave "antes" in the
        // field, and an accepted one must clear "velho" from the status.
        setField(c.joinField, sizeof c.joinField, "antes");
        c.joinMode = false;
        c.statusText = "velho";
        platform->clipboard = k.clipboard;
        c.pasteLink();
        EXPECT_EQ(c.statusText, k.status);
        if (k.status.empty()) {
            EXPECT_EQ(std::string(c.joinField), k.field);
            EXPECT_TRUE(c.joinMode);
        } else {
            EXPECT_STREQ(c.joinField, "antes");
        }
    }
}

// joinLinkChangedByProgram tells a link the program filled in from text the user typed. While it
// is set, a newer clipboard link replaces the older one; once it is false, a field with text in it
// is left alone.
TEST_F(ControllerTest, ActivationFillsOnlyAFieldTheUserHasNotTyped) {
    AppController& c = make();
    const std::string site = kDefaultSiteUrl;
    platform->clipboard = "veja " + site + "/#bcdefg";
    c.fillJoinFromClipboard();
    EXPECT_EQ(std::string(c.joinField), site + "/#BCDEFG");
    EXPECT_TRUE(c.joinLinkChangedByProgram);

    platform->clipboard = site + "/#CDEFGH";
    c.fillJoinFromClipboard();
    EXPECT_EQ(std::string(c.joinField), site + "/#CDEFGH");

    setField(c.joinField, sizeof c.joinField, "digitado");
    c.joinLinkChangedByProgram = false;
    platform->clipboard = site + "/#DEFGHJ";
    c.fillJoinFromClipboard();
    EXPECT_STREQ(c.joinField, "digitado");

    // The field is empty, so it may be filled, but the clipboard has no link. Unlike pasteLink,
    // this path runs without the user asking, so it gives no message.
    setField(c.joinField, sizeof c.joinField, "");
    platform->clipboard = "sem link nenhum";
    c.fillJoinFromClipboard();
    EXPECT_STREQ(c.joinField, "");
    EXPECT_EQ(c.statusText, "");
}

TEST_F(ControllerTest, SharedLinksUseTheSiteOnlyForTheDefaultService) {
    CommandLineOptions options;
    options.site = "https://site.example";
    {
        AppController& c = make();
        // Trailing slashes are ignored when the address is compared with the default server, so
        // this still counts as the default and links use the site.
        setField(c.serverField, sizeof c.serverField, std::string(kDefaultServerUrl) + "//");
        EXPECT_EQ(c.linkBase(), c.siteAddress);
        setField(c.serverField, sizeof c.serverField, "http://outro.example:9000");
        EXPECT_EQ(c.linkBase(), "http://outro.example:9000");
        broadcast->roomValue = RoomInfo{"ABCDEF", "tok", 0, "", false};
        EXPECT_EQ(c.currentRoomLink(), "http://outro.example:9000/#ABCDEF");
    }
    // The block above ends the first controller's reference before the fixture is renewed. The new
    // broadcast has no room, which is why currentRoomLink() is empty at the end.
    SetUp();
    AppController& c = make(options);
    setField(c.serverField, sizeof c.serverField, "http://outro.example:9000");
    EXPECT_EQ(c.linkBase(), "https://site.example") << "a site from the command line always wins";
    EXPECT_FALSE(c.currentRoomLink());
}

TEST_F(ControllerTest, OpenRoomInBrowserAddsSelfAndKeyAndReportsFailure) {
    AppController& c = make();
    c.openRoomInBrowser();
    EXPECT_TRUE(platform->opened.empty()) << "no room, nothing to open";

    broadcast->roomValue = RoomInfo{"ABCDEF", "", 0, "k3y", true};
    c.openRoomInBrowser();
    ASSERT_EQ(platform->opened.size(), 1u);
    // The link opened in the local browser carries self and the room's key, unlike the link copied
    // for others further down, which holds only the code.
    EXPECT_EQ(platform->opened[0], std::string(kDefaultSiteUrl) + "/#ABCDEF&self=" + c.self + "&key=k3y");

    // The system's detail goes to the log only; the status text tells the user what to do instead.
    platform->openFailure = "ShellExecute 2";
    c.openRoomInBrowser();
    EXPECT_TRUE(log.has("Não foi possível abrir o navegador (ShellExecute 2)"));
    EXPECT_EQ(c.statusText, "Não foi possível abrir o navegador. Copie o link e abra à mão.");

    c.copyRoomLink();
    ASSERT_EQ(platform->written.size(), 1u);
    EXPECT_EQ(platform->written[0], std::string(kDefaultSiteUrl) + "/#ABCDEF");
    EXPECT_EQ(c.linkCopiedAt, clock.ticksNow());
}

// The source is chosen in this order: a match for the capture text, the saved source, then the
// first monitor. For "nada" nothing matches, so the saved game.exe window, handle 11, is started.
// With no monitor and no saved source nothing starts, although two windows are listed: a window is
// not shared unasked.
TEST_F(ControllerTest, AutoStartChoosesTheSource) {
    struct Case {
        const char* capture;
        SavedSource saved;
        bool withMonitors;
        std::optional<WindowHandle> window;
        std::optional<MonitorHandle> monitor;
        bool withPattern = false;
    };
    const Case cases[] = {
        {"Chat", {}, true, 12, std::nullopt},
        {"jogo", {}, true, std::nullopt, 1}, // case-sensitive: no match, first monitor
        {"nada", {SourceKind::Window, "game.exe", "Jogo", 0}, true, 11, std::nullopt},
        {"", {SourceKind::Monitor, "", "", 2}, true, std::nullopt, 2},
        {"", {}, false, std::nullopt, std::nullopt},
        // no display: the test pattern stands in for the first monitor
        {"", {}, false, std::nullopt, 7, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.capture);
        SetUp();
        saved.source = k.saved;
        // Keeps the first two entries, the windows with handles 11 and 12, and drops the monitors
        // after them.
        if (!k.withMonitors) platform->sourceList.resize(2);
        if (k.withPattern) {
            // The pattern is built as a monitor target with handle 7, which lets the first-monitor
            // rule find it; only its kind sets it apart.
            CaptureTarget pattern = monitorTarget(7, "Padrão de teste 1280x720 a 60 fps");
            pattern.kind = CaptureKind::TestPattern;
            platform->sourceList.push_back(pattern);
        }
        CommandLineOptions options;
        options.autostart = true;
        options.capture = k.capture;
        AppController& c = make(options);
        c.autoStart(options);
        if (!k.window && !k.monitor) {
            EXPECT_TRUE(broadcast->starts.empty());
            continue;
        }
        ASSERT_EQ(broadcast->starts.size(), 1u);
        EXPECT_EQ(broadcast->starts[0].request.code, "");
        if (k.window) {
            EXPECT_EQ(broadcast->starts[0].target.hwnd, *k.window);
        }
        if (k.monitor) {
            EXPECT_EQ(broadcast->starts[0].target.hmonitor, *k.monitor);
        }
    }
}

TEST_F(ControllerTest, AutoStartJoinsWithThePasswordFromTheCommandLine) {
    CommandLineOptions options;
    options.join = "ABCDEF";
    options.password = "quatro";
    AppController& c = make(options);
    // No password question comes up here, because make() has already put the command-line password
    // in the join field and remembered the code.
    c.autoStart(options);
    ASSERT_EQ(broadcast->starts.size(), 1u);
    EXPECT_EQ(broadcast->starts[0].request.code, "ABCDEF");
    EXPECT_EQ(broadcast->starts[0].request.password, "quatro");

    SetUp();
    // An invalid join text must end in a message and no start; falling back to a new room would
    // put the user somewhere they did not ask for.
    options.join = "não é código";
    AppController& d = make(options);
    d.autoStart(options);
    EXPECT_TRUE(broadcast->starts.empty());
    EXPECT_EQ(d.statusText, "Cole o link que mandaram para você ou o código de 6 letras da sala.");
}

// Choice 0 stands for no process and sends pid 0. A window offers its own sound as the one other
// choice, remembered in windowSound; a monitor offers one choice for each process, remembered by
// name in soundProcess. The saved "CHAT.EXE" selects chat.exe, so names are compared without
// regard to case.
TEST_F(ControllerTest, SoundChoicesFollowTheSource) {
    saved.soundProcess = "CHAT.EXE";
    AppController& c = make();
    c.selectedSource = 0; // a window with sound
    c.refreshSoundChoicesIfNeeded();
    ASSERT_EQ(c.soundChoices.size(), 2u);
    EXPECT_EQ(c.soundChoices[1].label, "Som desta janela");
    EXPECT_EQ(c.selectedSound, 1u) << "windowSound defaults to true";
    EXPECT_EQ(broadcast->soundPids.back(), 501u);

    c.chooseSound(0);
    EXPECT_FALSE(saved.windowSound);
    EXPECT_EQ(broadcast->soundPids.back(), 0u);

    c.selectedSource = 2; // a monitor: one choice per process, the saved one selected
    c.refreshSoundChoicesIfNeeded();
    ASSERT_EQ(c.soundChoices.size(), 3u);
    EXPECT_EQ(c.soundChoices[1].label, "game.exe - Jogo");
    EXPECT_EQ(c.soundChoices[2].label, "chat.exe - Chat");
    EXPECT_EQ(c.selectedSound, 2u);
    c.chooseSound(1);
    EXPECT_EQ(saved.soundProcess, "game.exe");
}

// The process given for the test is found regardless of case and takes the place of the usual
// choices. It is selected from the start, so its pid, 4242, reaches the broadcast without a call
// to chooseSound.
TEST_F(ControllerTest, AudioTestProcessReplacesTheSoundChoices) {
    CommandLineOptions options;
    options.audio = "spotify.exe";
    AppController& c = make(options);
    EXPECT_TRUE(log.has("Teste: som de \"Spotify.exe\" (processo 4242)"));
    ASSERT_EQ(c.soundChoices.size(), 2u);
    EXPECT_EQ(c.soundChoices[1].label, "Teste: Spotify.exe");
    EXPECT_EQ(c.selectedSound, 1u);
    EXPECT_EQ(broadcast->soundPids.back(), 4242u);
}

TEST_F(ControllerTest, AClosedWindowIsFollowedWhenItComesBackWithTheSameTitle) {
    AppController& c = make();
    c.selectedSource = 0;
    c.startTransmission("");
    ASSERT_EQ(broadcast->starts.size(), 1u);
    // Set by hand as if the closing had already been reported; following the window must reset it
    // so that a later closing is reported again.
    c.closedSourceNoticeGiven = true;

    // Reopened with another title: not followed.
    platform->sourceList[0] = windowTarget(21, "game.exe", "Jogo - menu", 501);
    c.followClosedWindow();
    EXPECT_TRUE(broadcast->switches.empty());

    // Back with the same title, but the search waits 2 s between looks.
    platform->sourceList[0] = windowTarget(22, "game.exe", "Jogo", 501);
    const int before = platform->listCalls;
    // 1500 ms after the last look is below the 2000 ms wait, so the windows are not even listed.
    // The next 600 ms bring it to 2100 ms, and the search runs again.
    clock.advanceMs(1500);
    c.followClosedWindow();
    EXPECT_EQ(platform->listCalls, before);
    clock.advanceMs(600);
    c.followClosedWindow();
    ASSERT_EQ(broadcast->switches.size(), 1u);
    EXPECT_EQ(broadcast->switches[0].hwnd, 22u);
    EXPECT_EQ(c.liveSource.hwnd, 22u);
    EXPECT_FALSE(c.closedSourceNoticeGiven);
    // The selection in the list moves to the new handle along with the live source; otherwise the
    // two would disagree after the switch.
    EXPECT_EQ(c.sources[size_t(c.selectedSource)].hwnd, 22u);
    EXPECT_TRUE(log.has("Fonte de volta: game.exe - Jogo"));
}

TEST_F(ControllerTest, SwitchLiveSourceGoesBackOnFailure) {
    AppController& c = make();
    c.selectedSource = 0;
    c.startTransmission("");
    c.selectedSource = 1;
    // When the broadcast refuses the switch, the selection returns to index 0, the source still
    // live, so the list does not show a source that is not being sent.
    broadcast->switchOk = false;
    c.switchLiveSource();
    EXPECT_EQ(c.statusText, "Não foi possível capturar essa janela. Escolha outra fonte.");
    EXPECT_EQ(c.selectedSource, 0);
    broadcast->switchOk = true;
    c.selectedSource = 1;
    c.switchLiveSource();
    EXPECT_EQ(c.liveSource.hwnd, 12u);
    EXPECT_EQ(saved.source.title, "Chat");
    EXPECT_TRUE(log.has("Trocando a fonte para: chat.exe - Chat"));
}

TEST_F(ControllerTest, PauseTogglesOnlyWhileTransmitting) {
    AppController& c = make();
    c.togglePause();
    EXPECT_FALSE(broadcast->pausedValue);
    c.startTransmission("");
    c.togglePause();
    EXPECT_TRUE(broadcast->pausedValue);
    c.togglePause();
    EXPECT_FALSE(broadcast->pausedValue);
}

// The label is the normalized form of the key: "alt + f5" becomes Alt+F5, and "Shift+Ctrl+A" is
// reordered to Ctrl+Shift+A. A failed registration keeps the label and only leaves
// hotkeyRegistered false.
TEST_F(ControllerTest, HotkeyLabelComesFromTheSavedKeyAndItsRegistration) {
    struct Case {
        const char* saved;
        uint32_t error;
        const char* label;
    } cases[] = {
        {"alt + f5", 0, "Alt+F5"},
        {"Ctrl+", 0, "Ctrl+Shift+F9"}, // invalid: the default is registered instead
        {"Shift+Ctrl+A", 10, "Ctrl+Shift+A"},
    };
    for (const Case& k : cases) {
        newPlatform({});
        saved.hotkey = k.saved;
        AppController& c = make();
        std::optional<Hotkey> grabbed;
        // The callback does the actual registration and returns its error code, 0 for success. It
        // captures local variables by reference, so it must be called before registerHotkey
        // returns, as the assertion right after it requires.
        c.registerHotkey([&](const Hotkey& key) {
            grabbed = key;
            return k.error;
        });
        ASSERT_TRUE(grabbed) << k.saved;
        EXPECT_EQ(hotkeyText(*grabbed), k.label);
        EXPECT_EQ(c.hotkeyLabel, k.label);
        EXPECT_EQ(c.hotkeyRegistered, k.error == 0);
    }
    EXPECT_TRUE(log.has("Atalho Ctrl+Shift+A indisponível (erro 10); outro programa já o usa"));
    // Error 0 means the key was registered, so the success case must not have written the failure
    // line.
    EXPECT_EQ(log.count("Atalho Alt+F5 indisponível (erro 0); outro programa já o usa"), 0u);
}

} // namespace
} // namespace tz
