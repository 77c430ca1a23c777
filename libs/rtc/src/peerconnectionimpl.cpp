/*
 * Drives one offering connection from its tracks through ICE and DTLS to SRTP. Public calls check
 * their arguments on the caller's thread and post the rest to the loop, where agent callbacks,
 * DTLS steps and the timer run. The offer leads to the agent, the answer to the DTLS transport, a
 * connected component to the handshake, and its end to the SRTP session and open tracks. mMutex
 * guards tracks and descriptions, mAgentMutex the agent and mSrtpMutex the session, because other
 * threads read them. Local close, remote close and failure all end in teardown().
 */
#include "peerconnectionimpl.hpp"

#include "logger.hpp"
#include "remote.hpp"
#include "trackimpl.hpp"

#include <agent.h>
#include <glib.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace rtc::impl {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr guint kTimerMs = 100;
constexpr guint kComponent = kIceComponent;
constexpr size_t kMaxWaitingDtlsBytes = 64 * 1024; // a few handshake flights

size_t totalSize(const std::vector<binary>& datagrams) {
    size_t total = 0;
    for (const auto& d : datagrams) total += d.size();
    return total;
}

string randomText(size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::random_device device;
    // The alphabet has 64 characters and sizeof also counts the terminating zero, so the last
    // valid index is 65 - 2 = 63. Each character thus carries 6 random bits.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    string out;
    for (size_t i = 0; i < length; ++i) out += alphabet[pick(device)];
    return out;
}

// Blocking name resolution to one numeric address (IPv4 first); nullopt when it fails.
// For the ICE servers only (the room service's, on the caller's thread): nothing a peer
// sent is ever looked up.
optional<string> resolve(const string& host) {
    if (isNumericAddress(host)) return host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return nullopt;
    optional<string> found;
    // The outer loop sets the preference: the whole list is searched for IPv4 before IPv6 is
    // considered, and once found is set the inner loop no longer runs.
    for (int family : {AF_INET, AF_INET6}) {
        for (addrinfo* ai = result; ai && !found; ai = ai->ai_next) {
            if (ai->ai_family != family) continue;
            char text[NI_MAXHOST];
            if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0,
                            NI_NUMERICHOST) == 0)
                found = string(text);
        }
    }
    freeaddrinfo(result);
    return found;
}

const char* typeName(NiceCandidateType type) {
    switch (type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
    default: return "host";
    }
}

// Goes through text so that Candidate's parser is the single place that fills its fields; it can
// therefore throw std::invalid_argument. An empty foundation is written as "0", because a missing
// first field would shift all the others by one.
Candidate toCandidate(const NiceCandidate* nc, const string& mid) {
    char address[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&nc->addr, address);
    string text = "candidate:" + string(nc->foundation[0] ? nc->foundation : "0") + " " +
                  std::to_string(nc->component_id) + " " +
                  (nc->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "UDP" : "TCP") + " " +
                  std::to_string(nc->priority) + " " + address + " " +
                  std::to_string(nice_address_get_port(&nc->addr)) + " typ " + typeName(nc->type);
    return Candidate(text, mid);
}

// GLib trampolines; the connection outlives its agent's signal handlers (they are
// disconnected in teardown on the loop thread).
void onNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer self) {
    static_cast<PeerConnectionImpl*>(self)->handleLocalCandidate(candidate);
}
void onGatheringDone(NiceAgent*, guint, gpointer self) {
    static_cast<PeerConnectionImpl*>(self)->handleGatheringDone();
}
void onComponentState(NiceAgent*, guint, guint, guint state, gpointer self) {
    static_cast<PeerConnectionImpl*>(self)->handleComponentState(state);
}
// The buffer is valid only during this call, so handleReceive copies whatever it keeps for later.
void onReceive(NiceAgent*, guint, guint, guint size, gchar* data, gpointer self) {
    static_cast<PeerConnectionImpl*>(self)->handleReceive(reinterpret_cast<const byte*>(data), size);
}

} // namespace

// The certificate and ICE credentials are made once per connection. The offer announces the
// credentials and createAgent gives the same strings to the agent; the peer's checks succeed only
// if both agree. At 6 bits a character, 8 and 24 characters give 48 and 144 bits, above the 24 and
// 128 that ICE demands.
PeerConnectionImpl::PeerConnectionImpl(Configuration config)
    : mConfig(std::move(config)), mCertificate(std::make_shared<Certificate>()),
      mLocalUfrag(randomText(8)), mLocalPwd(randomText(24)) {
    initSrtpOnce();
}

PeerConnectionImpl::~PeerConnectionImpl() {
    // Normally torn down on the loop thread by close(); this is the fallback when the
    // loop is already gone.
    if (!mTornDown) teardown();
}

