#include "broadcast/Broadcast.h"

#include "broadcast/StatusLines.h"
#include "net/Json.h"
#include "net/RoomLinks.h"
#include "settings/Log.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tz {

namespace {

constexpr const char* kProductName = "Tavik Zeraro";

constexpr int64_t kPingMs = 30'000;
constexpr int64_t kNotReadyMs = 10'000;
constexpr int64_t kSilentMs = 75'000;
constexpr int64_t kGiveUpMs = 50'000;
constexpr uint32_t kFirstBackoffMs = 1000;
constexpr uint32_t kMaxBackoffMs = 8000;
constexpr int64_t kSoundLingerMs = 10'000;
constexpr int64_t kStatsPeriodMs = 1000;

const char* kLostConnection =
    "Sem conexão com o servidor por quase 1 minuto: sua transmissão parou. Confira a internet e "
    "transmita de novo.";

// A JSON integer (signed or unsigned, never a floating number) as int64, else nothing.
std::optional<int64_t> jsonInteger(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

RoomSetupFunction defaultRoomSetup() {
    return [](const std::string& server, const std::string& code, const std::string& password) {
        return runRoomSetup(server, code, password);
    };
}

} // namespace

std::string roomEventMessage(int32_t event) {
    switch (event) {
    case RoomClosed: return "A sala foi encerrada (pelo dono ou pelo prazo de 24 horas).";
    case RoomClosedByAdmin: return "O administrador encerrou a sala.";
    case Kicked: return "O dono da sala removeu você.";
    case KickedByAdmin: return "O administrador removeu você da sala.";
    case RoomFull: return "A sala já tem 6 pessoas transmitindo pelo app.";
    case PublishersFull:
        return "A sala já tem 6 telas sendo transmitidas. Espere alguém parar e tente de novo.";
    case ProtocolMismatch:
        return std::string("O servidor usa outra versão do protocolo. Atualize o ") + kProductName +
               ".";
    case PasswordAgain: return "A sala pediu a senha de novo. Entre outra vez com a senha.";
    default: return {};
    }
}

Broadcast::Broadcast() : Broadcast(BroadcastDeps{}) {}

Broadcast::Broadcast(BroadcastDeps deps)
    : clock_(deps.clock ? *deps.clock : systemClock()),
      pipeline_(deps.videoPlatform ? std::move(deps.videoPlatform) : createVideoPlatform(), clock_),
      peers_(deps.peers ? std::move(deps.peers) : makePeerManagerPeers(clock_)),
      signaling_(deps.signaling ? std::move(deps.signaling) : makeWebSocketSignaling()),
      sound_(deps.soundPlatform ? std::move(deps.soundPlatform) : createSoundPlatform(), clock_),
      roomSetup_(deps.roomSetup ? std::move(deps.roomSetup) : defaultRoomSetup()) {
    IBroadcastPeers::Callbacks callbacks;
    callbacks.keyFrameWanted = [this](TrackId track) { pipeline_.requestKeyframe(track); };
    callbacks.viewersChanged = [this] {
        decideLowTier();
        chooseAv1();
    };
    callbacks.wantedTracks = [this](uint32_t mask) { pipeline_.setTrackWanted(mask); };
    callbacks.send = [this](const std::string& text) { return sendSignaling(text); };
    peers_->setCallbacks(std::move(callbacks));

    signaling_->onOpen = [this] { opened_ = true; };
    signaling_->onClosed = [this] { closed_ = true; };
    signaling_->onMessage = [this](const std::string& text) { onSignalingMessage(text); };
}

Broadcast::~Broadcast() { stop(); }

std::string Broadcast::ownId() const {
    std::lock_guard lock(idMutex_);
    return ownId_;
}

bool Broadcast::sendSignaling(const std::string& text) { return signaling_->send(text); }

// ---------------------------------------------------------------------------------
// Start, stop and the commands of the window.

void Broadcast::start(const CaptureTarget& target, const EncoderConfig& encoderConfig,
                      const RoomRequest& request) {
    stop();
    endMessage_.clear();
    codeToReenter_.clear();

    const auto server = normalizeServerUrl(request.server);
    if (!server) {
        endMessage_ = "Endereço do servidor inválido (use http:// ou https://).";
        return;
    }
    request_ = request;
    request_.server = *server;

    highConfig_ = encoderConfig;
    highHeight_ = encoderConfig.height;
    highFps_ = encoderConfig.fps;
    peers_->setH264Level(h264LevelFor(encoderConfig.width, encoderConfig.height, encoderConfig.fps));
    if (pipeline_.supportsAv1())
        peers_->setAv1Level(av1LevelFor(encoderConfig.width, encoderConfig.height, encoderConfig.fps));
    else
        peers_->setAv1Level(std::nullopt);

    {
        std::lock_guard lock(av1Mutex_);
        av1_ = {};
    }
    lowTier_.reset();

    pipeline_.stopCapture();
    std::string error;
    FrameSink sink = [this](const EncodedFrames& frames) { peers_->sendVideo(frames); };
    if (!pipeline_.startCapture(target, highConfig_, std::move(sink), error)) {
        endMessage_ = error;
        return;
    }

    soundPid_ = request.soundPid;
    peers_->setSoundOffered(soundPid_ != 0);
    if (soundPid_ != 0) logFormat("Som: do processo {}", soundPid_);

    highBitrate_ = encoderConfig.bitrateKbps;

    roomEvent_ = RoomEventNone;
    owner_ = false;
    {
        std::lock_guard lock(idMutex_);
        ownId_.clear();
    }
    state_ = BroadcastState::CreatingRoom;

    {
        std::lock_guard lock(setupMutex_);
        setupResult_ = {};
    }
    setupThread_ = std::thread([this, server = request_.server, code = request_.code,
                                password = request_.password] {
        RoomSetupResult result;
        try {
            result = roomSetup_(server, code, password);
        } catch (const std::exception& e) {
            logFormat("Sala: exceção na preparação: {}", e.what());
            result = {};
            result.error = "erro inesperado";
        }
        result.ready = true;
        std::lock_guard lock(setupMutex_);
        setupResult_ = std::move(result);
    });
}

void Broadcast::stop() {
    const bool wasActive = state_ != BroadcastState::Idle;

    if (setupThread_.joinable()) setupThread_.join();
    signaling_->close();

    sound_.stop();
    soundPid_ = 0;
    soundFailureHandled_ = false;
    soundIdleSince_ = 0;
    lastSoundStats_ = 0;
    peers_->setSoundOffered(false);

    pipeline_.stopCapture();
    peers_->reset();

    if (wasActive) logLine("Transmissão parada");

    state_ = BroadcastState::Idle;
    paused_ = false;
    owner_ = false;
    room_.reset();
    peerStats_.clear();
    networkRecords_.clear();
    viewers_ = highViewers_ = lowViewers_ = 0;
    nextStats_ = 0;
    reconnectStart_ = 0;
    retryAt_ = 0;
}

void Broadcast::endRoom() {
    if (!owner_ || state_ == BroadcastState::Idle) return;
    logFormat("Sala {} encerrada pelo dono", room_ ? room_->code : std::string());
    sendSignaling(compactJson({{"t", "end"}}));
    stop();
}

void Broadcast::fail(const std::string& text) {
    logFormat("Transmissão encerrada com erro: {}", text);
    stop();
    endMessage_ = text;
}

void Broadcast::setPaused(bool paused) {
    if (state_ == BroadcastState::Idle || paused == paused_) return;
    paused_ = paused;
    pipeline_.setPaused(paused);
    logFormat("Transmissão {}", paused ? "pausada" : "retomada");
    updateSound(clock_.ticksNow());
}

bool Broadcast::switchSource(const CaptureTarget& target) {
    if (state_ == BroadcastState::Idle) return false;
    std::string error;
    if (!pipeline_.switchCapture(target, error)) {
        logFormat("Troca de fonte falhou: {}", error);
        return false;
    }
    return true;
}

bool Broadcast::sourceClosed() const {
    if (!pipeline_.capturing()) return false;
    if (!pipeline_.captureStarted()) return true;
    const auto& capture = pipeline_.capture();
    return capture && capture->isClosed();
}

void Broadcast::setSoundProcess(uint32_t pid) {
    if (state_ == BroadcastState::Idle || pid == soundPid_) return;
    logFormat("Som: do processo {}", pid);
    closeSound();
    soundPid_ = pid;
    soundFailureHandled_ = false;
    soundIdleSince_ = 0;
    peers_->setSoundOffered(pid != 0);
}

void Broadcast::setTestLoss(const std::string& tabName, double percent, int32_t seconds) {
    peers_->setTestLoss(tabName, percent, seconds);
}

// ---------------------------------------------------------------------------------
// The periodic work.

void Broadcast::tick() {
    if (state_ == BroadcastState::Idle) return;
    if (state_ == BroadcastState::CreatingRoom) {
        takeRoomSetupResult();
        return;
    }

    const int32_t event = roomEvent_.exchange(RoomEventNone);
    if (event != RoomEventNone) {
        const std::string code = room_ ? room_->code : std::string();
        fail(roomEventMessage(event));
        if (event == PasswordAgain) codeToReenter_ = code;
        return;
    }

    const int64_t now = clock_.ticksNow();
    signalingUpkeep(now);
    if (state_ == BroadcastState::Idle) return;

    peers_->removeFailed();
    trackAvailability(now);
    updateSound(now);
    if (now >= nextStats_) {
        statisticsPass(now);
        nextStats_ = now + ms(kStatsPeriodMs);
    }
    updateHighBitrate();
}

void Broadcast::takeRoomSetupResult() {
    RoomSetupResult result;
    {
        std::lock_guard lock(setupMutex_);
        if (!setupResult_.ready) return;
        result = std::move(setupResult_);
        setupResult_ = {};
    }
    // The thread has posted its result and is ending.
    if (setupThread_.joinable()) setupThread_.join();

    const bool joining = !request_.code.empty();
    if (result.room) {
        room_ = result.room;
        logFormat("{} {}{}; {} servidor(es) ICE", joining ? "Entrando na sala" : "Sala criada:",
                  room_->code, room_->locked ? " (com senha)" : "", result.iceServers.size());
        peers_->setIceServers(std::move(result.iceServers));
        state_ = BroadcastState::Connecting;
        backoffMs_ = kFirstBackoffMs;
        openSignaling();
        return;
    }
    if (result.needsPassword) {
        const std::string code = request_.code;
        fail(request_.password.empty()
                 ? std::string("Esta sala tem senha. Digite a senha que mandaram para você.")
                 : "Não foi possível entrar na sala: " + result.error + ".");
        codeToReenter_ = code;
        return;
    }
    fail((joining ? "Não foi possível entrar na sala: " : "Não foi possível criar a sala: ") +
         result.error + ". Confira e tente de novo.");
}

void Broadcast::openSignaling() {
    opened_ = false;
    closed_ = false;
    published_ = false;
    {
        // An id from an earlier connection must not confirm this one.
        std::lock_guard lock(idMutex_);
        ownId_.clear();
    }
    attemptStart_ = clock_.ticksNow();
    std::optional<std::string> url;
    if (room_) url = signalingUrl(request_.server, room_->code, room_->ownerToken);
    if (url && signaling_->connect(*url)) return;
    signaling_->close();
    closed_ = true;
}

void Broadcast::signalingUpkeep(int64_t now) {
    if (opened_.exchange(false)) {
        // The service announces the viewers again on every new connection.
        peers_->dropAll();
        nlohmann::json hello{{"t", "hello"}, {"v", 2}, {"kind", "exe"}, {"name", request_.name}};
        if (!request_.self.empty()) hello["self"] = request_.self;
        if (room_ && !room_->key.empty()) hello["key"] = room_->key;
        sendSignaling(compactJson(hello));
        lastMessage_ = now;
        nextPing_ = now + ms(kPingMs);
    }
    if (published_.exchange(false)) {
        if (state_ == BroadcastState::Reconnecting) logLine("Sinalização: reconectado");
        state_ = BroadcastState::Live;
        reconnectStart_ = 0;
        backoffMs_ = kFirstBackoffMs;
    }
    if (state_ == BroadcastState::Live && now >= nextPing_) {
        sendSignaling(compactJson({{"t", "ping"}}));
        nextPing_ = now + ms(kPingMs);
    }

    const bool notReady = (state_ == BroadcastState::Connecting ||
                           (state_ == BroadcastState::Reconnecting && retryAt_ == 0)) &&
                          now - attemptStart_ > ms(kNotReadyMs);
    const bool silent = state_ == BroadcastState::Live && now - lastMessage_.load() > ms(kSilentMs);
    const bool closed = closed_.exchange(false);
    if (notReady || closed || silent) {
        logFormat("Sinalização: conexão {}; nova tentativa em {} ms",
                  notReady ? "não ficou pronta a tempo"
                           : (silent ? "muda (sem resposta ao ping)" : "perdida"),
                  backoffMs_);
        signaling_->close();
        state_ = BroadcastState::Reconnecting;
        if (reconnectStart_ == 0) reconnectStart_ = now;
        retryAt_ = now + ms(backoffMs_);
        backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
    }

    if (state_ == BroadcastState::Reconnecting) {
        if (reconnectStart_ != 0 && now - reconnectStart_ > ms(kGiveUpMs)) {
            fail(kLostConnection);
            return;
        }
        if (retryAt_ != 0 && now >= retryAt_) {
            retryAt_ = 0;
            openSignaling();
        }
    }
}

// Signaling thread: only atomics, the id under its lock, and the PeerManager.
void Broadcast::onSignalingMessage(const std::string& text) {
    lastMessage_ = clock_.ticksNow();
    const nlohmann::json m = parseJsonObject(text);
    const std::string t = jsonString(m, "t");

    if (t == "welcome") {
        const std::string id = jsonString(m, "id");
        if (id.empty()) return;
        if (jsonInteger(m, "v") != std::optional<int64_t>(2)) {
            roomEvent_ = ProtocolMismatch;
            return;
        }
        const bool owner = jsonTrue(m, "owner");
        {
            std::lock_guard lock(idMutex_);
            ownId_ = id;
        }
        owner_ = owner;
        logFormat("Sala: entrou como {}{}", id, owner ? " (dono)" : "");
        sendSignaling(compactJson({{"t", "publish"}}));
    } else if (t == "joined") {
        const std::string id = jsonString(m, "id");
        if (!id.empty()) peers_->join(id, jsonString(m, "name"));
    } else if (t == "pub") {
        const std::string id = jsonString(m, "id");
        if (id.empty()) return;
        bool own = false;
        {
            std::lock_guard lock(idMutex_);
            own = !ownId_.empty() && id == ownId_;
        }
        if (own) published_ = true;
    } else if (t == "left") {
        const std::string id = jsonString(m, "id");
        if (!id.empty()) peers_->leave(id);
    } else if (t == "answer") {
        const std::string from = jsonString(m, "from");
        const std::string sdp = jsonString(m, "sdp");
        if (!from.empty() && !sdp.empty()) peers_->applyAnswer(from, sdp);
    } else if (t == "cand") {
        const std::string from = jsonString(m, "from");
        const std::string cand = jsonString(m, "cand");
        if (!from.empty() && !cand.empty()) peers_->addRemoteCandidate(from, cand, jsonString(m, "mid"));
    } else if (t == "q") {
        const std::string from = jsonString(m, "from");
        const std::string q = jsonString(m, "q");
        int32_t quality = -1;
        if (q == "high") quality = 0;
        else if (q == "low") quality = 1;
        else if (q == "off") quality = 2;
        if (from.empty() || quality < 0) return;
        const auto h = jsonInteger(m, "h");
        const int32_t height = (h && *h >= 1 && *h <= 4320) ? int32_t(*h) : 0;
        peers_->setWish(from, quality, height, jsonTrue(m, "a"));
    } else if (t == "closed") {
        roomEvent_ = jsonString(m, "by") == "admin" ? RoomClosedByAdmin : RoomClosed;
    } else if (t == "kicked") {
        roomEvent_ = jsonString(m, "by") == "admin" ? KickedByAdmin : Kicked;
    } else if (t == "full") {
        roomEvent_ = RoomFull;
    } else if (t == "pubfull") {
        roomEvent_ = PublishersFull;
    } else if (t == "locked") {
        roomEvent_ = PasswordAgain;
    }
    // "unpub", "pong" and anything else: only the time of the last message.
}

// ---------------------------------------------------------------------------------
// Sound on demand.

void Broadcast::closeSound() { sound_.stop(); }

void Broadcast::updateSound(int64_t now) {
    if (sound_.failed() && !soundFailureHandled_) {
        soundFailureHandled_ = true;
        closeSound();
        peers_->setSoundOffered(false);
    }
    const bool unwanted = soundPid_ == 0 || soundFailureHandled_ || paused_ || sourceClosed();
    if (!unwanted && peers_->listenerCount() > 0) {
        soundIdleSince_ = 0;
        if (!sound_.running()) {
            logFormat("Som: captura aberta (processo {})", soundPid_);
            sound_.start(soundPid_, [this](const uint8_t* data, size_t size, uint32_t timestamp) {
                peers_->sendAudio(data, size, timestamp);
            });
        }
        return;
    }
    if (!sound_.running()) {
        soundIdleSince_ = 0;
        return;
    }
    if (soundIdleSince_ == 0) soundIdleSince_ = now;
    // Nobody listening is the only reason: keep the capture a while for a quick return.
    if (!unwanted && now - soundIdleSince_ <= ms(kSoundLingerMs)) return;
    closeSound();
    soundIdleSince_ = 0;
    logLine("Som: captura fechada");
}

// ---------------------------------------------------------------------------------
// Once a second: statistics, network caps, the network and sound lines.

void Broadcast::statisticsPass(int64_t now) {
    peerStats_ = peers_->collectStats();
    networkCaps();

    std::vector<NetworkPartFigures> parts;
    for (const PeerStats& s : peerStats_) {
        if (s.state != 1) continue;
        NetworkPartFigures p;
        p.id = s.id;
        p.sendingTrack = s.sendingTrack.value_or(-1);
        p.routedTrack = s.routedTrack.value_or(-1);
        p.videoKbps = s.videoKbps;
        p.nackLossPercent = s.nackLossPercent;
        p.nackLossFresh = s.nackLossFresh;
        p.reportLossPercent = s.reportLossPercent;
        p.rembKbps = s.rembKbps;
        p.rttMs = s.rttMs;
        parts.push_back(std::move(p));
    }
    if (auto line = networkLine(parts)) logLine(*line);

    if (sound_.running() && !sound_.failed()) {
        const double dt =
            lastSoundStats_ ? double(now - lastSoundStats_) / double(clock_.ticksPerSecond()) : 0.0;
        lastSoundStats_ = now;
        const SoundStats taken = sound_.takeStats();
        if (dt > 0) {
            SoundLineFigures f;
            f.listeners = peers_->listenerCount();
            f.frames = taken.frames;
            f.silentFrames = taken.silentFrames;
            f.encodedBytes = taken.bytes;
            f.discontinuities = taken.discontinuities;
            f.jumps = taken.jumps;
            f.encodeMicrosTotal = taken.encodeMicros;
            f.encodeMicrosMax = taken.maxEncodeMicros;
            f.peak = taken.peak;
            logLine(soundLine(f, dt));
        }
    }
}

void Broadcast::networkCaps() {
    for (auto it = networkRecords_.begin(); it != networkRecords_.end();) {
        const bool present = std::any_of(peerStats_.begin(), peerStats_.end(),
                                         [&](const PeerStats& s) { return s.id == it->first; });
        it = present ? std::next(it) : networkRecords_.erase(it);
    }
    for (PeerStats& s : peerStats_) {
        if (s.state != 1) continue;
        NetworkRecord& record = networkRecords_[s.id];
        const uint32_t cap = updateNetworkRecord(record, s.nackLossPercent, s.viaTurn);
        const uint32_t previous = record.cap;
        record.cap = cap;
        s.networkCap = int32_t(cap);
        if (cap != previous)
            logFormat("Peer {}: rede {}", s.id, networkCapText(cap, record.returnDelay));
        if (peers_->setNetworkCap(s.id, int32_t(cap))) peers_->reroute();
    }
}

// ---------------------------------------------------------------------------------
// Track policy.

void Broadcast::trackAvailability(int64_t now) {
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const bool available = now >= pipeline_.trackRetryAfter(track);
        if (!peers_->setTrackAvailable(track, available)) continue;
        logFormat("Trilha {}: {}", trackName(track),
                  available ? "disponível de novo" : "indisponível; quem a receberia fica com a outra");
        peers_->reroute();
    }
}

