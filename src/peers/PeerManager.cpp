/*
 * Keeps one WebRTC connection per viewer, from the offer through the browser's answer to its
 * removal, and sends each viewer the encoded track its route names. Joining builds the connection
 * and its handler chains, the answer fixes payload types and extensions, and a change of wish,
 * network cap or track availability ends in a new routing pass. Routing only names the track; the
 * video send path makes the switch, at a key frame. The lock guards the peer map and the settings,
 * while per-viewer state read by several threads is atomic. Peers are copied or moved out under
 * the lock, and connections are used after it is released.
 */
#include "peers/PeerManager.h"

#include "base/Log.h"
#include "base/LogText.h"
#include "net/SignalingMessages.h"
#include "peers/LossSimulator.h"
#include "peers/OfferCodecs.h"
#include "congestion/RetransmissionGate.h"

#include <algorithm>
#include <random>

namespace tz {

namespace {

// Pacing: a burst of four packets; a packet never waits more than this in the pacer.
constexpr uint32_t kPacingBurstBytes = 4 * 1250;
constexpr uint32_t kPacingMaxQueueMs = 300;
// While the path does not limit the estimate (and has not for 30 s), packets go at 2.5
// times it (a key frame leaves quickly); otherwise at 1.2 times it, so that a key frame
// does not overrun the path's queue.
constexpr double kPacingFactorUnlimited = 2.5;
constexpr double kPacingFactorLimited = 1.2;
// Before the viewer's first reception report nothing is known of its path, and its first
// picture is a key frame it waits for: 5 times. (A path too thin for it overflows at
// either rate; one that carries it shows the picture sooner.)
constexpr double kPacingFactorFirst = 5.0;
// At this floor the pacer earns 37500 bytes a second, so a 1250-byte packet takes about 33 ms.
constexpr uint32_t kPacingMinKbps = 300;
// What the pacer's queue (300 ms) and a path's own need to drain after a collapse.
constexpr int64_t kPathDrainMs = 400;
// A collapse: the path's rate at half or less of its highest in this long.
constexpr int64_t kPathCollapseWindowMs = 1000;
// A browser sends a handful of candidates (host, reflexive and relayed, per family and
// transport); the rest of a flood is left out.
constexpr uint32_t kMaxRemoteCandidates = 64;

// The first case that holds wins, so draining goes before a limited path. An estimate of 4000 kbps
// gives 20000 before any report, 4800 on a limited path and 10000 otherwise. The floor holds in
// each case: a limited path of 100 kbps would give 120 and is paced at 300.
uint32_t pacingKbpsFor(const RateEstimator::Snapshot& path) {
    const bool reported = path.rttMs || path.lossPercent || path.transportFeedback;
    const double factor = !reported          ? kPacingFactorFirst
                          : path.draining    ? RateEstimator::kDrainShare
                          : path.pathLimited ? kPacingFactorLimited
                                             : kPacingFactorUnlimited;
    return std::max(kPacingMinKbps, uint32_t(path.estimateKbps * factor));
}

const char* const kVideoCname = "vazezizidar";
const char* const kAudioCname = "vazezizidar-audio";

// One generator for every peer's SSRCs, seeded once per process.
uint32_t randomSsrc() {
    // The language makes the first initialisation of these statics thread-safe, but not the use of
    // the generator, which changes its state with each number; hence the lock. The range leaves
    // out 0 and the largest 32-bit value.
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<uint32_t>{1u, 4294967294u}(generator);
}

std::string trackWord(std::optional<TrackId> track) {
    if (track) return std::string(trackName(*track));
    return "nenhuma";
}

// The track a viewer receives, or the one it waits for.
std::optional<TrackId> trackInUse(const Peer& peer) {
    // During a switch the two differ: the viewer still gets the old track until a key frame of the
    // new one. Before its first key frame nothing is being sent, and the routed track answers.
    const std::optional<TrackId> sending = peer.sendingTrack.load();
    return sending ? sending : peer.routedTrack.load();
}

const char* qualityWord(ViewerQuality quality) {
    switch (quality) {
    case ViewerQuality::High: return "alta";
    case ViewerQuality::Low: return "leve";
    case ViewerQuality::Off: break;
    }
    return "oculta";
}

const char* candidateTypeName(rtc::Candidate::Type type) {
    switch (type) {
    case rtc::Candidate::Type::Host: return "host";
    case rtc::Candidate::Type::ServerReflexive: return "srflx";
    case rtc::Candidate::Type::PeerReflexive: return "prflx";
    case rtc::Candidate::Type::Relayed: return "relay";
    default: return "?";
    }
}

void logCandidateLimit(Peer& peer) {
    // The exchange lets one caller through per connection, even when the answer and a trickled
    // candidate pass the limit at the same moment.
    if (peer.candidateLimitLogged.exchange(true)) return;
    logFormat("Peer {}: candidatos além do limite ignorados (no máximo {} por espectador)", clipForLog(peer.id),
              kMaxRemoteCandidates);
}

// "address port" of a candidate, from its text: the same on every WebRTC library.
std::string candidateEndpoint(const rtc::Candidate& candidate) {
    // The fields are split at single spaces: foundation, component, transport and priority come
    // first, then address and port as fields 4 and 5.
    const std::string text = candidate.candidate();
    std::string fields[6];
    size_t at = 0;
    for (std::string& field : fields) {
        const size_t end = std::min(text.find(' ', at), text.size());
        field = text.substr(at, end - at);
        at = end + 1;
        // Without a further space, end is the text's size and at passes it. Stopping here leaves
        // the remaining fields empty and keeps substr from throwing on a start beyond the end.
        if (at > text.size()) break;
    }
    return fields[4] + " " + fields[5];
}

// Ticks since the time base in 90 kHz units, without overflowing at high frequencies.
uint32_t ticksTo90k(int64_t ticks, int64_t frequency) {
    // Whole seconds and the rest are scaled apart, so the product stays small. At 10 MHz, 25000000
    // ticks are 2 s and a rest of 5000000: 180000 + 45000 = 225000. The result wraps at 32 bits
    // after about 13 hours, as RTP timestamps do, and a negative count wraps the same way.
    const int64_t seconds = ticks / frequency;
    const int64_t rest = ticks % frequency;
    return uint32_t(uint64_t(seconds * 90000 + rest * 90000 / frequency));
}

} // namespace

PeerManager::PeerManager(RouteRule route, PeerCallbacks callbacks, const IClock& clock)
    : clock_(clock), route_(route), callbacks_(std::move(callbacks)),
      pacingThread_(std::make_unique<PacingThread>(clock)) {
    // Room for kMaxPeers viewers up front, so that the send paths need not allocate while they
    // fill these under the lock. Clearing them keeps the room.
    videoScratch_.reserve(kMaxPeers);
    audioScratch_.reserve(kMaxPeers);
}

// The gate closes first, because guarded callbacks use this manager through a plain pointer and
// library threads may still be delivering them. The peers are then swapped out and closed without
// mutex_: closing runs library code, and callbacks such as onVideoOpen take that lock through
// reroute.
PeerManager::~PeerManager() {
    {
        std::unique_lock lock(gate_->mutex);
        gate_->open = false;
    }
    std::map<std::string, std::shared_ptr<Peer>> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(peers_);
    }
    for (auto& [id, peer] : old) closePeer(*peer);
}

