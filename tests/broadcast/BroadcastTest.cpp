// The broadcast's rules with a manual clock and scripted pieces: start and its
// failures, the room setup result, room events, signaling liveness, sound on demand,
// pause and the track policy's wiring.
#include "broadcast/Broadcast.h"

#include "ScriptedBroadcast.h"
#include "ScriptedVideo.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tz {
namespace {

using test::LogCapture;
using test::ScriptedPeers;
using test::ScriptedPlatform;
using test::ScriptedSignaling;
using test::ScriptedSoundPlatform;

// The everyday configuration of these tests. Its 4000 kbps is the High track's ceiling in later
// expectations: it is the rate expected when neither the upload budget nor a viewer's path asks
// for less, so changing it shifts the numbers in the budget, path and kick tests.
const EncoderConfig kPadrao{Codec::H264, 1280, 720, 60, 4000};
// The larger configuration, for the one test that needs a size and bitrate different from
// kPadrao's: 1080p at 60 moves the AV1 level from 8 to 9 and the High bitrate from 4000 to 7000.
const EncoderConfig kNitido{Codec::H264, 1920, 1080, 60, 7000};
// Compared whole, both as the end message and as the tail of the error line in the log, so it has
// to match the product's text character for character, accents included.
const std::string kLost =
    "Sem conexão com o servidor por quase 1 minuto: sua transmissão parou. Confira a internet e "
    "transmita de novo.";

// The handle need not belong to a real window, because the capture behind the rig is scripted.
CaptureTarget windowTarget() {
    CaptureTarget t;
    t.kind = CaptureKind::Window;
    t.hwnd = 7;
    t.title = "Jogo";
    t.exeName = "jogo.exe";
    return t;
}

// Builds the room a setup would return. The two flags are independent: the owner token shows up
// later in the WebSocket address, the key in the hello message.
RoomInfo room(bool owner, bool locked = false) {
    RoomInfo r;
    r.code = "ABCDEF";
    if (owner) r.ownerToken = "tok";
    r.locked = locked;
    // A locked room carries the key that hello must send; with the lock off the field stays at its
    // default.
    if (locked) r.key = "KEY";
    return r;
}

// Everything a Broadcast is built on, scripted, and the Broadcast itself.
struct Rig {
    // Each scripted piece is created here, its raw pointer kept, and its ownership then moved into
    // the Broadcast. The pointers let a test steer and inspect the pieces, but they are valid only
    // while the Broadcast keeps those pieces: after broadcast.reset() they must not be followed.
    Rig() {
        auto platform = std::make_unique<ScriptedPlatform>(&clock);
        video = platform.get();
        auto p = std::make_unique<ScriptedPeers>();
        peers = p.get();
        auto s = std::make_unique<ScriptedSignaling>();
        signaling = s.get();
        auto sp = std::make_unique<ScriptedSoundPlatform>();
        sound = sp.get();
        BroadcastDeps deps;
        deps.clock = &clock;
        deps.videoPlatform = std::move(platform);
        deps.soundPlatform = std::move(sp);
        deps.peers = std::move(p);
        deps.signaling = std::move(s);
        // Runs on the room setup's own thread, hence the atomic counter and the mutex around the
        // recorded arguments. It returns a copy of setupResult, so a test has to fill that in
        // before start(). The lambda holds `this`, which ties the Broadcast to a Rig that stays
        // where it is.
        deps.roomSetup = [this](const std::string& server, const std::string& code,
                                const std::string& password) {
            ++setups;
            std::lock_guard lock(setupMutex);
            setupArgs = server + "|" + code + "|" + password;
            return setupResult;
        };
        broadcast = std::make_unique<Broadcast>(std::move(deps));
    }

    // Kept out of the constructor so that a case can call start() on a pipeline that was not
    // initialized and check the resulting message.
    bool initialize() {
        std::string error;
        return broadcast->pipeline().initialize(std::nullopt, error);
    }

    // Ticks until the room setup thread's result has been taken.
    void waitForSetup() {
        // The deadline uses real time because the setup runs on a real thread; the manual clock
        // stands still here, so no reconnect or ping timer moves meanwhile. On a timeout the
        // function just returns, and the caller's check of the state reports it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (broadcast->state() == BroadcastState::CreatingRoom &&
               std::chrono::steady_clock::now() < deadline) {
            broadcast->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Moves the manual clock before each tick, so the last tick sees the whole span. Time passes
    // in whole steps: tickFor(9'750) makes 39 ticks of 250 ms, while a span that is no multiple of
    // the step is rounded up, 100 ms becoming 250. Zero makes no tick at all.
    void tickFor(int64_t ms, int64_t step = 250) {
        for (int64_t t = 0; t < ms; t += step) {
            clock.advanceMs(step);
            broadcast->tick();
        }
    }

    ManualClock clock;
    // Borrowed views of the pieces the Broadcast owns; the Rig deletes none of them.
    ScriptedPlatform* video = nullptr;
    ScriptedPeers* peers = nullptr;
    ScriptedSignaling* signaling = nullptr;
    ScriptedSoundPlatform* sound = nullptr;
    // Guards setupArgs, which the setup thread writes and the test thread reads.
    std::mutex setupMutex;
    RoomSetupResult setupResult;
    std::string setupArgs;
    std::atomic<int> setups{0};
    // Declared last so that it is destroyed first: the clock, the mutex and the setup result that
    // the Broadcast and its setup lambda refer to are then still alive.
    std::unique_ptr<Broadcast> broadcast;
};

RoomRequest request(const std::string& code = "", const std::string& password = "",
                    uint32_t soundPid = 0) {
    RoomRequest r;
    r.server = " http://127.0.0.1:9/ ";
    r.name = "Ana";
    r.self = "abcdefghijklmnop";
    r.code = code;
    r.password = password;
    r.soundPid = soundPid;
    return r;
}

// A room of the rig's own created and its signaling connection open, before the
// service's welcome.
void openOwnRoom(Rig& rig) {
    // A fatal assertion in a helper leaves the helper alone and not the test that called it, so
    // callers wrap this function in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(rig.initialize());
    rig.setupResult.room = room(true);
    rig.broadcast->start(windowTarget(), kPadrao, request());
    rig.waitForSetup();
    rig.signaling->open();
    rig.broadcast->tick();
}

// Inheriting from Rig gives each test a fresh set of pieces as plain members. Tests that walk a
// table of cases build a local Rig per case instead, since each case needs a Broadcast with no
// past.
class BroadcastTest : public ::testing::Test, public Rig {
protected:
    // Takes a new transmission up to the point where the signaling connection is being made.
    // CreatingRoom can be asserted right after start() even if the setup thread has already
    // finished, because its result is taken up by a tick and none has run yet.
    void startConnecting(RoomRequest r, RoomInfo info, const EncoderConfig& config = kPadrao) {
        ASSERT_TRUE(initialize());
        // Cleared because a test may start a second transmission with the same rig, and an old
        // error or password flag must not leak into it.
        setupResult = {};
        setupResult.room = info;
        setupResult.iceServers.assign(2, rtc::IceServer("stun:127.0.0.1:3478"));
        broadcast->start(windowTarget(), config, r);
        ASSERT_EQ(broadcast->state(), BroadcastState::CreatingRoom);
        waitForSetup();
        ASSERT_EQ(broadcast->state(), BroadcastState::Connecting);
    }

