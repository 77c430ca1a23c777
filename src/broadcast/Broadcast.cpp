#include "broadcast/Broadcast.h"

#include "base/Log.h"
#include "base/Product.h"
#include "broadcast/StatusLines.h"
#include "gpu/VideoPlatform.h"
#include "net/RoomLinks.h"
#include "peers/PeerManager.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tz {

namespace {

constexpr int64_t kSoundLingerMs = 10'000;
constexpr int64_t kStatsPeriodMs = 1000;

RoomSetupFunction defaultRoomSetup() {
    return [](const std::string& server, const std::string& code, const std::string& password) {
        return runRoomSetup(server, code, password);
    };
}

} // namespace

std::string roomEventMessage(RoomEndReason event) {
    switch (event) {
    case RoomEndReason::ClosedByOwner: return "A sala foi encerrada (pelo dono ou pelo prazo de 24 horas).";
    case RoomEndReason::ClosedByAdmin: return "O administrador encerrou a sala.";
    case RoomEndReason::KickedByOwner: return "O dono da sala removeu você.";
    case RoomEndReason::KickedByAdmin: return "O administrador removeu você da sala.";
    case RoomEndReason::RoomFull: return "A sala já tem 6 pessoas transmitindo pelo app.";
    case RoomEndReason::PublishersFull:
        return "A sala já tem 6 telas sendo transmitidas. Espere alguém parar e tente de novo.";
    case RoomEndReason::ProtocolMismatch:
        return std::string("O servidor usa outra versão do protocolo. Atualize o ") + kProductName +
               ".";
    case RoomEndReason::Locked: return "A sala pediu a senha de novo. Entre outra vez com a senha.";
    case RoomEndReason::None: break;
    }
    return {};
}

Broadcast::Broadcast() : Broadcast(BroadcastDeps{}) {}

Broadcast::Broadcast(BroadcastDeps deps)
    : clock_(deps.clock ? *deps.clock : systemClock()),
      pipeline_(deps.videoPlatform ? std::move(deps.videoPlatform) : createVideoPlatform(), clock_),
      peers_(deps.peers ? std::move(deps.peers) : std::make_unique<PeerManager>(routeViewer, PeerCallbacks{}, clock_)),
      signaling_(deps.signaling ? std::move(deps.signaling) : std::make_unique<WebSocket>()),
      sound_(deps.soundPlatform ? std::move(deps.soundPlatform) : createSoundPlatform(), clock_),
      roomSetup_(deps.roomSetup ? std::move(deps.roomSetup) : defaultRoomSetup()),
      session_(*signaling_, peers_->signalingSide(), clock_) {
    PeerCallbacks callbacks;
    callbacks.keyFrameWanted = [this](TrackId track) { pipeline_.requestKeyframe(track); };
    callbacks.firstKeyFrameWanted = [this](TrackId track) { pipeline_.requestKeyframeNow(track); };
    callbacks.viewersChanged = [this] { onViewersChanged(); };
    callbacks.pathNarrowed = [this](TrackId track, uint32_t mediaKbps) { onPathNarrowed(track, mediaKbps); };
    peers_->setCallbacks(std::move(callbacks));
    // The viewers' messages come in through the session; the peers' own leave through it.
    peers_->setSignaling(session_);
}

Broadcast::~Broadcast() {
    stop();
    // The peer manager goes before the session, the connection and everything its
    // callbacks reach: its destructor waits for library callbacks still running, which
    // send offers and candidates through the session.
    peers_.reset();
}

std::string Broadcast::ownId() const { return session_.ownId(); }

bool Broadcast::ownsRoom() const { return state_ != BroadcastState::Idle && session_.isOwner(); }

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
        std::lock_guard lock(decisionMutex_);
        av1_ = {};
        profiles_ = {};
        lowTier_.reset();
    }
    thinLow_.reset();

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
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const uint32_t kbps = track == TrackId::High ? highBitrate_ : kLowTiers[0].bitrateKbps;
        TrackPath& path = paths_[size_t(track)];
        path = TrackPath{};
        path.targetKbps = path.askedKbps = path.loggedKbps = kbps;
        encoderKbps_[size_t(track)] = kbps;
    }
    pipelineSecond_ = 0;
    pathTier_ = 0;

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
    // Closes the connection; the session forgets the room.
    session_.stop();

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
    room_.reset();
    peerStats_.clear();
    networkRecords_.clear();
    viewers_ = highViewers_ = lowViewers_ = 0;
    nextStats_ = 0;
}