void PeerManager::setCallbacks(PeerCallbacks callbacks) { callbacks_ = std::move(callbacks); }

// Without a signaling channel the text is dropped and the result is false; the callers here do not
// look at it.
bool PeerManager::sendSignaling(const std::string& text) const {
    return signaling_ ? signaling_->send(text) : false;
}

void PeerManager::requestKeyFrame(std::optional<TrackId> track) const {
    if (track && callbacks_.keyFrameWanted) callbacks_.keyFrameWanted(*track);
}

// ---- settings ----

void PeerManager::setIceServers(std::vector<rtc::IceServer> servers) {
    std::lock_guard lock(mutex_);
    iceServers_ = std::move(servers);
}

// Like the ICE servers and the AV1 level, this is read when a peer is created. Viewers already
// connected keep the offer they were given.
void PeerManager::setH264Level(uint32_t levelIdc) {
    std::lock_guard lock(mutex_);
    h264Level_ = levelIdc;
}

void PeerManager::setAv1Level(std::optional<uint32_t> seqLevelIdx) {
    std::lock_guard lock(mutex_);
    av1Level_ = seqLevelIdx;
}

// The result tells whether anything changed. The inner block ends before reroute, which takes the
// same lock.
bool PeerManager::setTrackAvailable(TrackId track, bool available) {
    {
        std::lock_guard lock(mutex_);
        bool& slot = trackAvailable_[size_t(track)];
        if (slot == available) return false;
        slot = available;
    }
    reroute();
    return true;
}

bool PeerManager::trackAvailable(TrackId track) const {
    std::lock_guard lock(mutex_);
    return trackAvailable_[size_t(track)];
}

void PeerManager::setTestLoss(const std::string& tabName, double percent, int32_t seconds) {
    logFormat("Teste: descartando {}% dos pacotes para as abas \"{}\" nos primeiros {} s de cada conexão", percent,
              tabName, seconds);
    std::lock_guard lock(mutex_);
    testLoss_ = TestLoss{tabName, percent, seconds};
}

// ---- peers ----

std::shared_ptr<Peer> PeerManager::findPeer(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second;
}

// Once out of the map, the peer is no longer found by id or picked up by the send loops, and the
// caller has to close it. A loop that copied the pointer earlier keeps the object alive until it
// is done.
std::shared_ptr<Peer> PeerManager::takePeer(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return nullptr;
    auto peer = std::move(it->second);
    peers_.erase(it);
    return peer;
}

// ---- a new peer: the offer's description, the handler chain of each track, the
// library's callbacks ----

PeerManager::OfferSettings PeerManager::offerSettingsFor(const std::string& name) const {
    // Everything an offer needs is copied under one lock, so a setting changed meanwhile affects
    // the next peer and not half of this one. The test loss applies when the names match exactly.
    OfferSettings settings;
    std::lock_guard lock(mutex_);
    settings.config.iceServers = iceServers_;
    settings.h264Level = h264Level_;
    settings.av1Level = av1Level_;
    if (testLoss_ && testLoss_->tabName == name) settings.loss = testLoss_;
    return settings;
}

std::shared_ptr<Peer> PeerManager::createPeer(const std::string& id, const std::string& name) {
    const OfferSettings settings = offerSettingsFor(name);

    // av1Offered follows from the same copied level that videoDescription uses, so it matches what
    // the offer holds. applyAnswer depends on it before it accepts AV1.
    auto peer = std::make_shared<Peer>(id, name, settings.av1Level.has_value());
    peer->connection = std::make_shared<rtc::PeerConnection>(settings.config);

    const uint32_t videoSsrc = randomSsrc();
    peer->videoTrack = peer->connection->addTrack(videoDescription(videoSsrc, settings.h264Level, settings.av1Level));
    buildVideoChain(peer, videoSsrc, settings.loss);

    const uint32_t audioSsrc = randomSsrc();
    peer->audioTrack = peer->connection->addTrack(audioDescription(audioSsrc));
    buildAudioChain(*peer, audioSsrc, settings.loss);

    // Comes last because the callbacks use the tracks and the chains. Nothing is negotiated yet:
    // join calls setLocalDescription once the peer is in the map.
    installCallbacks(peer);
    return peer;
}

rtc::Description::Video PeerManager::videoDescription(uint32_t ssrc, uint32_t h264Level,
                                                      std::optional<uint32_t> av1Level) {
    rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
    if (av1Level) {
        video.addAV1Codec(kAv1PayloadType, av1Fmtp(*av1Level));
        // The library's codec entries bring NACK, PLI and REMB feedback with them; FIR and
        // transport-cc are added here for each payload type.
        video.rtpMap(kAv1PayloadType)->addFeedback("ccm fir");
        video.rtpMap(kAv1PayloadType)->addFeedback(std::string(kTransportCcFeedback));
    }
    for (const H264Offer& offer : kH264Offers) {
        video.addH264Codec(offer.payloadType, h264Fmtp(offer.profilePrefix, h264Level));
        video.rtpMap(offer.payloadType)->addFeedback("ccm fir");
        video.rtpMap(offer.payloadType)->addFeedback(std::string(kTransportCcFeedback));
    }
    video.addAttribute(playoutDelayExtmap());
    video.addAttribute(absSendTimeExtmap());
    video.addAttribute(transportCcExtmap());
    video.addSSRC(ssrc, kVideoCname, kVideoCname, "video");
    return video;
}