// ---------------------------------------------------------------- caller side

shared_ptr<Track> PeerConnectionImpl::addTrack(Description::Media description) {
    std::lock_guard lock(mMutex);
    // The offer freezes the track list: dtlsConnected() matches track i with media section i of
    // the answer, so the order and number of tracks must not change afterwards.
    if (mLocal) throw std::logic_error("Tracks must be added before the offer is made");
    if (mState.load() == State::Closed) throw std::logic_error("The connection is closed");
    for (const auto& track : mTracks)
        if (track->mid() == description.mid())
            throw std::invalid_argument("A track with mid \"" + description.mid() + "\" exists");
    // The track gets a weak pointer back, since mTracks holds it strongly and two strong pointers
    // would keep each other alive.
    auto track = std::make_shared<TrackImpl>(weak_from_this(), std::move(description));
    mTracks.push_back(track);
    return std::make_shared<Track>(std::move(track));
}

void PeerConnectionImpl::setLocalDescription(Description::Type type) {
    if (type != Description::Type::Unspec && type != Description::Type::Offer)
        throw std::logic_error("Only the offering side is supported");
    // ActPass leaves the choice of the DTLS role to the answer; applyRemote() reads it from there.
    Description offer(Description::Type::Offer, Description::Role::ActPass);
    {
        std::lock_guard lock(mMutex);
        if (mState.load() == State::Closed) throw std::logic_error("The connection is closed");
        // A repeated call returns here without posting anything, so there is no second offer
        // callback and no second agent.
        if (mLocal) return; // one offer per connection
        if (mTracks.empty()) throw std::logic_error("No media to offer");
        offer.setIceAttributes(mLocalUfrag, mLocalPwd);
        offer.setFingerprint("sha-256", mCertificate->fingerprint());
        string bundle = "group:BUNDLE";
        for (const auto& track : mTracks) bundle += " " + track->mid();
        offer.addSessionAttribute(bundle);
        offer.addSessionAttribute("msid-semantic:WMS *");
        offer.addSessionAttribute("ice-options:trickle");
        for (const auto& track : mTracks) {
            auto media = track->description();
            const auto& attrs = media.attributes();
            for (const char* needed : {"rtcp-mux", "rtcp-rsize"})
                if (std::find(attrs.begin(), attrs.end(), needed) == attrs.end())
                    media.addAttribute(needed);
            offer.addMedia(std::move(media));
        }
        // With BUNDLE all media share one transport, so every local candidate is reported under
        // the first track's mid. It is set before the tasks that lead to an agent are posted,
        // which is why the loop thread can read it without the lock.
        mBundleMid = mTracks.front()->mid();
        // Setting mLocal ends the time for addTrack() and lets setRemoteDescription() through. It
        // is a copy, as the offer itself is moved into the callback's task below.
        mLocal = offer;
    }

    // Resolved after mMutex is released, because a lookup can block for long and the loop thread
    // takes the same mutex. A server that cannot be resolved is left out and the others are still
    // used.
    std::vector<ResolvedServer> servers;
    for (const auto& server : mConfig.iceServers) {
        auto address = resolve(server.hostname);
        if (!address) {
            RTC_LOG(Warning, "ICE server \"" + server.hostname + "\" could not be resolved; skipped");
            continue;
        }
        ResolvedServer resolved;
        resolved.turn = server.type == IceServer::Type::Turn;
        resolved.address = *address;
        resolved.port = server.port;
        resolved.username = server.username;
        resolved.password = server.password;
        resolved.relayType = server.relayType;
        servers.push_back(std::move(resolved));
    }

    // As libdatachannel's, the offer reaches its callback on the library's thread, after
    // this call returned; it comes before any candidate, as gathering starts only after
    // the callback returned.
    mLoopUse.loop().post([self = shared_from_this(), offer = std::move(offer)] {
        self->mLocalDescriptionCallback(offer);
    });
    // A separate task, so that a close() made inside the description callback is seen by
    // createAgent(), which then creates nothing. The captured shared pointer keeps the connection
    // alive until the task has run or is dropped.
    mLoopUse.loop().post([self = shared_from_this(), servers = std::move(servers)]() mutable {
        self->createAgent(std::move(servers));
    });
}

void PeerConnectionImpl::setRemoteDescription(Description description) {
    {
        std::lock_guard lock(mMutex);
        if (mState.load() == State::Closed) throw std::logic_error("The connection is closed");
        if (!mLocal) throw std::logic_error("A remote description needs a local offer first");
        if (mRemote) throw std::logic_error("Renegotiation is not supported");
        description.hintType(Description::Type::Answer);
        // Comes before the assignment: if it throws, mRemote stays empty and another answer can
        // still be given, whereas a stored one would make the next call fail as a renegotiation.
        checkAnswer(*mLocal, description, mCertificate->x509());
        mRemote = std::move(description);
    }
    mLoopUse.loop().post([self = shared_from_this()] { self->applyRemote(); });
}