void Broadcast::endRoom() {
    if (!ownsRoom()) return;
    logFormat("Sala {} encerrada pelo dono", room_ ? room_->code : std::string());
    session_.send(tz::endMessage());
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
    // Pausing makes the sound unwanted, so an open capture closes here, without the linger time
    // and without waiting for the next tick. Resuming opens it again if someone is listening.
    updateSound(clock_.ticksNow());
}

bool Broadcast::switchSource(const CaptureTarget& target) {
    if (state_ == BroadcastState::Idle) return false;
    std::string error;
    if (!pipeline_.switchCapture(target, error)) {
        // A failed switch is logged and returned to the caller; it does not end the broadcast.
        logFormat("Troca de fonte falhou: {}", error);
        return false;
    }
    return true;
}

bool Broadcast::sourceClosed() const {
    if (!pipeline_.capturing()) return false;
    // A capture that is wanted but has not started counts as closed, which also keeps
    // updateSound() from opening the sound. sourceMinimized() answers false in the same case.
    if (!pipeline_.captureStarted()) return true;
    const auto& capture = pipeline_.capture();
    return capture && capture->isClosed();
}

bool Broadcast::sourceMinimized() const {
    if (!pipeline_.capturing() || !pipeline_.captureStarted()) return false;
    const auto& capture = pipeline_.capture();
    return capture && capture->isMinimized();
}

void Broadcast::kick(const std::string& viewerId) {
    if (state_ == BroadcastState::Idle) return;
    peers_->kick(viewerId);
    // peerStats_ is otherwise renewed only in statisticsPass(), so the removed viewer would stay
    // in the list for up to a second.
    std::erase_if(peerStats_, [&](const PeerStats& p) { return p.id == viewerId; });
    updateHighBitrate();
}

void Broadcast::setSoundProcess(uint32_t pid) {
    if (state_ == BroadcastState::Idle || pid == soundPid_) return;
    logFormat("Som: do processo {}", pid);
    // Only closes the old capture. The next updateSound() opens one for the new process if someone
    // is listening; a pid of 0 means no sound.
    closeSound();
    soundPid_ = pid;
    soundFailureHandled_ = false;
    soundIdleSince_ = 0;
    peers_->setSoundOffered(pid != 0);
}

void Broadcast::setTestLoss(const TestLoss& loss) {
    peers_->setTestLoss(loss.tabName, loss.percent, loss.seconds);
}

// ---------------------------------------------------------------------------------
// The periodic work.