rtc::Description::Audio PeerManager::audioDescription(uint32_t ssrc) {
    rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec(kOpusPayloadType, std::string(kOpusFmtp));
    audio.addSSRC(ssrc, kAudioCname, kAudioCname, "audio");
    return audio;
}

// In order: packetizer, pacer, sender reports, NACK answers and what keeps them to the
// useful ones, picture-loss requests, the RTCP reader, the byte counter, and the test
// loss when it applies.
void PeerManager::buildVideoChain(const std::shared_ptr<Peer>& peer, uint32_t ssrc,
                                  const std::optional<TestLoss>& loss) {
    // Payload type 96 is a starting value; applyAnswer replaces it with the one the browser kept,
    // before any frame can go out. 90000 is the RTP clock that ticksTo90k converts to.
    peer->videoConfig = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, kVideoCname, 96, 90000);
    peer->packetizer = std::make_shared<CodecPacketizer>(peer->videoConfig);
    peer->rtcpReader = std::make_shared<RtcpReader>(ssrc);
    peer->rtcpReader->setLogName(peer->id, clock_);
    peer->estimator = std::make_shared<RateEstimator>(clock_, startKbps_.load());
    peer->rtcpReader->setEstimator(peer->estimator);
    // Both callbacks use the peer's pacer, which is made just below. They can be set before it
    // because no feedback reaches the estimator until the chain is attached to the track.
    peer->estimator->setOnFall(guarded(whileActive(
        peer, [this](Peer& p, const RateEstimator::Snapshot& path) { onPathFell(p, path); })));
    peer->estimator->setOnDrained(guarded(whileActive(
        peer, [this](Peer& p, const RateEstimator::Snapshot& path) { onPathDrained(p, path); })));
    // No report can have arrived yet, so the pacer starts at the first-picture factor: a start
    // rate of 2000 kbps gives 10000.
    peer->pacing = std::make_shared<PacingHandler>(
        clock_, PacingHandler::Settings{.kbps = uint32_t(startKbps_.load() * kPacingFactorFirst),
                                        .burstBytes = kPacingBurstBytes,
                                        .maxQueueMs = kPacingMaxQueueMs});
    // The pacer, the estimator and the retransmission gate work on this one record of sent
    // packets. The gate's callback below notes in it each sequence number that was resent.
    peer->pacing->setSentPackets(peer->estimator->sentPackets());
    peer->videoBytes = std::make_shared<ByteCounter>();
    peer->packetizer->addToChain(peer->pacing);
    peer->packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(peer->videoConfig));
    // The responder keeps the last 512 packets for resending; a NACK for an older one brings
    // nothing back.
    peer->packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    // The lambdas hold the estimator and its record, not the peer. The peer owns this chain, so
    // holding the peer here would form a cycle that is never freed.
    peer->packetizer->addToChain(std::make_shared<RetransmissionGate>(
        clock_, ssrc, [estimator = peer->estimator] { return estimator->estimateKbps(); },
        RetransmissionGate::Settings{},
        [sent = peer->estimator->sentPackets()](uint16_t sequence) { sent->onResent(sequence); },
        [estimator = peer->estimator] { return estimator->queueMs(); }));
    peer->packetizer->addToChain(std::make_shared<rtc::PliHandler>(
        guarded(whileActive(peer, [this](Peer& p) { onPictureLoss(p); }))));
    peer->packetizer->addToChain(peer->rtcpReader);
    // Outgoing packets meet the counter before the test loss, so the ones the test drops still
    // count as sent, like packets lost on a real path.
    peer->packetizer->addToChain(peer->videoBytes);
    if (loss) peer->packetizer->addToChain(std::make_shared<LossSimulator>(loss->percent, loss->seconds, clock_));
    // Attached once the chain is complete, because from here on the library may push packets and
    // RTCP through it. The pacing thread then gets the pacer together with the track it sends on.
    peer->videoTrack->setMediaHandler(peer->packetizer);
    pacingThread_->add(peer->pacing, peer->videoTrack);
}

// Opus packetizer and byte counter; no sender reports, NACK or picture loss for sound.
void PeerManager::buildAudioChain(Peer& peer, uint32_t ssrc, const std::optional<TestLoss>& loss) {
    // 111 is the payload type audioDescription offers, and 48000 the clock in which sendAudio is
    // given its timestamps.
    peer.audioConfig = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, kAudioCname, 111, 48000);
    auto opus = std::make_shared<rtc::OpusRtpPacketizer>(peer.audioConfig);
    peer.audioBytes = std::make_shared<ByteCounter>();
    opus->addToChain(peer.audioBytes);
    if (loss) opus->addToChain(std::make_shared<LossSimulator>(loss->percent, loss->seconds, clock_));
    peer.audioTrack->setMediaHandler(opus);
}

// Each callback holds the peer weakly; the closed callbacks act even after the peer was
// closed, the others only while it is active. Those that reach the manager pass its gate.
void PeerManager::installCallbacks(const std::shared_ptr<Peer>& peer) {
    const std::weak_ptr<Peer> weak = peer;
    peer->audioTrack->onOpen(whileActive(peer, [](Peer& p) { p.audioOpen = true; }));
    peer->audioTrack->onClosed([weak] {
        if (auto p = weak.lock()) p->audioOpen = false;
    });
    // Candidates trickle: the offer leaves as soon as it exists, and each local candidate follows
    // in a message of its own.
    peer->connection->onLocalDescription(guarded(whileActive(peer, [this](Peer& p, rtc::Description description) {
        sendSignaling(offerMessage(p.id, std::string(description)));
    })));
    peer->connection->onLocalCandidate(guarded(whileActive(peer, [this](Peer& p, rtc::Candidate candidate) {
        sendSignaling(candidateMessage(p.id, candidate.candidate(), candidate.mid()));
    })));
    // Needs no gate, since the function is static and touches nothing but the peer it is given.
    peer->connection->onStateChange(whileActive(peer, &onConnectionState));
    peer->videoTrack->onOpen(guarded(whileActive(peer, [this](Peer& p) { onVideoOpen(p); })));
    peer->videoTrack->onClosed([weak] {
        if (auto p = weak.lock()) p->videoOpen = false;
    });
}