// Any thread (the viewers-changed callback runs on the WebRTC library's threads).
void Broadcast::decideLowTier() {
    const uint64_t n = peers_->trackCounts()[size_t(TrackId::Low)];
    const int32_t largest = std::max<int32_t>(0, peers_->largestLowScreenHeight());
    const uint32_t budget = budgetWithoutSound(uploadBudget_.load(), peers_->listenerCount());
    EncoderConfig high;
    high.height = highHeight_.load();
    high.fps = highFps_.load();
    const int64_t nowMs = clock_.ticksToMs(clock_.ticksNow());
    lowTier_.decide(nowMs, uint32_t(largest), high, budget, n, [&](int tier) {
        const EncoderConfig& t = kLowTiers[size_t(tier)];
        logFormat("Trilha Baixa: {}x{}, {} kbps (maior tela que a pediu: {} px, {} na trilha)",
                  t.width, t.height, t.bitrateKbps, largest, n);
        pipeline_.setTrackFormat(TrackId::Low, t);
    });
}

// Any thread, after the tier decision.
void Broadcast::chooseAv1() {
    if (!pipeline_.supportsAv1()) return;
    const auto view = peers_->av1View();
    std::lock_guard lock(av1Mutex_);
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const auto& v = view[size_t(track)];
        bool& flag = av1_[size_t(track)];
        if (!v.seen || v.allAcceptAv1 == flag) continue;
        flag = v.allAcceptAv1;
        logFormat("Trilha {}: {}", trackName(track),
                  flag ? "AV1 (todas as abas dela aceitam)" : "H.264 (alguma aba dela não aceita AV1)");
        // An atomic store in the pipeline; kept under the lock so decisions land in order.
        pipeline_.setTrackCodec(track, flag ? Codec::AV1 : Codec::H264);
    }
}