void PeerConnectionImpl::addRemoteCandidate(Candidate candidate) {
    {
        // As libdatachannel's: candidates belong to the remote description.
        std::lock_guard lock(mMutex);
        if (!mRemote) throw std::logic_error("Got a remote candidate without remote description");
    }
    // An unknown type is the caller's error and throws, while the well-formed candidates that
    // cannot be used below are only logged and ignored.
    if (candidate.type() == Candidate::Type::Unknown)
        throw std::invalid_argument("Unknown ICE candidate type in \"" + candidate.candidate() + "\"");
    if (mState.load() == State::Closed) return;
    switch (remoteCandidateUse(candidate)) {
    case CandidateUse::Use: break;
    case CandidateUse::NotUdp:
        RTC_LOG(Debug, "ICE: ignored a candidate that is not UDP: " + candidate.candidate());
        return;
    case CandidateUse::OtherComponent:
        RTC_LOG(Debug, "ICE: ignored a candidate for component " + std::to_string(candidate.component()));
        return;
    case CandidateUse::Mdns:
        // Browsers hide host addresses behind mDNS names; the route is then found through
        // their reflexive candidates and the peer-reflexive ones their checks reveal.
        RTC_LOG(Debug, "ICE: skipped an mDNS candidate: " + candidate.candidate());
        return;
    case CandidateUse::NotNumeric:
        // Browsers send addresses; a name would make whoever relays candidates drive a
        // blocking lookup on the caller's (signaling) thread.
        RTC_LOG(Debug, "ICE: ignored a candidate whose address is not numeric");
        return;
    }
    // Copied before the move below. The braces of RemoteCandidate are evaluated from left to
    // right, so reading the address there would read a candidate already moved from.
    const string address = candidate.address();
    mLoopUse.loop().post([self = shared_from_this(),
                          remote = RemoteCandidate{std::move(candidate), address}] {
        // A candidate can get here before applyRemote(), because setRemoteDescription() posts that
        // task only after releasing the mutex and another thread may post in between. It then
        // waits in mPendingCandidates, which only loop tasks touch and which applyRemote() empties
        // in order.
        if (self->mRemoteApplied && self->mAgent) self->addRemoteOnLoop(remote);
        // The agent takes no more than this many in all (libnice's bound).
        else if (self->mPendingCandidates.size() < NICE_AGENT_MAX_REMOTE_CANDIDATES)
            self->mPendingCandidates.push_back(remote);
    });
}

optional<Description> PeerConnectionImpl::localDescription() const {
    std::lock_guard lock(mMutex);
    return mLocal;
}

optional<Description> PeerConnectionImpl::remoteDescription() const {
    std::lock_guard lock(mMutex);
    return mRemote;
}

bool PeerConnectionImpl::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    // Held until both candidates are converted: teardown() takes the agent away under this lock
    // before closing it, so lc and rc stay valid here. Either output pointer may be null, and the
    // outputs count only when true is returned.
    std::lock_guard lock(mAgentMutex);
    if (!mAgent) return false;
    NiceCandidate* lc = nullptr;
    NiceCandidate* rc = nullptr;
    if (!nice_agent_get_selected_pair(mAgent, mStreamId, kComponent, &lc, &rc) || !lc || !rc)
        return false;
    try {
        if (local) *local = toCandidate(lc, mBundleMid);
        if (remote) *remote = toCandidate(rc, mBundleMid);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void PeerConnectionImpl::close() {
    // close() and closeAfterRemoteEnd() share this flag; the first to set it does the whole
    // closing and the other returns.
    if (mClosing.exchange(true)) return;
    // The state changes at once, so that calls made after close() already see Closed. It bypasses
    // changeState(), which would run the user's callback on this thread; the task below reports
    // the state from the loop instead.
    const bool wasClosed = mState.exchange(State::Closed) == State::Closed;
    RTC_LOG(Debug, "Closing the connection");
    mLoopUse.loop().post([self = shared_from_this(), wasClosed] {
        self->teardown();
        std::vector<shared_ptr<TrackImpl>> tracks;
        {
            std::lock_guard lock(self->mMutex);
            // The list is copied so that mMutex is free while the tracks are told, and code
            // reached from there can take it.
            tracks = self->mTracks;
        }
        for (auto& track : tracks) track->closedByTransport();
        if (!wasClosed) self->mStateCallback(State::Closed);
    });
}

void PeerConnectionImpl::releaseOnLoop(shared_ptr<PeerConnectionImpl> impl) {
    if (!impl) return;
    // Fetched first, as impl is moved into the task. If that was the last reference, the
    // destructor runs on the loop thread, where teardown() can close the agent asynchronously.
    // After the loop has stopped, post() drops the task and the destructor runs on this thread.
    auto loop = impl->mLoopUse.shared();
    loop->post([impl = std::move(impl)]() mutable { impl.reset(); });
}

void PeerConnectionImpl::onLocalDescription(std::function<void(Description)> callback) {
    mLocalDescriptionCallback.set(std::move(callback));
}
void PeerConnectionImpl::onLocalCandidate(std::function<void(Candidate)> callback) {
    mLocalCandidateCallback.set(std::move(callback));
}
void PeerConnectionImpl::onStateChange(std::function<void(State)> callback) {
    mStateCallback.set(std::move(callback));
}
void PeerConnectionImpl::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    mGatheringCallback.set(std::move(callback));
}
// A callback that the loop has already copied out may still be running when this returns, because
// SynchronizedCallback invokes its copy outside the lock.
void PeerConnectionImpl::resetCallbacks() {
    mLocalDescriptionCallback.reset();
    mLocalCandidateCallback.reset();
    mStateCallback.reset();
    mGatheringCallback.reset();
}