void PeerManager::onConnectionState(Peer& peer, rtc::PeerConnection::State state) {
    using State = rtc::PeerConnection::State;
    switch (state) {
    case State::Connected:
        peer.connected = true;
        logFormat("Peer {}: conectado", peer.id);
        break;
    case State::Disconnected: // ICE may recover by itself
        logFormat("Peer {}: desconectado (aguardando o ICE se recuperar)", peer.id);
        break;
    case State::Failed:
    case State::Closed:
        // The peer is just marked here, on the library's thread; removeFailed takes it out of the
        // map and closes it. The connected flag keeps its value, so readers have to look at failed
        // first, as collectStats and updatePaths do.
        peer.failed = true;
        peer.videoOpen = false;
        logFormat("Peer {}: {}", peer.id, state == State::Failed ? "falhou" : "fechado");
        break;
    case State::New:
    case State::Connecting:
        break;
    }
}

// The viewer's picture starts at a key frame of the track it is routed to.
void PeerManager::onVideoOpen(Peer& peer) {
    // Cleared before videoOpen is set, because sendVideo picks peers by that flag: a viewer seen
    // as open must already be waiting for a key frame. The route is read after reroute so that the
    // key frame is asked of the current track.
    peer.sendingTrack = std::nullopt;
    peer.videoOpen = true;
    logFormat("Peer {}: trilha de vídeo aberta", peer.id);
    reroute();
    const std::optional<TrackId> track = peer.routedTrack.load();
    if (track && callbacks_.firstKeyFrameWanted)
        callbacks_.firstKeyFrameWanted(*track);
    else
        requestKeyFrame(track);
}

// A picture loss or full intra request: a key frame of the track the viewer receives,
// or of the one it waits for.
void PeerManager::onPictureLoss(Peer& peer) { requestKeyFrame(trackInUse(peer)); }

// A viewer's estimate came down on transport feedback: its pacer and its track's encoder
// follow now rather than at the next look (a thin path's queue overflows within a tenth
// of a second of a stream a few times its rate).
void PeerManager::onPathFell(Peer& peer, const RateEstimator::Snapshot& path) {
    // The pacer slows in any case. The encoder is told only when the viewer has a track and its
    // video is open, and it gets the media rate rather than the whole estimate.
    peer.pacing->pacer().setRate(pacingKbpsFor(path));
    const auto track = trackInUse(peer);
    if (track && peer.videoOpen && callbacks_.pathNarrowed) callbacks_.pathNarrowed(*track, path.mediaKbps);
}

// The queue of a link that shrank under what was sent emptied: what it dropped and was
// not resent in time is past repair, and a key frame gets through now. The pacer goes back to its rate; the encoder
// follows at the next look.
void PeerManager::onPathDrained(Peer& peer, const RateEstimator::Snapshot& path) {
    peer.pacing->pacer().setRate(pacingKbpsFor(path));
    if (!peer.videoOpen) return;
    // The time is kept for updatePaths, which would otherwise take the same collapse as a reason
    // for a second key frame.
    peer.drainKeyFrameAt = clock_.ticksNow();
    requestKeyFrame(trackInUse(peer));
}

void PeerManager::closePeer(Peer& peer) {
    // The flag goes down first, so that callbacks bound to an active peer stop acting while the
    // rest is taken apart.
    peer.active = false;
    peer.videoOpen = false;
    peer.audioOpen = false;
    // Drops the packets still queued, so the pacing thread has none left to send on a closing
    // track. The null checks allow for a peer that was only partly built.
    if (peer.pacing) peer.pacing->pacer().clear();
    try {
        // Callbacks are removed before close so that closing does not report back through them. An
        // exception is logged and kept here, because callers close several peers in a row and the
        // destructor is one of them.
        if (peer.videoTrack) peer.videoTrack->resetCallbacks();
        if (peer.audioTrack) peer.audioTrack->resetCallbacks();
        if (peer.connection) {
            peer.connection->resetCallbacks();
            peer.connection->close();
        }
    } catch (const std::exception& e) {
        logFormat("Peer {}: erro ao fechar: {}", peer.id, e.what());
    }
}

void PeerManager::join(const std::string& id, const std::string& name) {
    // A second join under the same id replaces the first. The old peer goes before the count is
    // taken, so a viewer who reconnects when the house is full is not refused on its own account.
    if (auto old = takePeer(id)) closePeer(*old);
    {
        std::lock_guard lock(mutex_);
        if (peers_.size() >= kMaxPeers) {
            logFormat("Peer {}: recusado, já há {} espectadores", id, kMaxPeers);
            return;
        }
    }
    std::shared_ptr<Peer> peer;
    try {
        peer = createPeer(id, name);
    } catch (const std::exception& e) {
        logFormat("Peer {}: falha ao criar a conexão: {}", id, e.what());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Has to come before setLocalDescription, which sends the offer: applyAnswer looks the
        // peer up by id and ignores an answer for one it does not find.
        peers_[id] = peer;
    }
    logFormat("Peer {} ({}): entrou, criando oferta", clipForLog(id), clipForLog(name));
    try {
        peer->connection->setLocalDescription();
    } catch (const std::exception& e) {
        // Without an offer the viewer can never connect; the next tick removes it.
        logFormat("Peer {}: falha ao criar a conexão: {}", id, e.what());
        peer->failed = true;
        return;
    }
    sendSignaling(audMessage(id, soundOffered_.load()));
    // Gives the new peer its first route; a wish from the viewer may change it later.
    reroute();
}

void PeerManager::leave(const std::string& id) {
    auto peer = takePeer(id);
    if (!peer) return;
    logFormat("Peer {}: saiu", id);
    closePeer(*peer);
    reroute();
}

void PeerManager::kick(const std::string& id) {
    logFormat("Peer {}: expulso pelo dono", id);
    // The notice travels over signaling, not over the connection that leave is about to close.
    sendSignaling(kickMessage(id));
    leave(id);
}