void Broadcast::updateHighBitrate() {
    viewers_ = peers_->viewerCount();
    const auto counts = peers_->trackCounts();
    highViewers_ = counts[size_t(TrackId::High)];
    lowViewers_ = counts[size_t(TrackId::Low)];

    decideLowTier();
    const uint32_t budget = budgetWithoutSound(uploadBudget_.load(), peers_->listenerCount());
    const uint32_t lowKbps = kLowTiers[size_t(lowTier_.applied())].bitrateKbps;
    const uint32_t rate =
        highTrackBitrate(highConfig_.bitrateKbps, highViewers_, lowViewers_, lowKbps, budget);
    if (rate == highBitrate_) return;
    logFormat("Bitrate da trilha Alta: {} kbps ({} na Alta, {} na Baixa, orçamento de upload {} "
              "kbps sem o som)",
              rate, highViewers_, lowViewers_, budget);
    highBitrate_ = rate;
    pipeline_.setTrackBitrate(TrackId::High, rate);
}

// ---------------------------------------------------------------------------------

std::string Broadcast::pipelineLine(const PipelineStats& stats) const {
    PipelineLineFigures f;
    f.sourceFps = stats.sourceFps;
    f.repeatFps = stats.repeatedFps;
    f.scaleMs = stats.avgScaleMs;
    f.arrivalToBitstreamMs = stats.avgArrivalToBitstreamMs;
    f.sendMs = stats.avgSendMs;
    for (size_t i = 0; i < kTrackCount; ++i) {
        const TrackStats& s = stats.tracks[i];
        TrackLineFigures& t = f.tracks[i];
        t.open = s.sessionOpen != 0;
        t.width = s.width;
        t.height = s.height;
        t.codec = s.codec;
        t.fps = s.encodedFps;
        t.encodeAvgMs = s.avgEncodeMs;
        t.encodeMaxMs = s.maxEncodeMs;
        t.kbps = s.kbps;
        t.qpAvg = s.avgQp;
        t.idr = s.idrFrames;
    }
    f.peers = peerStats_.size();
    return tz::pipelineLine(f);
}

} // namespace tz