bool PeerConnectionImpl::sendMedia(const Message& message) {
    if (message.type != Message::Binary && message.type != Message::Control) return false;
    shared_ptr<SrtpSession> srtp;
    {
        std::lock_guard lock(mSrtpMutex);
        // The copied pointer keeps the session alive while this packet is protected, even if
        // teardown() resets mSrtp meanwhile. It is null until the DTLS handshake is done, and
        // media sent before that is refused.
        srtp = mSrtp;
    }
    if (!srtp) return false;
    // One scratch buffer per sending thread, with room for the SRTP trailer, so that
    // protecting a packet allocates nothing once the largest packet was seen.
    thread_local binary packet;
    packet.reserve(message.size() + 160); // the largest SRTP/SRTCP trailer is 148 bytes
    // Protection rewrites the bytes in place and appends to them, while the message is const and
    // has to stay unchanged for its other holders.
    packet.assign(message.begin(), message.end());
    const bool ok = message.type == Message::Control ? srtp->protectRtcp(packet)
                                                     : srtp->protectRtp(packet);
    if (!ok) return false;
    // The result is not passed on: true from sendMedia() means that the packet was protected, and
    // one that the agent could not send counts as lost on the way.
    sendDatagram(packet.data(), packet.size());
    return true;
}

bool PeerConnectionImpl::sendDatagram(const byte* data, size_t size) {
    // The lock spans the send, so that teardown() cannot take and close the agent in the middle of
    // it. A negative result, such as before a pair is found, becomes false, which sendDtls()
    // answers by holding the record.
    std::lock_guard lock(mAgentMutex);
    if (!mAgent) return false;
    return nice_agent_send(mAgent, mStreamId, kComponent, guint(size), reinterpret_cast<const gchar*>(data)) >= 0;
}

// Loop thread. A record never overtakes one held before it: DTLS accepts reordering
// within a flight, but a finished flight ahead of its first half costs a retransmission.
void PeerConnectionImpl::sendDtls(const byte* data, size_t size) {
    if (!mHeldDtls.empty() && mIceConnected) flushHeldDtls();
    // The test for held records comes first: while some still wait, the new one is not even tried
    // and joins the end of the queue.
    if (mHeldDtls.empty() && sendDatagram(data, size)) return;
    // Beyond the bound the record is lost as on any network; DTLS retransmits its flight.
    if (totalSize(mHeldDtls) + size <= kMaxWaitingDtlsBytes) mHeldDtls.emplace_back(data, data + size);
}

// Loop thread, once ICE has a pair: the held flight goes out in order.
void PeerConnectionImpl::flushHeldDtls() {
    // Stops at the first refusal. With three records held and the second refused, sent is 1 and
    // the last two stay, in their order, for the next attempt.
    size_t sent = 0;
    while (sent < mHeldDtls.size() && sendDatagram(mHeldDtls[sent].data(), mHeldDtls[sent].size())) ++sent;
    mHeldDtls.erase(mHeldDtls.begin(), mHeldDtls.begin() + ptrdiff_t(sent));
}

// ---------------------------------------------------------------- loop thread