void Broadcast::tick() {
    if (state_ == BroadcastState::Idle) return;
    // A lost GPU device is rebuilt under the viewers, who stay connected.
    if (std::string videoError; !pipeline_.recoverDevice(videoError)) {
        fail(videoError);
        return;
    }
    if (state_ == BroadcastState::CreatingRoom) {
        takeRoomSetupResult();
        return;
    }

    const RoomEndReason event = session_.takeRoomEvent();
    if (event != RoomEndReason::None) {
        const std::string code = room_ ? room_->code : std::string();
        fail(roomEventMessage(event));
        if (event == RoomEndReason::Locked) codeToReenter_ = code;
        return;
    }

    signalingUpkeep();
    if (state_ == BroadcastState::Idle) return;

    const int64_t now = clock_.ticksNow();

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
        session_.start({request_.server, *room_, request_.name, request_.self});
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

// The liveness rules are the session's; the state follows its phase.
void Broadcast::signalingUpkeep() {
    const SignalingTick t = session_.tick();
    if (t.gaveUp) {
        fail(kSignalingGaveUpText);
        return;
    }
    switch (session_.phase()) {
    case SignalingPhase::Connecting: state_ = BroadcastState::Connecting; break;
    case SignalingPhase::Live: state_ = BroadcastState::Live; break;
    case SignalingPhase::Reconnecting: state_ = BroadcastState::Reconnecting; break;
    case SignalingPhase::Idle: break;
    }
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
    if (!unwanted && peers_->summary().listeners > 0) {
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
        if (s.state != PeerState::Connected) continue;
        NetworkPartFigures p;
        p.id = s.id;
        p.sendingTrack = s.sendingTrack;
        p.routedTrack = s.routedTrack;
        p.videoKbps = s.videoKbps;
        p.nackLossPercent = s.nackLossPercent;
        p.nackLossFresh = s.nackLossFresh;
        p.reportLossPercent = s.reportLossPercent;
        p.rembKbps = s.rembKbps;
        p.rttMs = s.rttMs;
        parts.push_back(std::move(p));
    }
    if (auto line = networkLine(parts)) logLine(*line);
    if (auto line = pathLine()) logLine(*line);

    if (sound_.running() && !sound_.failed()) {
        const double dt =
            lastSoundStats_ ? double(now - lastSoundStats_) / double(clock_.ticksPerSecond()) : 0.0;
        lastSoundStats_ = now;
        const SoundStats taken = sound_.takeStats();
        if (dt > 0) {
            logLine(soundLine(taken, peers_->summary().listeners, dt));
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
        if (s.state != PeerState::Connected) continue;
        NetworkRecord& record = networkRecords_[s.id];
        NetworkCap cap = updateNetworkRecord(record, s.nackLossPercent, s.viaTurn);
        // The widest path among the other viewers of the high track.
        uint32_t widest = 0;
        for (const PeerStats& o : peerStats_)
            if (o.state == PeerState::Connected && o.id != s.id && o.sendingTrack == TrackId::High && o.pathKbps)
                widest = std::max(widest, *o.pathKbps);
        const bool narrow = updatePathHold(record.path, s.pathKbps, widest,
                                           kLowTiers[size_t(lowTier_.applied())].bitrateKbps,
                                           highTrackFloorKbps(highConfig_));
        if (cap == NetworkCap::None && narrow) cap = NetworkCap::Path;
        const NetworkCap previous = record.cap;
        record.cap = cap;
        s.networkCap = cap;
        if (cap != previous)
            logFormat("Peer {}: rede {}", s.id,
                      networkCapText(cap, cap == NetworkCap::Path ? record.path.returnDelay : record.loss.returnDelay));
        peers_->setNetworkCap(s.id, cap);
    }
}

// ---------------------------------------------------------------------------------
// Track policy.

void Broadcast::trackAvailability(int64_t now) {
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const bool available = now >= pipeline_.trackRetryAfter(track);
        if (peers_->setTrackAvailable(track, available))
            logFormat("Trilha {}: {}", trackName(track),
                      available ? "disponível de novo" : "indisponível; quem a receberia fica com a outra");
    }
}

// Any thread: the signaling thread, the WebRTC library's and the GUI thread all change
// the viewers. Each decision is made and applied within the one lock, so that one made
// on older figures never lands after a newer one. The tracks' format, codec and profile
// go first: a track wanted anew then opens at them, instead of opening at the old ones
// and reopening a frame later.
void Broadcast::onViewersChanged() {
    std::lock_guard lock(decisionMutex_);
    const ViewerSummary viewers = peers_->summary();
    decideLowTier(viewers);
    chooseCodecs(viewers);
    pipeline_.setTrackWanted(viewers.wanted);
}

void Broadcast::decideLowTier(const ViewerSummary& viewers) {
    const uint64_t n = viewers.onTrack[size_t(TrackId::Low)];
    const uint32_t largest = viewers.largestLowScreenHeight;
    const uint32_t budget = budgetWithoutSound(uploadBudget_.load(), viewers.listeners);
    EncoderConfig high;
    high.height = highHeight_.load();
    high.fps = highFps_.load();
    const int64_t nowMs = clock_.ticksToMs(clock_.ticksNow());
    lowTier_.decide(nowMs, largest, high, budget, n, [&](int tier, int thinLevel) {
        // At a thin path's size the track stays so; the tier's own size comes with the path.
        if (thinLevel != 0) return;
        const EncoderConfig& t = kLowTiers[size_t(tier)];
        logFormat("Trilha Baixa: {}x{}, {} kbps (maior tela que a pediu: {} px, {} na trilha)",
                  t.width, t.height, t.bitrateKbps, largest, n);
        pipeline_.setTrackFormat(TrackId::Low, t);
    });
}

// After the tier decision. A track that no viewer receives keeps its codec and profile.
void Broadcast::chooseCodecs(const ViewerSummary& viewers) {
    const bool av1Capable = pipeline_.supportsAv1();
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const TrackCodecView& v = viewers.codecs[size_t(track)];
        if (!v.seen) continue;
        bool& av1 = av1_[size_t(track)];
        if (av1Capable && v.allAcceptAv1 != av1) {
            av1 = v.allAcceptAv1;
            logFormat("Trilha {}: {}", trackName(track),
                      av1 ? "AV1 (todas as abas dela aceitam)" : "H.264 (alguma aba dela não aceita AV1)");
            pipeline_.setTrackCodec(track, av1 ? Codec::AV1 : Codec::H264);
        }
        // A browser that kept only Constrained Baseline in its answer may have no
        // decoder for anything else (Firefox with OpenH264), so one such viewer takes
        // the whole track to that profile.
        const H264Profile profile = v.allAcceptHigh ? H264Profile::High : H264Profile::ConstrainedBaseline;
        H264Profile& stored = profiles_[size_t(track)];
        if (profile != stored) {
            stored = profile;
            logFormat("Trilha {}: {}", trackName(track),
                      profile == H264Profile::High
                          ? "perfil H.264 High (todas as abas dela aceitam)"
                          : "perfil H.264 Constrained Baseline (alguma aba dela só aceita esse perfil)");
            pipeline_.setTrackProfile(track, profile);
        }
    }
}