void PeerManager::applyAnswer(const std::string& id, const std::string& sdp) {
    auto peer = findPeer(id);
    if (!peer) return;
    logFormat("Peer {}: resposta do navegador: {}", clipForLog(id), clipForLog(answerSummary(sdp), 1000));

    // The answer is read here before the library gets it, because the track can open as soon as
    // setRemoteDescription runs. Payload types and extension ids must be in place by then.
    const auto types = answerVideoPayloadTypes(sdp);
    const auto chosen = chooseH264PayloadType(types);
    // H.264 is required even if AV1 was kept: an answer with only 45 fails here. With 45, 98 and
    // 96 the choice is 96 and AV1 counts as accepted; with 98 alone the viewer is limited to
    // Constrained Baseline.
    if (!chosen) {
        logFormat("Peer {}: o navegador recusou o vídeo (nenhum H.264 compatível)", id);
        peer->failed = true;
        return;
    }
    const bool av1Offered = peer->av1Offered;
    const bool av1 = av1Offered && std::find(types.begin(), types.end(), kAv1PayloadType) != types.end();

    peer->videoConfig->payloadType = uint8_t(*chosen);
    // Each extension is switched on only if the answer kept it under the offered id; otherwise
    // packets go out without it.
    if (answerVideoKeepsExtension(sdp, kPlayoutDelayExtensionId, kPlayoutDelayUri)) {
        peer->videoConfig->playoutDelayMin = 0;
        peer->videoConfig->playoutDelayMax = 0;
        peer->videoConfig->playoutDelayId = uint8_t(kPlayoutDelayExtensionId);
    }
    if (answerVideoKeepsExtension(sdp, kAbsSendTimeExtensionId, kAbsSendTimeUri)) {
        peer->pacing->setAbsSendTimeId(uint8_t(kAbsSendTimeExtensionId));
        // The browser's REMB rests on the send times in this extension, so the estimator is told
        // to rely on it only when they are really sent.
        peer->estimator->setRembTrusted(true);
    }
    if (answerVideoKeepsExtension(sdp, kTransportCcExtensionId, kTransportCcUri))
        peer->pacing->setTransportCcId(uint8_t(kTransportCcExtensionId));
    // The packetizer gets both numbers and uses the one that fits the codec sendVideo sets before
    // each frame.
    peer->packetizer->setPayloadTypes(uint8_t(*chosen), uint8_t(kAv1PayloadType));
    peer->av1Accepted = av1;
    peer->h264HighAccepted = *chosen != kH264BaselinePayloadType;
    // Set after the two acceptance flags, since summary reads them only for negotiated peers and
    // would otherwise count a viewer as refusing what it accepted.
    peer->negotiated = true;
    logFormat("Peer {}: H.264 com payload type {} ({}){}", id, *chosen, h264ProfilePrefix(*chosen),
              av1Offered ? (av1 ? "; AV1 aceito" : "; AV1 recusado") : "");

    size_t candidates = 0;
    const std::string kept = keepFirstCandidates(sdp, kMaxRemoteCandidates, candidates);
    // The answer's candidates use up the same allowance as trickled ones: 10 here leave 54 for
    // later, and 70 are cut to 64, which leaves none.
    peer->remoteCandidates.fetch_add(uint32_t(std::min<size_t>(candidates, kMaxRemoteCandidates)));
    if (candidates > kMaxRemoteCandidates) logCandidateLimit(*peer);
    try {
        peer->connection->setRemoteDescription(rtc::Description(kept, rtc::Description::Type::Answer));
    } catch (const std::exception& e) {
        logFormat("Peer {}: resposta recusada: {}", clipForLog(id), clipForLog(e.what()));
        peer->failed = true;
    }
    reroute();
}

void PeerManager::addRemoteCandidate(const std::string& id, const std::string& candidate, const std::string& mid) {
    auto peer = findPeer(id);
    if (!peer) return;
    try {
        // Parsed before it is counted: text the library cannot read throws here and takes no place
        // from the allowance.
        rtc::Candidate remote(candidate, mid);
        // Read first so that a flood past the bound leaves the count where it is.
        if (peer->remoteCandidates.load() >= kMaxRemoteCandidates ||
            peer->remoteCandidates.fetch_add(1) >= kMaxRemoteCandidates) {
            // The second test settles a race: if two threads both read 63, one adds to 63 and goes
            // on, while the other adds to 64 and ends here.
            logCandidateLimit(*peer);
            return;
        }
        const bool relayed = remote.type() == rtc::Candidate::Type::Relayed;
        // The endpoint is taken now because the candidate is moved away on the next step. It is
        // stored only after the library took the candidate without throwing.
        const std::string endpoint = relayed ? candidateEndpoint(remote) : std::string();
        peer->connection->addRemoteCandidate(std::move(remote));
        if (relayed) {
            std::lock_guard lock(peer->relayedMutex);
            // A browser offers a relay or two; a flood of candidates keeps the first few.
            if (peer->relayedRemotes.size() < 16) peer->relayedRemotes.push_back(endpoint);
        }
    } catch (const std::exception& e) {
        logFormat("Peer {}: candidato ignorado ({}): {}", clipForLog(id), clipForLog(candidate), clipForLog(e.what()));
    }
}

void PeerManager::setSoundOffered(bool on) {
    // The exchange returns the old value, so repeating the same setting sends nothing. The ids are
    // copied so that the messages go out without the lock.
    if (soundOffered_.exchange(on) == on) return;
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_) ids.push_back(id);
    }
    for (const auto& id : ids) sendSignaling(audMessage(id, on));
}

void PeerManager::dropAll() {
    std::map<std::string, std::shared_ptr<Peer>> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(peers_);
    }
    for (auto& [id, peer] : old) closePeer(*peer);
    reroute();
}

void PeerManager::reset() {
    // Viewers have to be gone before the time base is cleared, since their RTP timestamps are
    // counted from it and would jump.
    dropAll();
    {
        std::lock_guard lock(mutex_);
        trackAvailable_ = {true, true};
    }
    // Zero means unset: the next frame sendVideo gets becomes the new base.
    rtpTimeBase_ = 0;
}