void PeerConnectionImpl::createAgent(std::vector<ResolvedServer> servers) {
    // The connection may have been closed between the posting of this task and its run, for
    // instance from the description callback.
    if (mTornDown || mState.load() == State::Closed) return;
    const auto options = NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    NiceAgent* agent = nice_agent_new_full(mLoopUse.loop().context(), NICE_COMPATIBILITY_RFC5245, options);
    if (!agent) {
        fail("ICE agent creation failed");
        return;
    }
    // Connectivity checks 5 ms apart (the least RFC 8445 allows; libnice waits 20 ms): a
    // viewer's first pair succeeding is its second or third check, so a join waited 20-40
    // ms here for nothing. A sender has one stream of one component per viewer.
    g_object_set(agent, "controlling-mode", TRUE, "ice-tcp", FALSE, "stun-pacing-timer", guint(5), nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
        g_object_set(agent, "upnp", FALSE, nullptr);

    const guint stream = nice_agent_add_stream(agent, 1);
    if (stream == 0) {
        // The agent is not yet in mAgent here, so teardown() would not find it and it has to be
        // released on the spot.
        g_object_unref(agent);
        fail("ICE stream creation failed");
        return;
    }
    // Replaces the credentials libnice generated by itself with those already announced in the
    // offer.
    nice_agent_set_local_credentials(agent, stream, mLocalUfrag.c_str(), mLocalPwd.c_str());

    // Every TURN server in the list is added, but only the first STUN server counts; later ones
    // are passed over without a message.
    bool stunSet = false;
    for (const auto& server : servers) {
        if (server.turn) {
            NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
            if (server.relayType == IceServer::RelayType::TurnTcp) type = NICE_RELAY_TYPE_TURN_TCP;
            if (server.relayType == IceServer::RelayType::TurnTls) type = NICE_RELAY_TYPE_TURN_TLS;
            if (!nice_agent_set_relay_info(agent, stream, kComponent, server.address.c_str(),
                                           server.port, server.username.c_str(),
                                           server.password.c_str(), type))
                RTC_LOG(Warning, "ICE: TURN server " + server.address + " was not accepted");
        } else if (!stunSet) {
            // libnice takes one STUN server
            g_object_set(agent, "stun-server", server.address.c_str(), "stun-server-port",
                         guint(server.port), nullptr);
            stunSet = true;
        }
    }

    // Handlers and the receive function are connected before gathering starts, so that no
    // candidate is missed. They get a plain this pointer, which teardown() also uses as the key to
    // disconnect them.
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(onNewCandidate), this);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(onComponentState), this);
    nice_agent_attach_recv(agent, stream, kComponent, mLoopUse.loop().context(), onReceive, this);
    {
        // The agent is published only after its setup, together with the stream id, since senders
        // on other threads read both under this lock. The loop thread reads mAgent without it,
        // because that pointer changes on the loop thread while the loop runs.
        std::lock_guard lock(mAgentMutex);
        mAgent = agent;
        mStreamId = stream;
    }
    // Reported before gathering is started, so that Complete cannot come ahead of InProgress.
    mGatheringState = GatheringState::InProgress;
    mGatheringCallback(GatheringState::InProgress);
    if (!nice_agent_gather_candidates(agent, stream)) fail("ICE candidate gathering failed");
}