void Broadcast::updateHighBitrate() {
    ViewerSummary viewers;
    {
        std::lock_guard lock(decisionMutex_);
        viewers = peers_->summary();
        decideLowTier(viewers);
    }
    viewers_ = viewers.viewers;
    highViewers_ = viewers.onTrack[size_t(TrackId::High)];
    lowViewers_ = viewers.onTrack[size_t(TrackId::Low)];
    const uint32_t budget = budgetWithoutSound(uploadBudget_.load(), viewers.listeners);
    const uint32_t lowKbps = kLowTiers[size_t(lowTier_.applied())].bitrateKbps;
    const uint32_t rate =
        highTrackBitrate(highConfig_.bitrateKbps, highViewers_, lowViewers_, lowKbps, budget);
    if (rate != highBitrate_) {
        logFormat("Bitrate da trilha Alta: {} kbps ({} na Alta, {} na Baixa, orçamento de upload {} "
                  "kbps sem o som)",
                  rate, highViewers_, lowViewers_, budget);
        highBitrate_ = rate;
        TrackPath& path = paths_[size_t(TrackId::High)];
        path.targetKbps = rate;
        askEncoder(TrackId::High, rate);
    }
    followPaths(rate, lowKbps);
}

// The low track's size for its narrowest path: smaller sizes when the path is too thin
// for its tier's, its tier's own again once the path carries it.
void Broadcast::followThinLowPath(const PathWidth& path, uint32_t lowShare) {
    const int tier = lowTier_.applied();
    const int level = thinLow_.step(clock_.ticksToMs(clock_.ticksNow()),
                                    path.kbps ? std::optional<uint32_t>(path.kbps) : std::nullopt, tier);
    lowTier_.setThinLevel(level, [&](int t, int thinLevel) {
        const uint32_t kbps = path.kbps ? std::clamp(path.mediaKbps, kMinTrackKbps, lowShare) : lowShare;
        const EncoderConfig format = lowTrackFormat(t, thinLevel, kbps);
        logFormat("Trilha Baixa: {}x{}, {} kbps (caminho mais estreito: {} kbps)", format.width, format.height,
                  format.bitrateKbps, path.kbps);
        pipeline_.setTrackFormat(TrackId::Low, format);
        TrackPath& low = paths_[size_t(TrackId::Low)];
        low.targetKbps = low.askedKbps = kbps;
        encoderKbps_[size_t(TrackId::Low)] = kbps;
    });
}

void Broadcast::askEncoder(TrackId track, uint32_t kbps) {
    paths_[size_t(track)].askedKbps = kbps;
    encoderKbps_[size_t(track)] = kbps;
    pipeline_.setTrackBitrate(track, kbps);
}

// A viewer's path fell under what its track's encoder has: down now, from the network
// thread, rather than at the next tick (which takes it from there).
void Broadcast::onPathNarrowed(TrackId track, uint32_t mediaKbps) {
    const uint32_t kbps = std::max(kMinTrackKbps, mediaKbps);
    std::atomic<uint32_t>& inForce = encoderKbps_[size_t(track)];
    uint32_t current = inForce.load();
    while (kbps < current) {
        if (inForce.compare_exchange_weak(current, kbps)) {
            pipeline_.setTrackBitrate(track, kbps);
            return;
        }
    }
}