// The place where peers marked as failed leave the map. Each pointer is moved out before its entry
// is erased, so that no connection is closed or destroyed under the lock.
void PeerManager::removeFailed() {
    std::vector<std::shared_ptr<Peer>> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (it->second->failed) {
                removed.push_back(std::move(it->second));
                it = peers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& peer : removed) {
        logFormat("Peer {}: removido após falha", peer->id);
        closePeer(*peer);
    }
    if (!removed.empty()) reroute();
}

// ---- routing ----

void PeerManager::setWish(const std::string& id, ViewerQuality quality, int height, bool sound) {
    auto peer = findPeer(id);
    if (!peer) return;
    // Sound needs no routing: sendAudio reads this flag for each packet.
    if (peer->wantsSound.exchange(sound) != sound)
        logFormat("Peer {}: {}", id, sound ? "pediu o som" : "parou de ouvir");
    const std::optional<ViewerQuality> oldWish = peer->wish.exchange(quality);
    const int32_t oldHeight = peer->screenHeight.exchange(height);
    // A change of height matters even without a new quality, because summary reports the largest
    // screen on the low track. Low at 720 then 1080 is logged and rerouted, High at 720 then 1080
    // is rerouted without a log line, and a repeated wish does nothing.
    if (quality == ViewerQuality::Low && height != 0) {
        if (oldWish != quality || oldHeight != height) {
            logFormat("Peer {}: pediu qualidade {} (tela de {} px)", id, qualityWord(quality), height);
            reroute();
        }
    } else if (oldWish != quality) {
        logFormat("Peer {}: pediu qualidade {}", id, qualityWord(quality));
        reroute();
    } else if (oldHeight != height) {
        reroute();
    }
}

// Routes are worked out under the lock, while logging and callbacks wait until it is released, so
// a callback may call back into the manager. viewersChanged is called even when no route moved,
// because a join, an answer or a new screen height also matters to its receiver.
void PeerManager::reroute() {
    struct Change {
        std::string id;
        std::optional<TrackId> from, to, sending;
        std::optional<ViewerQuality> wish;
        NetworkCap cap;
    };
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_) {
            const RouteInputs inputs{peer->wish.load(), peer->networkCap.load(), trackAvailable_};
            // The rule runs under mutex_, so it has to decide from its inputs alone.
            const std::optional<TrackId> track = route_(inputs);
            const std::optional<TrackId> old = peer->routedTrack.exchange(track);
            if (old != track) changes.push_back({id, old, track, peer->sendingTrack.load(), inputs.wish, inputs.cap});
        }
    }
    if (callbacks_.viewersChanged) callbacks_.viewersChanged();
    for (const Change& c : changes) {
        const char* suffix = "";
        // The reason is added only when the viewer was put on the low track without having asked
        // for it.
        if (c.to == TrackId::Low && c.wish != ViewerQuality::Low) {
            switch (c.cap) {
            case NetworkCap::Turn: suffix = " (conexão pelo TURN)"; break;
            case NetworkCap::Loss: suffix = " (perda na rede)"; break;
            case NetworkCap::Path: suffix = " (caminho estreito)"; break;
            case NetworkCap::None: break;
            }
        }
        logFormat("Peer {}: trilha {} -> {}{}", c.id, trackWord(c.from), trackWord(c.to), suffix);
        // No key frame is needed when the route returns to the track still being sent. If High is
        // sent and the route goes to Low and back before a Low key frame came, High simply
        // continues.
        if (c.to && c.to != c.sending) requestKeyFrame(c.to);
    }
}

void PeerManager::sendVideo(const EncodedFrames& frames) {
    const EncodedFrame* high = frames.frames[size_t(TrackId::High)];
    const EncodedFrame* low = frames.frames[size_t(TrackId::Low)];
    if (!high && !low) return;
    int64_t expected = 0;
    // Succeeds only while the base is 0, so the first frame sets it and later ones leave it. One
    // base for both tracks and all viewers keeps a viewer's timestamps continuous across a switch.
    rtpTimeBase_.compare_exchange_strong(expected, high ? high->timestamp : low->timestamp);
    const int64_t base = rtpTimeBase_.load();
    const int64_t frequency = clock_.ticksPerSecond();

    {
        // The scratch list is a member used outside the lock, so two calls of sendVideo must not
        // overlap.
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_)
            if (peer->videoOpen) videoScratch_.push_back(peer);
    }
    for (const auto& peer : videoScratch_) {
        const std::optional<TrackId> sending = peer->sendingTrack.load();
        const EncodedFrame* frame = sending ? frames.frames[size_t(*sending)] : nullptr;
        const std::optional<TrackId> routed = peer->routedTrack.load();
        // Until a usable key frame of the new track arrives, the old track goes on. With High sent
        // and Low routed, a Low delta frame changes nothing; a Low key frame is sent in place of
        // this call's High frame, and Low becomes the track sent. A viewer with no route stops at
        // once.
        if (routed != sending) {
            if (!routed) {
                peer->sendingTrack = std::nullopt;
                frame = nullptr;
            } else {
                const EncodedFrame* candidate = frames.frames[size_t(*routed)];
                if (candidate && candidate->keyframe &&
                    (candidate->codec == Codec::H264 || (candidate->codec == Codec::AV1 && peer->av1Accepted))) {
                    peer->sendingTrack = routed;
                    frame = candidate;
                    // Read before sendFrame advances it, so the estimator learns the first
                    // sequence number that belongs to the new track.
                    peer->estimator->onFirstSequence(peer->videoConfig->sequenceNumber);
                }
            }
        }
        // Skips a viewer whose track has no frame in this call, and one that did not accept AV1
        // when its current track has changed to that codec.
        if (!frame || (frame->codec == Codec::AV1 && !peer->av1Accepted)) continue;
        peer->packetizer->setCodec(frame->codec);
        const uint32_t timestamp = peer->videoConfig->startTimestamp + ticksTo90k(frame->timestamp - base, frequency);
        try {
            // A failure is caught per viewer, so the others still get this frame.
            peer->videoTrack->sendFrame(reinterpret_cast<const rtc::byte*>(frame->data), frame->size,
                                        rtc::FrameInfo(timestamp));
        } catch (const std::exception& e) {
            logFormat("Peer {}: falha ao enviar frame: {}", peer->id, e.what());
        }
        // These are running totals for the connection, not the amounts of this frame.
        peer->estimator->onSent(peer->videoBytes->packets.load(), peer->videoBytes->bytes.load());
    }
    // Lets go of the pointers, so that a peer removed meanwhile can be freed.
    videoScratch_.clear();
}