void PeerConnectionImpl::applyRemote() {
    if (mTornDown || mState.load() == State::Closed || !mAgent) return;
    optional<Description> remote;
    {
        std::lock_guard lock(mMutex);
        remote = mRemote;
    }
    if (!remote) return;
    // active: the browser connects, we are the DTLS server; passive: we connect.
    const bool client = remote->role() != Description::Role::Active;
    try {
        // The transport keeps a plain this for sending. That holds because this connection owns
        // mDtls and teardown() resets it.
        mDtls = std::make_unique<DtlsTransport>(
            mCertificate, client, *remote->fingerprintAlgorithm(), *remote->fingerprint(),
            [this](const byte* data, size_t size) { sendDtls(data, size); });
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    nice_agent_set_remote_credentials(mAgent, mStreamId, remote->iceUfrag()->c_str(),
                                      remote->icePwd()->c_str());
    // From here on, addRemoteCandidate() tasks go straight to the agent. No such task can run
    // between this line and the emptying of mPendingCandidates, as both are on the loop thread.
    mRemoteApplied = true;
    // The user's callback may call close() here. That only posts the teardown, so mAgent and mDtls
    // stay valid for the rest of this method.
    changeState(State::Connecting);
    mConnectDeadline = std::chrono::steady_clock::now() + kConnectTimeout;

    // As for trickled candidates, a name is not looked up: this is the loop thread, which
    // every connection's media passes through.
    for (const auto& candidate : remote->candidates())
        if (remoteCandidateUse(candidate) == CandidateUse::Use) addRemoteOnLoop({candidate, candidate.address()});
    // Given to the agent after the candidates of the description itself. The clear() is needed
    // because a moved-from vector is not guaranteed to be empty.
    auto pending = std::move(mPendingCandidates);
    mPendingCandidates.clear();
    for (const auto& candidate : pending) addRemoteOnLoop(candidate);

    mTimer = g_timeout_source_new(kTimerMs);
    // The source owns a weak pointer on the heap, so a pending timer does not keep the connection
    // alive, and a tick after its end removes the source. The destroy function frees the pointer,
    // however the source ends.
    auto* weak = new std::weak_ptr<PeerConnectionImpl>(weak_from_this());
    g_source_set_callback(
        mTimer,
        [](gpointer data) -> gboolean {
            auto self = static_cast<std::weak_ptr<PeerConnectionImpl>*>(data)->lock();
            return self && self->handleTimer() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<PeerConnectionImpl>*>(data); });
    g_source_attach(mTimer, mLoopUse.loop().context());

    // ICE may have connected before mDtls existed, and handleComponentState() then had no client
    // to start. If it connects later, that method starts the handshake.
    if (mIceConnected && mDtls->isClient()) handleDtlsEvent(mDtls->start());
    auto early = std::move(mEarlyDtls);
    mEarlyDtls.clear();
    // Replays, in order of arrival, what the peer sent before its answer was applied. Any of these
    // datagrams can finish or fail the handshake, so the state is tested again before each.
    for (const auto& datagram : early) {
        if (mTornDown || !mDtls || mState.load() != State::Connecting) break;
        handleDtlsEvent(mDtls->incoming(datagram.data(), datagram.size()));
    }
}

void PeerConnectionImpl::addRemoteOnLoop(const RemoteCandidate& remote) {
    if (!mAgent) return;
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    switch (remote.candidate.type()) {
    case Candidate::Type::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case Candidate::Type::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case Candidate::Type::Relayed: type = NICE_CANDIDATE_TYPE_RELAYED; break;
    default: break;
    }
    NiceCandidate* nc = nice_candidate_new(type);
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->stream_id = mStreamId;
    nc->component_id = kComponent;
    nc->priority = remote.candidate.priority();
    // Copies at most what the fixed array holds and always terminates it.
    g_strlcpy(nc->foundation, remote.candidate.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&nc->addr, remote.address.c_str())) {
        nice_candidate_free(nc);
        return;
    }
    nice_address_set_port(&nc->addr, remote.candidate.port());
    // The related address is optional information: if it cannot be parsed, the candidate is still
    // added without it, and a missing port becomes 0.
    if (auto related = remote.candidate.relatedAddress())
        if (nice_address_set_from_string(&nc->base_addr, related->c_str()))
            nice_address_set_port(&nc->base_addr, remote.candidate.relatedPort().value_or(0));
    // The agent makes its own copy of the candidate, so both the list and nc are freed here
    // whether it was added or not.
    GSList* list = g_slist_append(nullptr, nc);
    const int added = nice_agent_set_remote_candidates(mAgent, mStreamId, kComponent, list);
    g_slist_free(list);
    nice_candidate_free(nc);
    if (added < 1)
        RTC_LOG(Debug, "ICE: remote candidate not added: " + remote.candidate.candidate());
}

void PeerConnectionImpl::handleLocalCandidate(void* niceCandidate) {
    if (mTornDown) return;
    auto* nc = static_cast<NiceCandidate*>(niceCandidate);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(mAgent, nc);
    if (!sdp) return;
    optional<Candidate> candidate;
    // The exception is caught here because sdp still has to go back through g_free, and because
    // this runs inside a GLib signal, which is C code. The callback is called only after that,
    // with a candidate that parsed.
    try {
        candidate.emplace(string(sdp), mBundleMid);
    } catch (const std::exception& e) {
        RTC_LOG(Warning, string("ICE: unusable local candidate: ") + e.what());
    }
    g_free(sdp);
    if (candidate) mLocalCandidateCallback(*candidate);
}

void PeerConnectionImpl::handleGatheringDone() {
    if (mTornDown) return;
    mGatheringState = GatheringState::Complete;
    mGatheringCallback(GatheringState::Complete);
}