// "Caminho: " with each connected viewer's path estimate, why it last moved, its pacing
// rate and the longest wait in its pacer; then each track's encoder rate.
std::optional<std::string> Broadcast::pathLine() const {
    std::string parts;
    for (const PeerStats& s : peerStats_) {
        if (s.state != PeerState::Connected || !s.pathKbps) continue;
        if (!parts.empty()) parts += " | ";
        parts += fmt::format("{} {} kbps ({}), ritmo {} kbps, espera {} ms", s.id, *s.pathKbps,
                             rateChangeName(s.pathChange), s.pacingKbps, s.pacingWaitMs);
    }
    if (parts.empty()) return std::nullopt;
    auto rate = [](const TrackPath& p) {
        return p.askedKbps == p.targetKbps ? fmt::format("{} kbps", p.targetKbps)
                                           : fmt::format("{} kbps ({} ao codificador)", p.targetKbps, p.askedKbps);
    };
    return fmt::format("Caminho: {}; Alta {}, Baixa {}", parts, rate(paths_[size_t(TrackId::High)]),
                       rate(paths_[size_t(TrackId::Low)]));
}

// Each track's rate: its share of the budget, or what an encoder may send within the
// narrowest path among its viewers (90 or 95 % of it, by the kind of estimate) when that
// is less. While a path binds, the encoder is asked for more than that as far as it sends
// less (EncoderFill). The encoder's rate goes down at once and up in steps of at least
// 5 %, so that it is not reconfigured on every small move of an estimate.
void Broadcast::followPaths(uint32_t highShare, uint32_t lowShare) {
    const int tier = lowTier_.applied();
    if (tier != pathTier_) { // a new tier reopened the low track at the tier's rate
        pathTier_ = tier;
        TrackPath& low = paths_[size_t(TrackId::Low)];
        low.targetKbps = low.askedKbps = lowShare;
        encoderKbps_[size_t(TrackId::Low)] = lowShare;
    }
    const std::array<uint32_t, kTrackCount> shares{highShare, lowShare};
    const auto narrowest = peers_->updatePaths(shares);
    followThinLowPath(narrowest[size_t(TrackId::Low)], lowShare);
    const PipelineStats second = pipeline_.stats();
    const bool newSecond = second.sequence != pipelineSecond_;
    pipelineSecond_ = second.sequence;
    for (TrackId track : {TrackId::High, TrackId::Low}) {
        const size_t i = size_t(track);
        TrackPath& p = paths_[i];
        // An estimate at the share is no limit: nothing to leave room for.
        const uint32_t carried = narrowest[i].kbps == 0 || narrowest[i].kbps >= shares[i]
                                     ? shares[i]
                                     : std::max(kMinTrackKbps, narrowest[i].mediaKbps);
        const uint32_t target = std::min(shares[i], carried);
        const bool binding = target < shares[i];
        if (!binding) {
            p.fill.reset();
        } else if (newSecond) {
            // What the encoder sent in a second spent at about this target.
            const TrackStats& t = second.tracks[i];
            if (t.sessionOpen && p.fillTargetKbps != 0 && target * 10 >= p.fillTargetKbps * 9 &&
                target * 9 <= p.fillTargetKbps * 10)
                p.fill.onSecond(t.kbps, p.fillTargetKbps);
            p.fillTargetKbps = target;
        }
        const uint32_t ask = binding ? std::min(shares[i], p.fill.ask(target)) : target;
        p.targetKbps = target;
        // A falling path may have lowered the encoder since the last tick.
        uint32_t asked = encoderKbps_[i].load();
        p.askedKbps = asked;
        if (ask != asked && (ask < asked || ask >= asked + asked / 20 || ask == shares[i])) {
            // Unless a falling path lowers it again meanwhile: then that stands until the next tick.
            if (encoderKbps_[i].compare_exchange_strong(asked, ask)) {
                p.askedKbps = ask;
                pipeline_.setTrackBitrate(track, ask);
            } else {
                p.askedKbps = asked;
            }
        }
        // A line when the path starts or stops binding, or moves by a fifth since the last one.
        if (binding != p.binding || target * 5 < p.loggedKbps * 4 || target * 4 > p.loggedKbps * 5) {
            p.binding = binding;
            p.loggedKbps = target;
            if (binding)
                logFormat("Trilha {}: {} kbps pelo caminho mais estreito ({} kbps estimados; parte do orçamento {} kbps)",
                          trackName(track), target, narrowest[i].kbps, shares[i]);
            else
                logFormat("Trilha {}: {} kbps, a parte do orçamento (os caminhos comportam)", trackName(track), target);
        }
    }
}

// ---------------------------------------------------------------------------------

std::string Broadcast::pipelineLine(const PipelineStats& stats) const {
    // The qualified name is needed: inside the class, pipelineLine alone finds this method, which
    // hides the free function.
    return tz::pipelineLine(stats, peerStats_.size());
}

} // namespace tz