    // The service's side of a successful connection: welcome, then the echo.
    void confirm(const std::string& id = "s1", bool owner = true) {
        // The order matters: the tick after open() sends hello, the welcome gives the broadcast
        // its id, and the publication echo counts only when it carries that same id. With the
        // defaults the welcome reads {"id":"s1","owner":true,"t":"welcome","v":2}. Reconnection
        // tests pass another id, as a new connection gets a new one.
        signaling->open();
        broadcast->tick();
        signaling->message(std::string(R"({"id":")") + id + R"(","owner":)" +
                           (owner ? "true" : "false") + R"(,"t":"welcome","v":2})");
        signaling->message(R"({"id":")" + id + R"(","name":"Ana","t":"pub"})");
        broadcast->tick();
    }

    // The owner flag goes to both places that have to agree: the token in the room and the "owner"
    // field of the welcome.
    void startLive(bool owner = true, uint32_t soundPid = 0) {
        startConnecting(request("", "", soundPid), room(owner));
        confirm("s1", owner);
        ASSERT_EQ(broadcast->state(), BroadcastState::Live);
    }

    // The encoders of the transmission: each track's session in force (0), then its spare (1).
    test::ScriptedEncoder& encoderOf(TrackId track, size_t session = 0) {
        // Counted from the end because older encoders, such as the probe of initialize(), may
        // stand in front. With five in the list, the High session in force is 5 - 4 + 0 + 0 = 1
        // and the Low spare is 5 - 4 + 2 + 1 = 4. At least four encoders must exist, or the
        // unsigned subtraction wraps around.
        return *video->encoders[video->encoders.size() - 4 + 2 * size_t(track) + session];
    }
    // The last bitrate a track's session in force was given (0: none yet).
    uint32_t lastBitrate(TrackId track) {
        // The result 0 is useful in itself: a test can tell that no rate was posted to the encoder
        // after it was set up.
        auto& e = encoderOf(track);
        std::lock_guard lock(e.bitratesMutex);
        return e.bitrates.empty() ? 0u : e.bitrates.back();
    }
};

// --- start and stop -------------------------------------------------------------

TEST_F(BroadcastTest, StopWhileIdleLogsNothing) {
    // Nothing is initialized here, so these calls meet a Broadcast without a pipeline or a room.
    // Pausing while idle must not stick, or the next transmission would begin paused.
    LogCapture log;
    broadcast->stop();
    broadcast->tick();
    broadcast->setPaused(true);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(broadcast->paused());
    EXPECT_FALSE(broadcast->switchSource(windowTarget()));
}

// A library callback may still be running when the broadcast goes; the peer manager's
// destructor waits for it, and whatever it sends must still find the connection.
TEST(BroadcastTeardown, PeerCallbacksStillRunningFindTheConnectionAlive) {
    Rig rig;
    ASSERT_TRUE(rig.initialize());
    // Copied out of the signaling object so that the destructor hook can ask whether that object
    // is gone without touching it.
    auto connectionGone = rig.signaling->destroyed;
    bool sentToLiveConnection = false;
    // Called while the peer manager is being destroyed. If the connection went first, the hook
    // returns early and sentToLiveConnection stays false, which fails the test; so the peers have
    // to be destroyed before the signaling.
    rig.peers->onDestroy = [&](ScriptedPeers& peers) {
        if (*connectionGone) return;
        sentToLiveConnection =
            peers.signaling && peers.signaling->send(R"({"cand":"candidate:1","mid":"0","t":"cand","to":"v1"})");
    };
    rig.broadcast->start(windowTarget(), kPadrao, RoomRequest{"http://127.0.0.1:8787", "Ana", "", "", "", 0});
    // Destroys the Broadcast with no tick since start(), so the room setup's result has not been
    // taken. From here on only locals are examined, as the rig's raw pointers no longer lead
    // anywhere.
    rig.broadcast.reset();
    EXPECT_TRUE(sentToLiveConnection);
}

// Each row breaks one step of start() and leaves the steps before it working. Whichever step
// fails, the room setup must not have been launched, and no line saying the transmission stopped
// may appear, since none had begun.
TEST(BroadcastStart, FailuresLeaveIdleWithTheirTextAndNothingRunning) {
    struct Case {
        const char* name;
        std::string server;
        bool initialize;
        bool captureStarts;
        bool encoderFails;
        std::string message;
    };
    const Case cases[] = {
        {"no scheme", "127.0.0.1:9", true, true, false,
         "Endereço do servidor inválido (use http:// ou https://)."},
        {"not initialized", "http://127.0.0.1:9", false, true, false, "Pipeline não inicializado."},
        {"capture", "http://127.0.0.1:9", true, false, false, "Não foi possível capturar essa janela."},
        {"encoder", "http://127.0.0.1:9", true, true, true,
         "Não foi possível iniciar o codificador de vídeo: sessão recusada"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.initialize) {
            ASSERT_TRUE(rig.initialize());
        }
        // Decides whether the scripted capture agrees to start; it must be set before start() is
        // called.
        rig.video->capture->startResult = c.captureStarts;
        // The first encoder is initialize()'s probe, already gone; the tracks' are the last
        // four (each track's session in force and its spare).
        auto& encoders = rig.video->encoders;
        // With fewer than four encoders, as when the pipeline was not initialized, the loop starts
        // at 0 instead of letting the unsigned subtraction wrap. With five it covers indexes 1 to
        // 4 and leaves the probe alone.
        for (size_t i = encoders.size() < 4 ? 0 : encoders.size() - 4; i < encoders.size(); ++i)
            encoders[i]->script.failOpen = c.encoderFails;
        RoomRequest r = request();
        r.server = c.server;
        LogCapture log;
        rig.broadcast->start(windowTarget(), kPadrao, r);
        EXPECT_EQ(rig.broadcast->state(), BroadcastState::Idle);
        EXPECT_EQ(rig.broadcast->endMessage(), c.message);
        EXPECT_FALSE(rig.broadcast->pipeline().capturing());
        EXPECT_EQ(rig.setups.load(), 0);
        EXPECT_FALSE(log.hasSubstring("Transmissão parada"));
        // Recognizes the row with the malformed address: that check comes before the capture is
        // touched, so the capture may not even have been tried.
        if (c.server == "127.0.0.1:9") {
            EXPECT_EQ(rig.video->capture->starts, 0);
        }
    }
}

TEST_F(BroadcastTest, StartTellsThePeersTheLevelsAndRunsTheRoomSetup) {
    // Registered before startConnecting() because that call initializes the pipeline, after which
    // the AV1 level is expected in what the peers are told.
    video->av1Devices.insert("GPU NVIDIA");
    startConnecting(request("ABCDEF", "segredo"), room(false), kNitido);
    EXPECT_EQ(peers->h264Level, h264LevelFor(1920, 1080, 60));
    EXPECT_EQ(peers->av1Level, std::optional<uint32_t>(9)); // 4.1
    EXPECT_EQ(broadcast->highBitrate(), 7000u);
    {
        std::lock_guard lock(setupMutex);
        // The setup receives the cleaned address, without blanks or final slash, and the code and
        // password unchanged.
        EXPECT_EQ(setupArgs, "http://127.0.0.1:9|ABCDEF|segredo");
    }
    EXPECT_EQ(broadcast->request().server, "http://127.0.0.1:9");
    EXPECT_EQ(peers->iceServers, 2u);
}

TEST_F(BroadcastTest, AStartWhileLiveStopsTheRunningTransmissionFirst) {
    startLive();
    // Created after startLive() so that it holds just the lines of the second start, among them
    // the stop of the first transmission and its summary.
    LogCapture log;
    setupResult.room = room(true);
    broadcast->start(windowTarget(), kPadrao, request());
    EXPECT_TRUE(log.has("Transmissão parada"));
    EXPECT_TRUE(log.hasSubstring("Resumo:"));
    EXPECT_EQ(broadcast->state(), BroadcastState::CreatingRoom);
    waitForSetup();
    EXPECT_EQ(broadcast->state(), BroadcastState::Connecting);
}

TEST(BroadcastRoomSetup, ResultsGiveConnectingOrTheirEndMessage) {
    // Rows with a room fill logLine and url and must reach Connecting; rows without one fill
    // message and must fall back to Idle. An empty code stands for creating a room, which also
    // selects the "criar" or "entrar" wording of the failure.
    struct Case {
        const char* name;
        std::string code;
        std::string password;
        bool withRoom;
        bool locked;
        bool needsPassword;
        std::string error;
        std::string logLine;    // with a room
        std::string url;        // with a room
        std::string message;    // without one
        std::string reenter;
    };
    const Case cases[] = {
        {"created", "", "", true, false, false, "", "Sala criada: ABCDEF; 2 servidor(es) ICE",
         "ws://127.0.0.1:9/ws?code=ABCDEF&token=tok", "", ""},
        {"joined locked", "ABCDEF", "segredo", true, true, false, "",
         "Entrando na sala ABCDEF (com senha); 2 servidor(es) ICE",
         "ws://127.0.0.1:9/ws?code=ABCDEF", "", ""},
        {"password missing", "ABCDEF", "", false, false, true, "Senha incorreta", "", "",
         "Esta sala tem senha. Digite a senha que mandaram para você.", "ABCDEF"},
        {"password wrong", "ABCDEF", "errada", false, false, true, "Senha incorreta", "", "",
         "Não foi possível entrar na sala: Senha incorreta.", "ABCDEF"},
        {"join failed", "ABCDEF", "", false, false, false, "Sala não encontrada", "", "",
         "Não foi possível entrar na sala: Sala não encontrada. Confira e tente de novo.", ""},
        {"create failed", "", "", false, false, false, "Servidor fora do ar", "", "",
         "Não foi possível criar a sala: Servidor fora do ar. Confira e tente de novo.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.initialize());
        if (c.withRoom) {
            // The rig owns the room exactly when it was created, that is, when no code was given.
            // That is why the address of the first row has a token and that of the joined room has
            // none.
            RoomInfo info = room(c.code.empty(), c.locked);
            rig.setupResult.room = info;
            rig.setupResult.iceServers.assign(2, rtc::IceServer("stun:127.0.0.1:3478"));
        }
        rig.setupResult.needsPassword = c.needsPassword;
        rig.setupResult.error = c.error;
        LogCapture log;
        rig.broadcast->start(windowTarget(), kPadrao, request(c.code, c.password));
        rig.waitForSetup();
        if (c.withRoom) {
            EXPECT_EQ(rig.broadcast->state(), BroadcastState::Connecting);
            EXPECT_TRUE(log.has(c.logLine));
            ASSERT_EQ(rig.signaling->urls.size(), 1u);
            EXPECT_EQ(rig.signaling->urls[0], c.url);
            ASSERT_TRUE(rig.broadcast->room());
            EXPECT_EQ(rig.broadcast->endMessage(), "");
        } else {
            EXPECT_EQ(rig.broadcast->state(), BroadcastState::Idle);
            // When a password is needed, the text depends on whether one was typed: with none the
            // user is asked for it, with a wrong one the service's error is shown. Other errors
            // get the advice to check and try again.
            EXPECT_EQ(rig.broadcast->endMessage(), c.message);
            EXPECT_TRUE(log.has("Transmissão encerrada com erro: " + c.message));
            EXPECT_TRUE(log.has("Transmissão parada"));
            EXPECT_FALSE(rig.broadcast->pipeline().capturing());
            // A failed setup must not open a signaling connection.
            EXPECT_TRUE(rig.signaling->urls.empty());
        }
        // The code comes back for another try in both password rows and is empty in the others,
        // where entering a password would not help.
        EXPECT_EQ(rig.broadcast->codeToReenter(), c.reenter);
    }
}

// --- room events ----------------------------------------------------------------

TEST(BroadcastRoomEvents, EachEndsTheTransmissionWithItsMessage) {
    // Pairs a raw service message with the end message it must cause. For "closed", a missing "by"
    // and "owner" give the same text, and "kicked" without "by" is taken as the owner's act. The
    // version has to be the integer 2: even 2.0, equal in value, is refused.
    struct Case {
        std::string message;
        std::string end;
    };
    const Case cases[] = {
        {R"({"t":"closed"})", "A sala foi encerrada (pelo dono ou pelo prazo de 24 horas)."},
        {R"({"by":"owner","t":"closed"})", "A sala foi encerrada (pelo dono ou pelo prazo de 24 horas)."},
        {R"({"by":"admin","t":"closed"})", "O administrador encerrou a sala."},
        {R"({"t":"kicked"})", "O dono da sala removeu você."},
        {R"({"by":"admin","t":"kicked"})", "O administrador removeu você da sala."},
        {R"({"t":"full"})", "A sala já tem 6 pessoas transmitindo pelo app."},
        {R"({"t":"pubfull"})",
         "A sala já tem 6 telas sendo transmitidas. Espere alguém parar e tente de novo."},
        {R"({"id":"s1","t":"welcome","v":1})",
         "O servidor usa outra versão do protocolo. Atualize o Tavik Zeraro."},
        {R"({"id":"s1","t":"welcome","v":2.0})",
         "O servidor usa outra versão do protocolo. Atualize o Tavik Zeraro."},
        {R"({"t":"locked"})", "A sala pediu a senha de novo. Entre outra vez com a senha."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        // The connection is open but not yet welcomed, so each message arrives at the earliest
        // moment the service could send it.
        ASSERT_NO_FATAL_FAILURE(openOwnRoom(rig));
        LogCapture log;
        rig.signaling->message(c.message);
        rig.broadcast->tick();
        EXPECT_EQ(rig.broadcast->state(), BroadcastState::Idle);
        EXPECT_EQ(rig.broadcast->endMessage(), c.end);
        EXPECT_TRUE(log.has("Transmissão encerrada com erro: " + c.end));
        EXPECT_TRUE(log.has("Transmissão parada"));
        // Also covers the two welcomes with a wrong version: they must be refused before the
        // broadcast offers its publication.
        EXPECT_EQ(rig.signaling->sentCount(R"({"t":"publish"})"), 0u);
        // Of these endings, only the request for the password gives the user a code to enter
        // again.
        EXPECT_EQ(rig.broadcast->codeToReenter(),
                  c.message == R"({"t":"locked"})" ? "ABCDEF" : "");
    }
}

TEST_F(BroadcastTest, OnlyTheLastUntakenEventCountsAndOnlyAfterTheRoomIsReady) {
    ASSERT_TRUE(initialize());
    setupResult.room = room(true);
    broadcast->start(windowTarget(), kPadrao, request());
    // Both messages arrive while the room is still being created. They share one slot, so "kicked"
    // replaces "full". waitForSetup() ends with the tick that leaves CreatingRoom, and that tick
    // does not take the event yet, which is why one more tick is needed below.
    signaling->message(R"({"t":"full"})");
    signaling->message(R"({"by":"admin","t":"kicked"})");
    waitForSetup();
    // The events waited through CreatingRoom; the tick after it takes the last one.
    ASSERT_EQ(broadcast->state(), BroadcastState::Connecting);
    broadcast->tick();
    EXPECT_EQ(broadcast->endMessage(), "O administrador removeu você da sala.");
}

// --- liveness -------------------------------------------------------------------

TEST_F(BroadcastTest, HelloOnOpenAndLiveOnlyOnTheEchoOfOwnPublication) {
    // A locked room, so that hello has a key to carry; the exact text compared below also fixes
    // the order of its fields.
    startConnecting(request(), room(true, true));
    signaling->open();
    broadcast->tick();
    // Each newly opened connection starts without viewers: those known from an earlier connection
    // are dropped.
    EXPECT_TRUE(peers->called("dropAll"));
    ASSERT_FALSE(signaling->sent().empty());
    EXPECT_EQ(signaling->sent().back(),
              R"({"key":"KEY","kind":"exe","name":"Ana","self":"abcdefghijklmnop","t":"hello","v":2})");

    LogCapture log;
    signaling->message(R"({"id":"s1","owner":true,"t":"welcome","v":2})");
    // Checked without a tick in between: the welcome is handled, and "publish" sent, as soon as
    // the message arrives.
    EXPECT_TRUE(log.has("Sala: entrou como s1 (dono)"));
    EXPECT_EQ(signaling->sent().back(), R"({"t":"publish"})");
    EXPECT_TRUE(broadcast->ownsRoom());
    EXPECT_EQ(broadcast->ownId(), "s1");

    // Another person's publication in the same room must not be mistaken for the echo; the id is
    // what tells them apart.
    signaling->message(R"({"id":"other","name":"Bia","t":"pub"})");
    broadcast->tick();
    EXPECT_EQ(broadcast->state(), BroadcastState::Connecting);
    signaling->message(R"({"id":"s1","name":"Ana","t":"pub"})");
    broadcast->tick();
    EXPECT_EQ(broadcast->state(), BroadcastState::Live);
    // A first connection is not a reconnection, although both become Live by the same path.
    EXPECT_FALSE(log.has("Sinalização: reconectado"));
}

TEST_F(BroadcastTest, PingEveryThirtySecondsWhileLive) {
    startLive();
    const std::string ping = R"({"t":"ping"})";
    // startLive() does not move the clock, so these times count from the moment the broadcast
    // became live. 29,750 ms is the last tick before the limit; the ping goes out on the tick at
    // exactly 30 s and the next one at 60 s.
    tickFor(29'750);
    EXPECT_EQ(signaling->sentCount(ping), 0u);
    signaling->message(R"({"t":"pong"})");
    tickFor(250);
    EXPECT_EQ(signaling->sentCount(ping), 1u);
    signaling->message(R"({"t":"pong"})");
    tickFor(30'000);
    EXPECT_EQ(signaling->sentCount(ping), 2u);
    EXPECT_EQ(broadcast->state(), BroadcastState::Live);
}

TEST_F(BroadcastTest, LostConnectionReconnectsAndSaysSo) {
    startLive();
    LogCapture log;
    signaling->lost();
    broadcast->tick();
    EXPECT_EQ(broadcast->state(), BroadcastState::Reconnecting);
    EXPECT_TRUE(log.has("Sinalização: conexão perdida; nova tentativa em 1000 ms"));
    const size_t before = signaling->connects();
    // The wait is 1000 ms from the tick that noticed the loss: three quarters of the way there is
    // still no attempt, and the tick that completes it makes exactly one.
    tickFor(750);
    EXPECT_EQ(signaling->connects(), before);
    tickFor(250);
    EXPECT_EQ(signaling->connects(), before + 1);

    // Clears the record so that the dropAll found afterwards belongs to the new connection and not
    // to the first one.
    peers->clearCalls();
    confirm("s2");
    EXPECT_TRUE(peers->called("dropAll"));
    EXPECT_EQ(broadcast->state(), BroadcastState::Live);
    EXPECT_EQ(log.count("Sinalização: reconectado"), 1u);

    // The back-off starts over after a success.
    signaling->lost();
    broadcast->tick();
    EXPECT_TRUE(log.has("Sinalização: conexão perdida; nova tentativa em 1000 ms"));
    EXPECT_EQ(log.count("Sinalização: conexão perdida; nova tentativa em 1000 ms"), 2u);
}

TEST_F(BroadcastTest, UnreachableServiceBacksOffAndEndsAfterFiftySeconds) {
    startLive();
    // From here on each connection attempt fails at once; it has to be set before the loss so that
    // the first retry already meets it.
    signaling->connectResult = false;
    LogCapture log;
    signaling->lost();
    broadcast->tick();
    // A failed connect shows on the next tick: failures noticed at 0, 1.25, 3.5, 7.75, 16,
    // 24.25, 32.5, 40.75 and 49 s.
    tickFor(49'750);
    EXPECT_EQ(broadcast->state(), BroadcastState::Reconnecting);
    for (int ms : {1000, 2000, 4000, 8000})
        EXPECT_TRUE(log.has("Sinalização: conexão perdida; nova tentativa em " + std::to_string(ms) +
                            " ms"));
    // The wait doubles from 1000 and stays at 8000 ms. Of the nine failures noticed so far, those
    // at 7.75, 16, 24.25, 32.5, 40.75 and 49 s announce 8000 ms, which makes six lines.
    EXPECT_EQ(log.count("Sinalização: conexão perdida; nova tentativa em 8000 ms"), 6u);
    // The limit is exclusive: 49,750 + 250 is exactly 50 s and still reconnecting, and the tick at
    // 50,250 ms gives up.
    tickFor(250);
    EXPECT_EQ(broadcast->state(), BroadcastState::Reconnecting); // exactly 50 s: not yet
    tickFor(250);
    EXPECT_EQ(broadcast->state(), BroadcastState::Idle);
    EXPECT_EQ(broadcast->endMessage(), kLost);
    EXPECT_TRUE(log.has("Transmissão encerrada com erro: " + kLost));
}

TEST_F(BroadcastTest, AttemptNotReadyInTenSecondsIsRetried) {
    startConnecting(request(), room(true));
    LogCapture log;
    // The ten seconds are exclusive as well: the attempt survives the tick at exactly 10 s and is
    // dropped on the one after it.
    tickFor(10'000);
    EXPECT_EQ(broadcast->state(), BroadcastState::Connecting);
    tickFor(250);
    EXPECT_EQ(broadcast->state(), BroadcastState::Reconnecting);
    EXPECT_TRUE(log.has("Sinalização: conexão não ficou pronta a tempo; nova tentativa em 1000 ms"));
    // A welcome without an id is ignored: the retry is no more ready than the first.
    tickFor(1000);
    signaling->open();
    signaling->message(R"({"id":"","t":"welcome","v":2})");
    // The retry opens but gets no usable welcome, so it runs out of time like the first. As no
    // connection became ready in between, the back-off goes on to 2000 ms.
    tickFor(10'250);
    EXPECT_TRUE(log.has("Sinalização: conexão não ficou pronta a tempo; nova tentativa em 2000 ms"));
    EXPECT_EQ(signaling->sentCount(R"({"t":"publish"})"), 0u);
}

TEST_F(BroadcastTest, SeventyFiveSilentSecondsDropTheConnection) {
    startLive();
    LogCapture log;
    // The scripted service does not answer the pings on its own, so nothing is heard after the
    // echo. Exactly 75 s of silence is tolerated; the following tick treats the connection as lost
    // and schedules a retry.
    tickFor(75'000);
    EXPECT_EQ(broadcast->state(), BroadcastState::Live);
    tickFor(250);
    EXPECT_EQ(broadcast->state(), BroadcastState::Reconnecting);
    EXPECT_TRUE(log.has("Sinalização: conexão muda (sem resposta ao ping); nova tentativa em 1000 ms"));
}

TEST_F(BroadcastTest, MessagesReachThePeers) {
    startLive();
    // The last entries are malformed in different ways and must leave no call behind: an unknown
    // quality "medium", an empty id and text that is not JSON.
    signaling->message(R"({"id":"v1","name":"Bia","t":"joined"})");
    signaling->message(R"({"from":"v1","sdp":"v=0","t":"answer"})");
    signaling->message(R"({"cand":"candidate:1 1 udp 1 1.2.3.4 5 typ host","from":"v1","mid":"0","t":"cand"})");
    signaling->message(R"({"a":true,"from":"v1","h":360,"q":"low","t":"q"})");
    signaling->message(R"({"from":"v1","h":5000,"q":"high","t":"q"})");
    signaling->message(R"({"from":"v1","q":"medium","t":"q"})");
    signaling->message(R"({"id":"v1","t":"left"})");
    signaling->message(R"({"id":"","name":"X","t":"joined"})");
    signaling->message("not json");
    // A wish is recorded as track, height and a flag taken from "a". Quality "low" with height 360
    // and "a" true gives "1 360 1"; "high" with 5000 and no "a" gives "0 0 0", since a height that
    // large is passed on as 0.
    const std::vector<std::string> expected{
        "join v1 Bia", "answer v1", "cand v1 candidate:1 1 udp 1 1.2.3.4 5 typ host 0",
        "wish v1 1 360 1", "wish v1 0 0 0", "leave v1"};
    std::vector<std::string> seen;
    // The scripted peers also record calls that do not come from these messages, dropAll for one,
    // so only the message-driven kinds are compared.
    for (const auto& c : peers->calls())
        if (c.rfind("join", 0) == 0 || c.rfind("answer", 0) == 0 || c.rfind("cand", 0) == 0 ||
            c.rfind("wish", 0) == 0 || c.rfind("leave", 0) == 0)
            seen.push_back(c);
    EXPECT_EQ(seen, expected);
}

TEST_F(BroadcastTest, EndRoomOnlyForTheOwner) {
    startLive(false);
    LogCapture log;
    // For someone who merely joined, this has no effect at all: no message, no log line, and the
    // transmission goes on.
    broadcast->endRoom();
    EXPECT_EQ(broadcast->state(), BroadcastState::Live);
    EXPECT_EQ(signaling->sentCount(R"({"t":"end"})"), 0u);
    EXPECT_TRUE(log.lines().empty());

    // A second, separate broadcast that owns its room. The welcome is enough for ownership, so the
    // room can be ended before the publication is echoed. Ending it oneself is no failure, hence
    // the empty end message.
    Rig owner;
    ASSERT_NO_FATAL_FAILURE(openOwnRoom(owner));
    owner.signaling->message(R"({"id":"s1","owner":true,"t":"welcome","v":2})");
    owner.broadcast->endRoom();
    EXPECT_EQ(owner.signaling->sentCount(R"({"t":"end"})"), 1u);
    EXPECT_TRUE(log.has("Sala ABCDEF encerrada pelo dono"));
    EXPECT_EQ(owner.broadcast->state(), BroadcastState::Idle);
    EXPECT_EQ(owner.broadcast->endMessage(), "");
}

// --- pause and sound ------------------------------------------------------------

TEST_F(BroadcastTest, PauseLogsAndResumeAsksForAFreshFrame) {
    startLive();
    LogCapture log;
    broadcast->setPaused(true);
    EXPECT_TRUE(broadcast->paused());
    // Pausing twice is the same as pausing once: the second call must not log again.
    broadcast->setPaused(true);
    EXPECT_EQ(log.count("Transmissão pausada"), 1u);
    // The wake count is compared before and after the resume, because a window that does not
    // change might otherwise give no new frame to viewers who were waiting.
    const int wakes = video->capture->wakes.load();
    broadcast->setPaused(false);
    EXPECT_TRUE(log.has("Transmissão retomada"));
    EXPECT_GT(video->capture->wakes.load(), wakes);
    // Stopping clears the pause, so it does not carry over into the next transmission.
    broadcast->setPaused(true);
    broadcast->stop();
    EXPECT_FALSE(broadcast->paused());
}

TEST_F(BroadcastTest, SoundOpensForListenersAndLingersTenSeconds) {
    startLive(true, 42);
    // The sound is offered as soon as a process is set, but the capture stays closed until a
    // viewer listens.
    EXPECT_TRUE(peers->soundOffered);
    LogCapture log;
    broadcast->tick();
    EXPECT_FALSE(broadcast->soundCapturing());

    peers->listeners = 1;
    broadcast->tick();
    EXPECT_TRUE(broadcast->soundCapturing());
    EXPECT_TRUE(log.has("Som: captura aberta (processo 42)"));

    // The listener leaves and comes back within the ten seconds: same capture.
    peers->listeners = 0;
    // Less than the ten seconds, so the capture must stay open. The single "aberta" line checked
    // after the listener returns proves it was not closed and reopened in between.
    tickFor(9'000);
    EXPECT_TRUE(broadcast->soundCapturing());
    peers->listeners = 1;
    tickFor(250);
    EXPECT_EQ(log.count("Som: captura aberta (processo 42)"), 1u);

    peers->listeners = 0;
    tickFor(250); // idle from here
    // The idle time starts at the tick that first sees no listener, the one just before. Exactly
    // 10 s later the capture is still open, and the next tick closes it, 10.5 s after the listener
    // left.
    tickFor(10'000);
    EXPECT_TRUE(broadcast->soundCapturing());
    EXPECT_FALSE(log.has("Som: captura fechada"));
    tickFor(250);
    EXPECT_FALSE(broadcast->soundCapturing());
    EXPECT_EQ(log.count("Som: captura fechada"), 1u);
}

TEST_F(BroadcastTest, PauseClosesTheSoundAtOnce) {
    startLive(true, 42);
    peers->listeners = 2;
    broadcast->tick();
    ASSERT_TRUE(broadcast->soundCapturing());
    LogCapture log;
    broadcast->setPaused(true);
    EXPECT_FALSE(broadcast->soundCapturing());
    // The whole log is compared, so the order is part of the rule: the pause is announced first,
    // then the closing of the sound, both without waiting for a tick.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Transmissão pausada", "Som: captura fechada"}));
    broadcast->setPaused(false);
    // The listeners are still there, so the resume reopens the capture at once and not on the next
    // tick.
    EXPECT_TRUE(broadcast->soundCapturing());
}

TEST_F(BroadcastTest, ChangingTheSoundProcessClosesTheCaptureAndOffersTheNewOne) {
    startLive(true, 42);
    peers->listeners = 1;
    broadcast->tick();
    LogCapture log;
    // Setting the process already in use must do nothing; otherwise listeners would hear a gap.
    broadcast->setSoundProcess(42);
    EXPECT_TRUE(log.lines().empty());
    // Process 0 withdraws the sound: the capture closes within the call and the offer goes, and
    // the tick below must not reopen it although a listener remains.
    broadcast->setSoundProcess(0);
    EXPECT_TRUE(log.has("Som: do processo 0"));
    EXPECT_FALSE(broadcast->soundCapturing());
    EXPECT_FALSE(peers->soundOffered);
    broadcast->tick();
    EXPECT_FALSE(broadcast->soundCapturing());
    broadcast->setSoundProcess(77);
    // The new offer stands immediately, while the capture of the new process waits for the next
    // tick that finds a listener.
    EXPECT_TRUE(peers->soundOffered);
    broadcast->tick();
    EXPECT_TRUE(log.has("Som: captura aberta (processo 77)"));
}

TEST_F(BroadcastTest, AFailedSoundCaptureRemovesTheSound) {
    // Must be set before the capture is opened, which happens on the first tick with a listener.
    sound->failInit = true;
    startLive(true, 42);
    peers->listeners = 1;
    broadcast->tick();
    // The failure becomes visible some real time after the opening, so the loop sleeps and ticks
    // until the offer is withdrawn. The manual clock does not move, so no timer can be the cause
    // of the change.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (peers->soundOffered && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        broadcast->tick();
    }
    EXPECT_FALSE(peers->soundOffered);
    EXPECT_FALSE(broadcast->soundCapturing());
    LogCapture log;
    // Two more seconds with the listener still present: a capture that failed is not tried again,
    // and the video carries on without it.
    tickFor(2000);
    EXPECT_FALSE(log.hasSubstring("Som: captura aberta"));
    EXPECT_EQ(broadcast->state(), BroadcastState::Live);
}

TEST_F(BroadcastTest, StopReleasesEverything) {
    startLive(true, 42);
    peers->listeners = 1;
    broadcast->tick();
    LogCapture log;
    broadcast->stop();
    EXPECT_EQ(broadcast->state(), BroadcastState::Idle);
    EXPECT_FALSE(broadcast->soundCapturing());
    EXPECT_FALSE(broadcast->pipeline().capturing());
    EXPECT_FALSE(broadcast->room());
    EXPECT_FALSE(broadcast->ownsRoom());
    EXPECT_TRUE(peers->called("reset"));
    EXPECT_EQ(log.count("Transmissão parada"), 1u);
    // Stopping leaves the room open even for its owner; closing it for everybody takes endRoom().
    EXPECT_EQ(signaling->sentCount(R"({"t":"end"})"), 0u);
    log.clear();
    broadcast->stop();
    EXPECT_TRUE(log.lines().empty());
}

// --- track policy wiring -----------------------------------------------------------

PeerStats connected(const std::string& id, std::optional<double> loss, bool viaTurn = false) {
    // Statistics of a viewer connected on the High track, with a fresh loss figure. The loss and
    // the use of TURN are the two inputs the tests vary.
    PeerStats s;
    s.id = id;
    s.state = PeerState::Connected;
    s.viaTurn = viaTurn;
    s.nackLossPercent = loss;
    s.nackLossFresh = true;
    s.sendingTrack = TrackId::High;
    s.routedTrack = TrackId::High;
    return s;
}

// The viewers change on the signaling thread, the WebRTC library's and the GUI thread at
// once, and each change asks anew which tracks to encode. However those calls overtake
// one another, the tracks encoded are the ones the viewers want after the last change.
TEST_F(BroadcastTest, TheTracksEncodedAreThoseWantedAfterTheLastChange) {
    startLive();
    peers->wantedPauseMicros = 300;
    const TrackSet choices[] = {{}, {TrackId::High}, {TrackId::Low}, {TrackId::High, TrackId::Low}};
    constexpr int kThreads = 4;
    for (int round = 0; round < 40; ++round) {
        // Holds every thread at the same starting point, so that the four changes really compete
        // instead of running one after the other.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                // Each thread asks for a different set within a round, and the assignment shifts
                // by one from round to round: thread 0 wants nothing in round 0, High in round 1,
                // Low in round 2.
                peers->want(choices[size_t(t + round) % std::size(choices)]);
            });
        for (auto& thread : threads) thread.join();
        TrackSet last;
        {
            // Read after all threads have ended: whichever change was stored last is the one the
            // pipeline has to agree with, whatever order the threads finished in.
            std::lock_guard lock(peers->mutex);
            last = peers->wanted;
        }
        ASSERT_EQ(broadcast->pipeline().trackWanted(), last) << "round " << round;
    }
}

TEST_F(BroadcastTest, NetworkCapsFromTheSecondlyStatistics) {
    startLive();
    LogCapture log;
    {
        std::lock_guard lock(peers->mutex);
        // One viewer for each reason to be capped: v1 loses 6 % of its packets, while v2 loses
        // none but goes through TURN, which is enough by itself.
        peers->stats = {connected("v1", 6.0), connected("v2", 0.0, true)};
    }
    const int reroutes = peers->reroutes.load();
    tickFor(3000);
    EXPECT_TRUE(log.has("Peer v2: rede pelo TURN: no máximo a trilha Baixa"));
    EXPECT_TRUE(log.has(
        "Peer v1: rede com perda alta: no máximo a trilha Baixa; volta depois de 10 s com pouca perda"));
    {
        std::lock_guard lock(peers->mutex);
        EXPECT_EQ(peers->caps["v1"], NetworkCap::Loss);
        EXPECT_EQ(peers->caps["v2"], NetworkCap::Turn);
        // v2 has left and v1 is down to 0.2 % loss, the state that must last ten seconds before
        // the cap is lifted.
        peers->stats = {connected("v1", 0.2)};
    }
    // Two caps gave two reroutes. The statistics were read several times in these three seconds,
    // yet an unchanged cap neither reroutes nor logs again.
    EXPECT_EQ(peers->reroutes.load(), reroutes + 2);
    EXPECT_EQ(log.count("Peer v1: rede com perda alta: no máximo a trilha Baixa; volta depois de 10 s com pouca perda"), 1u);
    tickFor(10'000);
    EXPECT_TRUE(log.has("Peer v1: rede sem limite"));
    EXPECT_TRUE(log.hasSubstring("Rede: v1 Alta 0 kbps, perda 0.2% (residual -), REMB -, RTT -"));
}

TEST_F(BroadcastTest, HighBitrateFollowsTheBudgetAndTheViewers) {
    startLive();
    broadcast->setUploadBudget(5000);
    LogCapture log;
    peers->viewers = 4;
    peers->highViewers = 1;
    peers->lowViewers = 3;
    broadcast->tick();
    // Three Low viewers at 1500 kbps take 4500 of the 5000 and leave 500, yet the High track is
    // still given 1500 and not the remainder.
    EXPECT_EQ(broadcast->highBitrate(), 1500u);
    EXPECT_TRUE(log.has("Bitrate da trilha Alta: 1500 kbps (1 na Alta, 3 na Baixa, orçamento de "
                        "upload 5000 kbps sem o som)"));
    EXPECT_EQ(broadcast->viewerCount(), 4u);
    EXPECT_EQ(broadcast->lowViewerCount(), 3u);

    broadcast->setUploadBudget(15000);
    peers->lowViewers = 0;
    peers->listeners = 2;
    broadcast->tick();
    // The two listeners take 232 kbps off the budget, 15000 - 232 = 14768 as the line shows. One
    // High viewer could have far more than 4000 of that, but the configured bitrate is the
    // ceiling.
    EXPECT_EQ(broadcast->highBitrate(), 4000u);
    EXPECT_TRUE(log.has("Bitrate da trilha Alta: 4000 kbps (1 na Alta, 0 na Baixa, orçamento de "
                        "upload 14768 kbps sem o som)"));
}

// Each track's encoder rate is its budget share, or what an encoder may send within the
// narrowest path among its viewers when that is less: down at once, up only in steps of
// 5 % or more (or back to the share), with a line when the path starts or stops binding.
TEST_F(BroadcastTest, TrackRatesFollowTheNarrowestPathUnderTheBudget) {
    startLive();
    peers->viewers = 2;
    peers->highViewers = 2;
    auto& high = encoderOf(TrackId::High);
    auto lastRate = [&] { return lastBitrate(TrackId::High); };
    LogCapture log;
    // Sets the starting point: no path is known yet, so each track has its full share, 4000 and
    // 1500.
    broadcast->tick();
    EXPECT_EQ(peers->shares, (std::array<uint32_t, kTrackCount>{4000, 1500}));
    const size_t before = high.bitrates.size();

    // The estimate of the path and the part of it an encoder may use. The steps depend on one
    // another, since whether a rise is large enough is judged against the rate the step before it
    // left: 1845 after 1800 is too little, 1980 after 1800 is enough.
    struct Step {
        uint32_t path, media;
        uint32_t rate; // 0: no new rate
    } steps[] = {
        {4000, 3600, 0},    // an estimate at the share is no limit
        {2000, 1800, 1800}, // what the encoder may send within it
        {2050, 1845, 0},    // +2.5 %: too small a step up
        {2200, 1980, 1980}, // +10 %
        {1000, 950, 950},   // down at once
        {100, 90, 150},     // never below 150
        {0, 0, 4000},       // nobody's path known: the share again
    };
    for (const Step& step : steps) {
        // Narrows the High track alone; the empty width leaves the Low track without a limit.
        peers->paths = {PathWidth{step.path, step.media}, PathWidth{}};
        const size_t n = high.bitrates.size();
        broadcast->tick();
        // Counts the posted rates because the last rate would look the same whether nothing was
        // posted or the same value was posted again.
        if (step.rate == 0) EXPECT_EQ(high.bitrates.size(), n) << step.path;
        else EXPECT_EQ(lastRate(), step.rate) << step.path;
    }
    EXPECT_GT(high.bitrates.size(), before);
    EXPECT_TRUE(log.has("Trilha Alta: 1800 kbps pelo caminho mais estreito (2000 kbps estimados; parte do "
                        "orçamento 4000 kbps)"));
    EXPECT_TRUE(log.has("Trilha Alta: 4000 kbps, a parte do orçamento (os caminhos comportam)"));
    EXPECT_FALSE(log.has("Trilha Alta: 1980 kbps")); // within a fifth of the last line
}

// A viewer's path that falls (transport feedback, on the network thread) lowers its
// track's encoder at once, never raises it; the next tick goes on from there.
TEST_F(BroadcastTest, AFallingPathLowersTheEncoderAtOnce) {
    startLive();
    peers->viewers = 1;
    peers->highViewers = 1;
    auto lastRate = [&] { return lastBitrate(TrackId::High); };
    broadcast->tick();
    // Calls the network thread's callback directly, with no tick before the check, which shows
    // that the change does not wait for one. The 0 expected next means that no rate was posted at
    // all.
    peers->callbacks.pathNarrowed(TrackId::High, 4500); // above the 4000 it has: nothing
    EXPECT_EQ(lastRate(), 0u);
    peers->callbacks.pathNarrowed(TrackId::High, 900);
    EXPECT_EQ(lastRate(), 900u);
    peers->callbacks.pathNarrowed(TrackId::High, 2000); // not up
    peers->callbacks.pathNarrowed(TrackId::High, 100);  // never under 150
    EXPECT_EQ(lastRate(), 150u);
    // The tick finds the path at 1000 (950 for the encoder): up from what the fall set.
    peers->paths = {PathWidth{1000, 950}, PathWidth{}};
    broadcast->tick();
    EXPECT_EQ(lastRate(), 950u);
}

// While a path binds, an encoder that sends less than it is asked is asked for more, as
// far as half more than the path's rate; one that sends more comes back at once.
TEST_F(BroadcastTest, AnEncoderThatSendsLessThanThePathCarriesIsAskedForMore) {
    startLive();
    peers->viewers = 1;
    peers->highViewers = 1;
    peers->paths = {PathWidth{2000, 1800}, PathWidth{}};
    auto& high = encoderOf(TrackId::High);
    auto lastRate = [&] { return lastBitrate(TrackId::High); };
    std::vector<uint8_t> pixels(64 * 48 * 4);
    CapturedImage image{pixels.data(), PixelFormat::Bgra, 64, 48};
    peers->want({TrackId::High});
    // Seconds of 60 frames, each `share` of what the encoder was asked for last, with
    // the broadcast's ticks in between.
    auto run = [&](int seconds, double share) {
        for (int frame = 0; frame < seconds * 60; ++frame) {
            // Makes the scripted encoder send a chosen part of its current target: at 1800 kbps
            // and a share of 0.8 each frame has 1800 * 0.8 * 1000 / 8 / 60 = 3000 bytes. The
            // target is read anew for each frame, so the output follows every correction.
            high.script.frameBytes = size_t(lastRate() * share * 1000 / 8 / 60);
            video->capture->callback(image, 64, 48, clock.ticksNow(), false);
            clock.advanceTicks(clock.ticksPerSecond() / 60);
            // Every 15 frames at 60 per second is a tick each 250 ms, the same pace as tickFor().
            if (frame % 15 == 0) broadcast->tick();
        }
    };
    broadcast->tick();
    ASSERT_EQ(lastRate(), 1800u);
    run(8, 0.8);
    // To send the 1800 the path carries at 80 % of its target, the encoder must be asked for 1800
    // / 0.8 = 2250, which is 1.25 times the rate. The correction approaches this from below and
    // must not pass it.
    EXPECT_GT(lastRate(), 1800u * 1.15);
    EXPECT_LE(lastRate(), 1800u * 1.25);
    run(8, 0.3); // a source far slower than the track: half more at most
    // At 30 % the same sum would ask for 6000, so the cap of half more applies: 1800 * 1.5 = 2700.
    EXPECT_EQ(lastRate(), 2700u);
    run(2, 1.0); // the whole ask: half more than the path's rate
    EXPECT_EQ(lastRate(), 1800u);
}

TEST_F(BroadcastTest, TheOwnersKickDropsTheRowAndReworksTheHighBitrate) {
    startLive();
    broadcast->setUploadBudget(5000);
    {
        std::lock_guard lock(peers->mutex);
        peers->stats = {connected("v1", 0.0), connected("v2", 0.0)};
    }
    peers->viewers = 4;
    peers->highViewers = 1;
    peers->lowViewers = 3;
    tickFor(1000);
    ASSERT_EQ(broadcast->peerStats().size(), 2u);
    EXPECT_EQ(broadcast->highBitrate(), 1500u);

    // The peer manager takes the viewer out; the row goes at once, not a second later.
    peers->lowViewers = 0;
    peers->viewers = 1;
    broadcast->kick("v2");
    EXPECT_TRUE(peers->called("kick v2"));
    ASSERT_EQ(broadcast->peerStats().size(), 1u);
    EXPECT_EQ(broadcast->peerStats()[0].id, "v1");
    EXPECT_EQ(broadcast->highBitrate(), 4000u);

    broadcast->stop();
    // With no transmission running, a kick is not passed on to the peers.
    broadcast->kick("v1");
    EXPECT_FALSE(peers->called("kick v1"));
}

TEST_F(BroadcastTest, LowTierRisesForATallTileAndFallsTenSecondsAfterIt) {
    startLive();
    LogCapture log;
    peers->lowViewers = 1;
    peers->largestLow = 700;
    // The rise takes effect inside this call, with no tick: a tile 700 px tall moves the track
    // from 960x540 to 1280x720 straight away.
    peers->callbacks.viewersChanged();
    EXPECT_TRUE(log.has("Trilha Baixa: 1280x720, 2500 kbps (maior tela que a pediu: 700 px, 1 na trilha)"));
    EXPECT_EQ(broadcast->lowTier(), 1);
    peers->largestLow = 0;
    peers->lowViewers = 0;
    // The fall is slow so that a tile that shrinks and grows again does not make the encoder
    // change size each time.
    tickFor(9'750);
    EXPECT_EQ(broadcast->lowTier(), 1);
    tickFor(500);
    EXPECT_EQ(broadcast->lowTier(), 0);
    EXPECT_TRUE(log.has("Trilha Baixa: 960x540, 1500 kbps (maior tela que a pediu: 0 px, 0 na trilha)"));
}

// A low-track path too thin for 960x540 takes the track to 640x360 after 3 s (a session
// of its own, at what the path carries); while it is thin a new tier posts nothing; once
// the path carries the tier's size (1280x720 by now) for 10 s the track is back at it.
TEST_F(BroadcastTest, TheLowTrackGoesSmallerOnAThinPath) {
    startLive();
    LogCapture log;
    peers->lowViewers = 1;
    // The High path stays unknown and the Low one is thin: 300 kbps estimated, of which the
    // encoder may use 285. That 285 becomes the bitrate of the smaller picture.
    peers->paths = {PathWidth{}, PathWidth{300, 285}};
    tickFor(2'750);
    EXPECT_FALSE(log.hasSubstring("Trilha Baixa: 640x360"));
    tickFor(500);
    EXPECT_TRUE(log.has("Trilha Baixa: 640x360, 285 kbps (caminho mais estreito: 300 kbps)"));
    peers->largestLow = 700; // a tall tile would take the tier up: the size stays
    peers->callbacks.viewersChanged();
    // The tier itself rises and is remembered while the size is held down by the path, which is
    // why the track later returns to 1280x720 and not to the 960x540 it had before.
    EXPECT_EQ(broadcast->lowTier(), 1);
    EXPECT_FALSE(log.hasSubstring("Trilha Baixa: 1280x720"));
    peers->paths = {PathWidth{}, PathWidth{1000, 950}};
    tickFor(9'750);
    EXPECT_FALSE(log.hasSubstring("Trilha Baixa: 1280x720, 950 kbps"));
    tickFor(500);
    // The size is the tier's again, but the rate is still what the path allows, 950 instead of the
    // tier's 2500 kbps.
    EXPECT_TRUE(log.has("Trilha Baixa: 1280x720, 950 kbps (caminho mais estreito: 1000 kbps)"));
}

TEST_F(BroadcastTest, Av1ChoiceFollowsTheViewersOfEachTrack) {
    video->av1Devices.insert("GPU NVIDIA");
    startLive();
    EXPECT_EQ(peers->av1Level, std::optional<uint32_t>(8)); // 1280x720 at 60: 4.0
    LogCapture log;
    {
        std::lock_guard lock(peers->mutex);
        // The High track now has viewers, and all of them accept AV1 and the High profile. The Low
        // entry is left alone and so must not produce a choice.
        peers->codecs[0] = {true, true, true};
    }
    peers->callbacks.viewersChanged();
    EXPECT_TRUE(log.has("Trilha Alta: AV1 (todas as abas dela aceitam)"));
    EXPECT_FALSE(log.hasSubstring("Trilha Baixa:"));
    // The same situation reported again: no switch and no second line.
    peers->callbacks.viewersChanged();
    EXPECT_EQ(log.count("Trilha Alta: AV1 (todas as abas dela aceitam)"), 1u);
    {
        std::lock_guard lock(peers->mutex);
        peers->codecs[0] = {true, false, true};
    }
    peers->callbacks.viewersChanged();
    EXPECT_TRUE(log.has("Trilha Alta: H.264 (alguma aba dela não aceita AV1)"));
    // Nobody on the track: it keeps its codec.
    {
        std::lock_guard lock(peers->mutex);
        // With nobody on the track, "all accept AV1" is true of an empty set. The first flag,
        // unset here, keeps that from causing a switch, so the track stays in H.264.
        peers->codecs[0] = {false, true, true};
    }
    peers->callbacks.viewersChanged();
    EXPECT_EQ(log.count("Trilha Alta: AV1 (todas as abas dela aceitam)"), 1u);
}

TEST_F(BroadcastTest, WithoutAv1TheOfferHasNoneAndNoChoiceIsMade) {
    startLive();
    EXPECT_EQ(peers->av1Level, std::nullopt);
    LogCapture log;
    {
        std::lock_guard lock(peers->mutex);
        // All viewers would take AV1, but the machine has no encoder for it, so the viewers'
        // answers must not lead to a choice.
        peers->codecs[0] = {true, true, true};
    }
    peers->callbacks.viewersChanged();
    EXPECT_FALSE(log.hasSubstring("AV1"));
}

// A track is encoded in a High profile only while every viewer on it accepted 96 or 97;
// one viewer whose answer kept only 98 takes that track, and only that one, to
// Constrained Baseline from the very next frame on, while the other track's stream goes
// on untouched.
TEST_F(BroadcastTest, H264ProfileFollowsTheViewersOfEachTrack) {
    startLive();
    auto& low = encoderOf(TrackId::Low, 0);
    std::vector<uint8_t> pixels(64 * 48 * 4);
    CapturedImage image{pixels.data(), PixelFormat::Bgra, 64, 48};
    int64_t delivered = 0;
    auto deliverFrame = [&] {
        ASSERT_TRUE(video->capture->callback);
        // Keeps the timestamp of the frame, by which lastPictureProfile() recognizes the picture
        // made from it.
        delivered = clock.ticksNow();
        video->capture->callback(image, 64, 48, delivered, false);
    };
    // The profile of the session that encoded the track's picture of the last frame.
    auto lastPictureProfile = [&](TrackId t) -> std::optional<H264Profile> {
        // A profile change may move a track to its other session, so both are searched for the one
        // whose latest picture has this frame's timestamp. An empty result means the track encoded
        // nothing from the frame.
        for (size_t n : {0u, 1u}) {
            const test::ScriptedEncoder& e = encoderOf(t, n);
            if (!e.encodes.empty() && e.encodes.back() == delivered) return e.opens.back().h264Profile;
        }
        return std::nullopt;
    };
    peers->want({TrackId::High, TrackId::Low});
    deliverFrame();
    ASSERT_FALSE(encoderOf(TrackId::High, 0).opens.empty());
    ASSERT_FALSE(low.opens.empty());

    const std::string highToBaseline =
        "Trilha Alta: perfil H.264 Constrained Baseline (alguma aba dela só aceita esse perfil)";
    const std::string highToHigh = "Trilha Alta: perfil H.264 High (todas as abas dela aceitam)";
    // One state of the viewers and what must follow from it. The steps run in sequence on one
    // transmission: the fourth expects Constrained Baseline merely because the second one set it,
    // since an empty track keeps its profile.
    struct Step {
        const char* what;
        TrackCodecView high, low; // {seen, allAcceptAv1, allAcceptHigh}
        std::vector<std::string> lines;             // the profile lines this step logs
        H264Profile highProfile, lowProfile;        // of each track's picture of the next frame
    };
    const Step steps[] = {
        {"everyone accepted High", {true, false, true}, {true, false, true}, {}, H264Profile::High, H264Profile::High},
        {"a 98-only viewer joins the high track", {true, false, false}, {true, false, true}, {highToBaseline},
         H264Profile::ConstrainedBaseline, H264Profile::High},
        {"it is still there", {true, false, false}, {true, false, true}, {}, H264Profile::ConstrainedBaseline,
         H264Profile::High},
        {"it left and nobody is on the track", {false, true, true}, {true, false, true}, {},
         H264Profile::ConstrainedBaseline, H264Profile::High},
        {"a High viewer is on the track again", {true, false, true}, {true, false, true}, {highToHigh},
         H264Profile::High, H264Profile::High},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        LogCapture log;
        {
            std::lock_guard lock(peers->mutex);
            peers->codecs = {step.high, step.low};
        }
        peers->callbacks.viewersChanged();
        // Without moving the clock the frame would carry the same time as the one before, and
        // neither track would owe a picture.
        clock.advanceMs(40); // both tracks due
        deliverFrame();
        std::vector<std::string> lines;
        for (const auto& line : log.lines())
            if (line.find(": perfil H.264 ") != std::string::npos) lines.push_back(line);
        EXPECT_EQ(lines, step.lines);
        EXPECT_EQ(lastPictureProfile(TrackId::High), step.highProfile);
        EXPECT_EQ(lastPictureProfile(TrackId::Low), step.lowProfile);
    }
    // Proves that the Low track was left untouched while the High one changed: a single opening,
    // no closing, and one picture for the first frame plus one for each of the five steps.
    EXPECT_EQ(low.opens.size(), 1u);
    EXPECT_EQ(low.closes, 0);
    EXPECT_EQ(low.encodes.size(), std::size(steps) + 1); // a picture every frame

    // A new transmission starts in High again, whatever the last one ended with.
    {
        std::lock_guard lock(peers->mutex);
        // Both tracks end this transmission in Constrained Baseline, so a profile carried over
        // into the next one would be noticed on either of them.
        peers->codecs = {{{true, false, false}, {true, false, false}}};
    }
    peers->callbacks.viewersChanged();
    broadcast->stop();
    // Initializes the pipeline anew; encoderOf() counts from the end of the list and so leads to
    // the encoders of the new transmission.
    startLive();
    {
        std::lock_guard lock(peers->mutex);
        peers->codecs = {}; // the last transmission's viewers went with it
    }
    peers->want({TrackId::High, TrackId::Low});
    deliverFrame();
    EXPECT_EQ(lastPictureProfile(TrackId::High), H264Profile::High);
    EXPECT_EQ(lastPictureProfile(TrackId::Low), H264Profile::High);
}

TEST_F(BroadcastTest, ATrackWhoseEncoderFailedIsUnavailableForThirtySeconds) {
    startLive();
    // The low track's encoder refuses its session when a viewer first wants it.
    encoderOf(TrackId::Low).script.failOpen = true;
    peers->want({TrackId::High, TrackId::Low});
    std::vector<uint8_t> pixels(64 * 48 * 4);
    CapturedImage image{pixels.data(), PixelFormat::Bgra, 64, 48};
    ASSERT_TRUE(video->capture->callback);
    // The session is opened when the first frame is to be encoded, so the refusal happens here;
    // the tick below takes note of it.
    video->capture->callback(image, 64, 48, clock.ticksNow(), false);

    LogCapture log;
    const int reroutes = peers->reroutes.load();
    tickFor(250);
    EXPECT_TRUE(log.has("Trilha Baixa: indisponível; quem a receberia fica com a outra"));
    EXPECT_FALSE(peers->availability[size_t(TrackId::Low)]);
    EXPECT_TRUE(peers->availability[size_t(TrackId::High)]);
    // Each change of availability, the loss and later the return, sends the viewers to a track
    // they can have exactly once.
    EXPECT_EQ(peers->reroutes.load(), reroutes + 1);
    tickFor(29'500);
    EXPECT_FALSE(log.has("Trilha Baixa: disponível de novo"));
    // Completes 250 + 29,500 + 250 = 30,000 ms since the frame that failed: the thirty seconds run
    // from the failure and not from the tick that reported it, and the track is back at exactly 30
    // s.
    tickFor(250);
    EXPECT_TRUE(log.has("Trilha Baixa: disponível de novo"));
    EXPECT_TRUE(peers->availability[size_t(TrackId::Low)]);
    EXPECT_EQ(peers->reroutes.load(), reroutes + 2);
}

// A GPU device that is lost and does not come back (three rebuilds fail within a
// minute) ends the transmission with the failure's text; the viewers stay until then.
TEST_F(BroadcastTest, ALostDeviceThatCannotBeRebuiltEndsTheTransmission) {
    startLive();
    peers->want({TrackId::High});
    std::vector<uint8_t> pixels(64 * 48 * 4);
    CapturedImage image{pixels.data(), PixelFormat::Bgra, 64, 48};
    // The device is lost and, with the next line, creating another on the same GPU fails too, so
    // each rebuild ends the same way. Both must be in place before the frame that runs into the
    // loss.
    video->loseDevices();
    video->deviceFailures.insert("GPU NVIDIA");
    ASSERT_TRUE(video->capture->callback);
    video->capture->callback(image, 64, 48, clock.ticksNow(), false);

    LogCapture log;
    // Rebuilding is spread over time, and at 19 s the broadcast is still trying. By 21 s the
    // attempts are used up and the transmission ends.
    tickFor(19'000);
    EXPECT_EQ(broadcast->state(), BroadcastState::Live);
    tickFor(2'000);
    EXPECT_EQ(broadcast->state(), BroadcastState::Idle);
    const std::string text = "GPU NVIDIA: não foi possível criar o device D3D11";
    EXPECT_EQ(broadcast->endMessage(), text);
    EXPECT_TRUE(log.has("Transmissão encerrada com erro: " + text));
}

} // namespace
} // namespace tz