void PeerConnectionImpl::handleComponentState(unsigned state) {
    if (mTornDown) return;
    RTC_LOG(Debug, string("ICE: component state ") + nice_component_state_to_string(NiceComponentState(state)));
    switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
        // CONNECTED and then READY can both arrive, so this branch may run more than once per
        // connection. Held records go out before start() can produce new ones. Without mDtls the
        // answer has not been applied yet, and applyRemote() looks at mIceConnected instead.
        mIceConnected = true;
        flushHeldDtls();
        if (mDtls && mDtls->isClient()) handleDtlsEvent(mDtls->start());
        break;
    case NICE_COMPONENT_STATE_CONNECTING:
        // A pair that stops answering is no state change (libdatachannel's ICE agent only
        // fails, once consent has not been renewed for a while).
        break;
    case NICE_COMPONENT_STATE_FAILED:
        mIceConnected = false;
        // Before the answer is applied the agent has no remote side to check, so a failure then
        // does not end the connection.
        if (mRemoteApplied) fail("ICE failed");
        break;
    default: break;
    }
}

void PeerConnectionImpl::handleReceive(const byte* data, size_t size) {
    if (mTornDown) return;
    switch (datagramKind(data, size)) {
    case DatagramKind::Dtls:
        if (mDtls) handleDtlsEvent(mDtls->incoming(data, size));
        else if (totalSize(mEarlyDtls) + size <= kMaxWaitingDtlsBytes) mEarlyDtls.emplace_back(data, data + size);
        return;
    case DatagramKind::Rtcp: {
        shared_ptr<SrtpSession> srtp;
        {
            std::lock_guard lock(mSrtpMutex);
            srtp = mSrtp;
        }
        // No keys yet, so the packet cannot be decrypted and is dropped.
        if (!srtp) return;
        // Unprotecting works in place, and the received buffer is const and belongs to the agent.
        binary packet(data, data + size);
        if (srtp->unprotectRtcp(packet)) deliverRtcp(std::move(packet));
        return;
    }
    case DatagramKind::Rtp: // a sender has no use for it
    case DatagramKind::Other: return;
    }
}

void PeerConnectionImpl::deliverRtcp(binary packet) {
    std::vector<shared_ptr<TrackImpl>> tracks;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
    }
    // The qualification is needed: a plain deliverRtcp would find this member function first and
    // hide the free one.
    impl::deliverRtcp(tracks, packet);
}

void PeerConnectionImpl::handleDtlsEvent(DtlsTransport::Event event) {
    switch (event) {
    case DtlsTransport::Event::Connected: dtlsConnected(); break;
    case DtlsTransport::Event::Failed: fail("DTLS failed: " + mDtls->failure()); break;
    case DtlsTransport::Event::Closed:
        RTC_LOG(Info, "The remote peer closed the connection");
        // As libdatachannel's: Disconnected, then the connection closes for good.
        changeState(State::Disconnected);
        closeAfterRemoteEnd();
        break;
    default: break;
    }
}