void PeerManager::sendAudio(const uint8_t* data, size_t size, uint64_t timestamp48k) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_)
            if (peer->audioOpen && peer->wantsSound) audioScratch_.push_back(peer);
    }
    for (const auto& peer : audioScratch_) {
        // The sum is taken modulo 2 to the 32nd, as RTP expects; at 48 kHz it wraps after about 25
        // hours.
        const uint32_t timestamp = peer->audioConfig->startTimestamp + uint32_t(timestamp48k);
        try {
            peer->audioTrack->sendFrame(reinterpret_cast<const rtc::byte*>(data), size, rtc::FrameInfo(timestamp));
        } catch (const std::exception& e) {
            logFormat("Peer {}: falha ao enviar som: {}", peer->id, e.what());
        }
    }
    audioScratch_.clear();
}

// ---- counts and statistics ----

ViewerSummary PeerManager::summary() const {
    ViewerSummary summary;
    // The flags start true and any negotiated viewer that cannot take the codec clears them. The
    // last loop turns them false for a track nobody was counted on, so that no viewers does not
    // read as all of them accepting.
    for (auto& v : summary.codecs) v.allAcceptAv1 = v.allAcceptHigh = true;
    std::lock_guard lock(mutex_);
    for (const auto& [id, peer] : peers_) {
        if (peer->failed) continue;
        const std::optional<ViewerQuality> wish = peer->wish.load();
        const std::optional<TrackId> routed = peer->routedTrack.load();
        const std::optional<TrackId> sending = peer->sendingTrack.load();
        ++summary.viewers;
        if (peer->wantsSound) ++summary.listeners;
        if (routed) ++summary.onTrack[size_t(*routed)];
        // Only viewers who asked for the low track count here; one moved there by the network does
        // not raise its size. A negative height counts as 0.
        if (wish == ViewerQuality::Low && routed == TrackId::Low)
            summary.largestLowScreenHeight =
                std::max(summary.largestLowScreenHeight, uint32_t(std::max(0, peer->screenHeight.load())));
        // A viewer who has neither open video nor a wish does not make a track wanted.
        if (peer->videoOpen || wish)
            for (const std::optional<TrackId> track : {routed, sending})
                if (track) summary.wanted.add(*track);
        // Before the answer it is unknown what the viewer decodes, so it has no say in the codec.
        if (!peer->negotiated) continue;
        for (TrackId track : {TrackId::High, TrackId::Low}) {
            // In the middle of a switch a viewer counts on both tracks, since it may get frames of
            // either.
            if (routed != track && sending != track) continue;
            TrackCodecView& view = summary.codecs[size_t(track)];
            view.seen = true;
            if (!peer->av1Accepted) view.allAcceptAv1 = false;
            if (!peer->h264HighAccepted) view.allAcceptHigh = false;
        }
    }
    for (auto& v : summary.codecs)
        if (!v.seen) v.allAcceptAv1 = v.allAcceptHigh = false;
    return summary;
}

std::array<PathWidth, kTrackCount> PeerManager::updatePaths(const std::array<uint32_t, kTrackCount>& shareKbps) {
    std::vector<std::shared_ptr<Peer>> list;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_)
            if (!peer->failed && peer->connected) list.push_back(peer);
    }
    const uint32_t highest = std::max(shareKbps[0], shareKbps[1]);
    // New connections start from this rate. With no share on either track the earlier value stays,
    // so a pause does not bring it down to 0.
    if (highest != 0) startKbps_ = highest;
    std::array<PathWidth, kTrackCount> smallest{};
    for (const auto& peer : list) {
        const std::optional<TrackId> sending = peer->sendingTrack.load();
        const std::optional<TrackId> track = sending ? sending : peer->routedTrack.load();
        if (!track) continue;
        // Set before the snapshot, so that the pacing rate below already reflects the new ceiling.
        peer->estimator->setCeiling(shareKbps[size_t(*track)]);
        const auto path = peer->estimator->snapshot();
        peer->pacing->pacer().setRate(pacingKbpsFor(path));
        if (!peer->videoOpen) continue;
        // A collapse whose drain was seen to end already brought its key frame.
        const int64_t drained = peer->drainKeyFrameAt.load();
        // onRate stands first in the condition so that it sees the rate in each pass and can
        // follow it over time. The request is then held back if a drain brought a key frame within
        // the last 1000 ms; a drain time of 0 means there was none.
        if (peer->collapse.onRate(path.estimateKbps, clock_.ticksNow(), clock_.msToTicks(kPathDrainMs),
                                  clock_.msToTicks(kPathCollapseWindowMs)) &&
            (drained == 0 || clock_.ticksNow() - drained > clock_.msToTicks(kPathCollapseWindowMs))) {
            requestKeyFrame(track);
        }
        // A viewer about to switch counts on both tracks until it has.
        for (const std::optional<TrackId> t : {sending, peer->routedTrack.load()}) {
            if (!t) continue;
            PathWidth& slot = smallest[size_t(*t)];
            // Zero stands for no viewer yet, so the first one sets the slot and later ones can
            // only lower it: 5000 then 3000 gives 3000.
            slot.kbps = slot.kbps == 0 ? path.estimateKbps : std::min(slot.kbps, path.estimateKbps);
            slot.mediaKbps = slot.mediaKbps == 0 ? path.mediaKbps : std::min(slot.mediaKbps, path.mediaKbps);
        }
    }
    return smallest;
}

bool PeerManager::setNetworkCap(const std::string& id, NetworkCap cap) {
    auto peer = findPeer(id);
    // An unknown viewer and an unchanged cap both give false, and neither causes a routing pass.
    if (!peer || peer->networkCap.exchange(cap) == cap) return false;
    reroute();
    return true;
}

