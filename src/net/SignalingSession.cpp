/*
 * Keeps one room connection alive through a state machine that advances on each tick. An attempt
 * opens the socket, sends hello, answers the welcome with publish, and goes live once the room
 * announces this sender's own id. Handlers on the connection's thread leave flags, the pending
 * room event and the time of the last message; tick takes the flags and decides on pings, retries
 * and giving up. The phase changes only in start, tick and stop, and tick does nothing while it is
 * Idle.
 */
#include "net/SignalingSession.h"

#include "base/Log.h"
#include "base/LogText.h"
#include "net/RoomLinks.h"

#include <algorithm>

namespace tz {
namespace {

constexpr int64_t kPingIntervalMs = 30'000;
constexpr int64_t kNotReadyMs = 10'000;
// Longer than two ping intervals: with pings 30 and 60 seconds after the last message, the second
// still has 15 seconds to be answered.
constexpr int64_t kSilentMs = 75'000;
// Counted from the first loss, across all retries, not from the latest attempt.
constexpr int64_t kGiveUpMs = 50'000;
// The delay doubles up to the maximum: 1, 2, 4, 8, 8 seconds, and so on, until the session is live
// again.
constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kMaxBackoffMs = 8000;

} // namespace

SignalingSession::SignalingSession(ISignalingConnection& connection, ISignalingPeers& peers,
                                   const IClock& clock)
    : connection_(connection), peers_(peers), clock_(clock) {
    connection_.onOpen = [this] { opened_ = true; };
    connection_.onMessage = [this](const std::string& text) { onText(text); };
    connection_.onClosed = [this] { closed_ = true; };
}

SignalingSession::~SignalingSession() {
    // Closing comes first because the handlers capture this and run on the connection's thread;
    // replacing a std::function while it is being called would be a data race.
    connection_.close();
    connection_.onOpen = nullptr;
    connection_.onMessage = nullptr;
    connection_.onClosed = nullptr;
}

void SignalingSession::start(SignalingParams params) {
    params_ = std::move(params);
    phase_ = SignalingPhase::Connecting;
    backoffMs_ = kFirstBackoffMs;
    reconnectStart_ = 0;
    retryAt_ = 0;
    connectAttempt();
}

void SignalingSession::connectAttempt() {
    // Cleared before connecting, so that signals left from the previous attempt are not taken for
    // this one.
    opened_ = false;
    closed_ = false;
    published_ = false;
    attemptStart_ = clock_.ticksNow();
    auto url = signalingUrl(params_.serverUrl, params_.room.code, params_.room.ownerToken);
    if (url && connection_.connect(*url)) return;
    if (!url) connection_.close();
    // A bad address or a refused connect is reported as a closed connection, so the next tick
    // schedules the retry in the same way as for a real loss.
    closed_ = true;
}

SignalingTick SignalingSession::tick() {
    SignalingTick result;
    SignalingPhase phase = phase_;
    if (phase == SignalingPhase::Idle) return result;
    const int64_t now = clock_.ticksNow();

    if (opened_.exchange(false)) {
        // Before the hello, so that viewers announced in reply to it are not dropped along with
        // the old ones.
        peers_.dropAll();
        connection_.send(helloMessage(params_.displayName, params_.selfId, params_.room.key));
        lastMessage_ = now;
        nextPing_ = now + clock_.msToTicks(kPingIntervalMs);
    }
    if (published_.exchange(false)) {
        // Only a return after a loss sets reconnected; becameLive is set for the first time live
        // as well.
        if (phase == SignalingPhase::Reconnecting) {
            logLine("Sinalização: reconectado");
            result.reconnected = true;
        }
        if (phase != SignalingPhase::Live) result.becameLive = true;
        phase = SignalingPhase::Live;
        reconnectStart_ = 0;
        retryAt_ = 0;
        backoffMs_ = kFirstBackoffMs;
    }
    if (phase == SignalingPhase::Live && now >= nextPing_) {
        connection_.send(pingMessage());
        nextPing_ = now + clock_.msToTicks(kPingIntervalMs);
    }

    // While reconnecting, retryAt_ is 0 only when an attempt is under way. Without that test the
    // old attemptStart_ would count as a time-out during the pause, and each tick would push the
    // retry further away.
    const bool notReady = (phase == SignalingPhase::Connecting ||
                           (phase == SignalingPhase::Reconnecting && retryAt_ == 0)) &&
                          now - attemptStart_ > clock_.msToTicks(kNotReadyMs);
    const bool silent = phase == SignalingPhase::Live && now - lastMessage_ > clock_.msToTicks(kSilentMs);
    const bool closed = closed_.exchange(false);
    if (notReady || closed || silent) {
        const char* reason = notReady ? "não ficou pronta a tempo" : silent ? "muda (sem resposta ao ping)" : "perdida";
        logFormat("Sinalização: conexão {}; nova tentativa em {} ms", reason, backoffMs_);
        connection_.close();
        phase = SignalingPhase::Reconnecting;
        // Set at the first loss only; failed retries must not restart the give-up time.
        if (reconnectStart_ == 0) reconnectStart_ = now;
        retryAt_ = now + clock_.msToTicks(backoffMs_);
        backoffMs_ = std::min(backoffMs_ * 2, kMaxBackoffMs);
        result.connectionLost = true;
    }
    // Stored before the steps below, because stop sets the phase to Idle and a later write would
    // undo it.
    phase_ = phase;

    if (phase == SignalingPhase::Reconnecting) {
        if (reconnectStart_ != 0 && now - reconnectStart_ > clock_.msToTicks(kGiveUpMs)) {
            result.gaveUp = true;
            stop();
        } else if (retryAt_ != 0 && now >= retryAt_) {
            // Zero marks the attempt as started, which turns on the not-ready time-out above.
            retryAt_ = 0;
            connectAttempt();
        }
    }
    return result;
}

void SignalingSession::stop() {
    connection_.close();
    phase_ = SignalingPhase::Idle;
    reconnectStart_ = 0;
    retryAt_ = 0;
    opened_ = false;
    closed_ = false;
    published_ = false;
    // Nothing of this room may reach the next.
    owner_ = false;
    roomEvent_ = RoomEndReason::None;
    lastMessage_ = 0;
    // ownId_ is a string shared with the connection's thread, so it needs the lock; the other
    // shared fields cleared here are set without it.
    std::lock_guard lock(mutex_);
    ownId_.clear();
}

bool SignalingSession::send(const std::string& text) { return connection_.send(text); }

// Reading also clears the event, so each is handed out once; a newer event replaces one not yet
// taken.
RoomEndReason SignalingSession::takeRoomEvent() { return roomEvent_.exchange(RoomEndReason::None); }

void SignalingSession::clearRoomEvent() { roomEvent_ = RoomEndReason::None; }

std::string SignalingSession::ownId() const {
    std::lock_guard lock(mutex_);
    return ownId_;
}

void SignalingSession::onText(const std::string& text) {
    // Any text proves the connection alive, even one that routing then drops. That is why pong has
    // nothing to do.
    lastMessage_ = clock_.ticksNow();
    routeSignalingMessage(text, *this, peers_);
}

void SignalingSession::welcome(const std::string& id, bool owner, std::optional<int64_t> version) {
    // A missing version compares unequal too, so it ends as a mismatch, and nothing is published.
    if (version != kSignalingProtocolVersion) {
        roomEvent_ = RoomEndReason::ProtocolMismatch;
        return;
    }
    {
        // The id must be stored before publish goes out, since publisherPresent compares the
        // room's announcement with it.
        std::lock_guard lock(mutex_);
        ownId_ = id;
    }
    owner_ = owner;
    logFormat("Sala: entrou como {}{}", clipForLog(id), owner ? " (dono)" : "");
    connection_.send(publishMessage());
}

// Other senders' announcements are ignored; only this sender's own proves that publishing worked.
// The empty check keeps a cleared id from matching.
void SignalingSession::publisherPresent(const std::string& id, const std::string&) {
    bool own;
    {
        std::lock_guard lock(mutex_);
        own = !ownId_.empty() && id == ownId_;
    }
    if (own) published_ = true;
}

void SignalingSession::publisherLeft(const std::string&) {}

void SignalingSession::roomEnded(RoomEndReason reason) { roomEvent_ = reason; }
void SignalingSession::pong() {}

} // namespace tz