void PeerConnectionImpl::dtlsConnected() {
    shared_ptr<SrtpSession> srtp;
    try {
        srtp = std::make_shared<SrtpSession>(mDtls->keys());
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    {
        // The session is stored before Connected is reported, so that a state callback or an
        // opened track that sends at once finds it.
        std::lock_guard lock(mSrtpMutex);
        mSrtp = srtp;
    }
    changeState(State::Connected);
    std::vector<std::pair<shared_ptr<TrackImpl>, bool>> tracks;
    {
        std::lock_guard lock(mMutex);
        // Tracks and answer sections are matched by position. With three tracks and an answer of
        // two sections, the third track gets false and is not opened; the same goes for a section
        // marked as removed.
        for (size_t i = 0; i < mTracks.size(); ++i) {
            const auto* media = mRemote && int(i) < mRemote->mediaCount()
                                    ? std::get<0>(mRemote->media(int(i)))
                                    : nullptr;
            tracks.emplace_back(mTracks[i], media && !media->isRemoved());
        }
    }
    // Opened outside mMutex, and the state is read again for each track, since another thread may
    // close the connection between two of them.
    for (auto& [track, accepted] : tracks)
        if (accepted && mState.load() == State::Connected) track->open();
}

// Each tick does two jobs: it lets DTLS retransmit a lost flight and enforces the connect
// deadline. False makes the source end. The timer lives only while the state is Connecting, so it
// stops once the connection is up.
bool PeerConnectionImpl::handleTimer() {
    if (mTornDown) return false;
    const State state = mState.load();
    if (state == State::Closed || state == State::Failed) {
        releaseTimer();
        return false;
    }
    if (mDtls) handleDtlsEvent(mDtls->handleTimeout());
    // Read again rather than taken from state above, because the DTLS event may just have
    // connected or failed the connection. The same holds for the read after the deadline check.
    if (mState.load() == State::Connecting && std::chrono::steady_clock::now() > mConnectDeadline) {
        fail("no connection within " + std::to_string(kConnectTimeout.count()) + " s");
    }
    const State now = mState.load();
    if (now != State::Connecting) {
        releaseTimer();
        return false;
    }
    return true;
}

// The context's reference goes with destroy; ours, taken by g_timeout_source_new, must
// be dropped too, or every connection leaves its timer source behind.
void PeerConnectionImpl::releaseTimer() {
    if (!mTimer) return;
    // Also reached from the timer's own callback. GLib holds its own reference during the
    // dispatch, so the source outlives this call, and the G_SOURCE_REMOVE that follows finds it
    // already destroyed and does nothing more.
    g_source_destroy(mTimer);
    g_source_unref(mTimer);
    mTimer = nullptr;
}

// Closed is final, Failed can only become Closed, and a repeated state brings no callback. A
// failed exchange reloads previous and applies these rules again: if close() stores Closed while
// the loop moves from Connecting to Failed, the second round returns without reporting Failed.
void PeerConnectionImpl::changeState(State state) {
    State previous = mState.load();
    do {
        if (previous == state || previous == State::Closed) return;
        if (previous == State::Failed && state != State::Closed) return;
    } while (!mState.compare_exchange_weak(previous, state));
    mStateCallback(state);
}

void PeerConnectionImpl::fail(const string& why) {
    const State state = mState.load();
    if (state == State::Failed || state == State::Closed) return;
    RTC_LOG(Warning, "Connection failed: " + why);
    // Taken from the state before the change, as it tells whether tracks may have been opened.
    // These then hear of the end here and again in closeAfterRemoteEnd(), so a track can get
    // closedByTransport() twice.
    const bool wasOpen = state == State::Connected || state == State::Disconnected;
    changeState(State::Failed);
    if (wasOpen) {
        std::vector<shared_ptr<TrackImpl>> tracks;
        {
            std::lock_guard lock(mMutex);
            tracks = mTracks;
        }
        for (auto& track : tracks) track->closedByTransport();
    }
    // As libdatachannel's: a failed connection then closes.
    closeAfterRemoteEnd();
}

void PeerConnectionImpl::closeAfterRemoteEnd() {
    // A state callback for Failed or Disconnected may already have called close(). In that case
    // its task does the rest and nothing is done here.
    if (mClosing.exchange(true)) return;
    std::vector<shared_ptr<TrackImpl>> tracks;
    {
        std::lock_guard lock(mMutex);
        tracks = mTracks;
    }
    // Here the tracks are told first, then Closed is reported, and the teardown follows as a task;
    // close() tears down first.
    for (auto& track : tracks) track->closedByTransport();
    changeState(State::Closed);
    // not from inside the agent's own receive callback
    mLoopUse.loop().post([self = shared_from_this()] { self->teardown(); });
}

void PeerConnectionImpl::teardown() {
    if (mTornDown) return;
    // Set before anything is released, so that agent callbacks and timer ticks that still arrive
    // return at once, and a second teardown, as from the destructor, does nothing.
    mTornDown = true;
    releaseTimer();
    if (mDtls) mDtls->shutdown(); // close_notify, while the agent can still send it
    NiceAgent* agent = nullptr;
    {
        // Once the lock is released, no sender is inside nice_agent_send and later ones find a
        // null agent. The agent itself can then be closed without holding the mutex.
        std::lock_guard lock(mAgentMutex);
        agent = mAgent;
        mAgent = nullptr;
    }
    {
        std::lock_guard lock(mSrtpMutex);
        mSrtp.reset();
    }
    if (agent) {
        // From here no signal or received datagram can reach this object, which matters because
        // the asynchronous close below may finish after the connection is gone.
        g_signal_handlers_disconnect_by_data(agent, this);
        nice_agent_attach_recv(agent, mStreamId, kComponent, mLoopUse.loop().context(), nullptr, nullptr);
        if (mLoopUse.loop().onLoopThread()) {
            // Let the agent release its TURN allocations; it keeps the loop alive meanwhile.
            auto* use = new LoopUse(mLoopUse.shared());
            nice_agent_close_async(
                agent,
                [](GObject* source, GAsyncResult*, gpointer data) {
                    // The agent goes first and the loop use after it, so that Cleanup() cannot
                    // stop the loop while the agent still exists.
                    g_object_unref(source);
                    delete static_cast<LoopUse*>(data);
                },
                use);
        } else {
            g_object_unref(agent); // the loop is gone: nothing would complete an asynchronous close
        }
    }
    // Dropped only after the agent is detached, so that nothing can call into the transport any
    // more. Records still held, including a close_notify that could not be sent, are discarded
    // with the queues.
    mDtls.reset();
    mEarlyDtls.clear();
    mHeldDtls.clear();
}

} // namespace rtc::impl