std::vector<PeerStats> PeerManager::collectStats() {
    const int64_t now = clock_.ticksNow();
    const int64_t frequency = clock_.ticksPerSecond();
    std::vector<std::shared_ptr<Peer>> list;
    {
        std::lock_guard lock(mutex_);
        list.reserve(peers_.size());
        for (const auto& [id, peer] : peers_) list.push_back(peer);
    }
    std::vector<PeerStats> result;
    result.reserve(list.size());
    for (const auto& peer : list) {
        // The entry is added before anything can throw, so a viewer whose reading fails still
        // appears, with the fields filled up to then.
        PeerStats& s = result.emplace_back();
        auto& st = peer->stats;
        try {
            s.id = peer->id;
            s.name = peer->name;
            s.wish = peer->wish.load();
            s.networkCap = peer->networkCap.load();
            s.routedTrack = peer->routedTrack.load();
            const std::optional<TrackId> sending = peer->sendingTrack.load();
            s.sendingTrack = sending;
            s.wantsSound = peer->wantsSound.load();

            if (peer->videoOpen && sending != st.lastLoggedTrack) {
                logFormat("Peer {}: recebendo a trilha {}", peer->id, trackWord(sending));
                st.lastLoggedTrack = sending;
            }
            s.state = peer->failed ? PeerState::Failed : peer->connected ? PeerState::Connected : PeerState::Connecting;

            rtc::Candidate local, remote;
            if (peer->connection && peer->connection->getSelectedCandidatePair(&local, &remote)) {
                rtc::Candidate::Type remoteType = remote.type();
                // The address and port are compared as text with those addRemoteCandidate stored;
                // a match makes the pair count as relayed.
                if (remoteType == rtc::Candidate::Type::PeerReflexive) {
                    const std::string endpoint = candidateEndpoint(remote);
                    std::lock_guard lock(peer->relayedMutex);
                    if (std::find(peer->relayedRemotes.begin(), peer->relayedRemotes.end(), endpoint) !=
                        peer->relayedRemotes.end())
                        remoteType = rtc::Candidate::Type::Relayed;
                }
                // A relay at either end is enough to call the route TURN.
                s.viaTurn = local.type() == rtc::Candidate::Type::Relayed || remoteType == rtc::Candidate::Type::Relayed;
                if (peer->connected && !st.routeLogged) {
                    logFormat("Peer {}: rota {} (candidato local {}, remoto {})", peer->id, s.viaTurn ? "TURN" : "P2P",
                              candidateTypeName(local.type()), candidateTypeName(remoteType));
                    st.routeLogged = true;
                }
            }

            const uint64_t videoBytes = peer->videoBytes->bytes.load();
            const uint64_t audioBytes = peer->audioBytes->bytes.load();
            // Needs an earlier pass and a counter that did not go back. With 250000 bytes more
            // after 2 s the rate is 1000 kbps.
            if (st.lastPassTime != 0 && st.lastPassTime < now && videoBytes >= st.lastVideoBytes) {
                const double elapsed = double(now - st.lastPassTime) / double(frequency);
                s.videoKbps = double(videoBytes - st.lastVideoBytes) * 8.0 / 1000.0 / elapsed;
                // The audio counter only grows; a fresh counter after a new connection reads as 0.
                s.audioKbps = audioBytes >= st.lastAudioBytes
                                  ? double(audioBytes - st.lastAudioBytes) * 8.0 / 1000.0 / elapsed
                                  : 0.0;
            }
            st.lastVideoBytes = videoBytes;
            st.lastAudioBytes = audioBytes;
            st.lastPassTime = now;

            const RtcpReader::Snapshot rtcp = peer->rtcpReader->snapshot();

            const uint64_t packets = peer->videoBytes->packets.load();
            const uint64_t deltaPackets = packets - st.lastVideoPackets;
            // Under 20 packets a single NACK would weigh too much, so the last figure stays and is
            // not marked fresh. With 200 packets and 5 NACKed the loss is 2.5 %. The cap is needed
            // because NACKs may concern packets sent before this pass.
            if (packets >= st.lastVideoPackets && deltaPackets >= 20) {
                const double nacked = double(rtcp.nackedPackets - st.lastNackTotal);
                st.nackLoss = std::min(100.0, nacked * 100.0 / double(deltaPackets));
                s.nackLossFresh = true;
            }
            // Moves on in each pass, even when there were too few packets to compute a loss.
            st.lastVideoPackets = packets;
            st.lastNackTotal = rtcp.nackedPackets;
            s.nackLossPercent = st.nackLoss;

            // An unchanged count means no new report, and the last loss stays. The first report
            // only sets the baseline.
            if (rtcp.hasReport && rtcp.reportCount != st.lastReportCount) {
                if (st.haveReport) {
                    // Unsigned subtraction survives a wrap, and a step backwards becomes a huge
                    // number that the range check rejects, as it does 0, which would divide by
                    // zero. From sequence 1000 to 1400 with losses going from 10 to 18, the loss
                    // is 2 %.
                    const uint32_t deltaSequence = rtcp.extendedHighestSequence - st.reportHighestSequence;
                    if (deltaSequence >= 1 && deltaSequence <= 0x7FFFFFFFu) {
                        const double lost = double(int64_t(rtcp.cumulativeLost) - st.reportCumulativeLost);
                        // Duplicates can make the cumulative count fall, so a negative difference
                        // is held at 0.
                        st.reportLoss = std::clamp(lost * 100.0 / double(deltaSequence), 0.0, 100.0);
                    }
                }
                st.haveReport = true;
                st.reportCumulativeLost = rtcp.cumulativeLost;
                st.reportHighestSequence = rtcp.extendedHighestSequence;
                st.lastReportCount = rtcp.reportCount;
            }
            s.reportLossPercent = st.reportLoss;

            // REMB is given in bits per second.
            if (rtcp.hasRemb) s.rembKbps = double(rtcp.remb) / 1000.0;
            if (rtcp.hasRoundTrip) s.rttMs = rtcp.roundTripMs;
            if (peer->estimator && peer->videoOpen) {
                const auto path = peer->estimator->snapshot();
                s.pathKbps = path.estimateKbps;
                s.pathChange = path.change;
                s.pacingKbps = peer->pacing->pacer().rateKbps();
                s.pacingWaitMs = peer->pacing->pacer().oldestWaitMs();
            }
        } catch (const std::exception& e) {
            logFormat("Peer {}: falha ao ler estatísticas: {}", peer->id, e.what());
        }
    }
    // Runs after the loop with no lock held, so each statistics pass also checks the routes and
    // calls viewersChanged.
    reroute();
    return result;
}

} // namespace tz
