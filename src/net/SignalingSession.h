#pragma once
// The signaling between the connection to a room and the viewers' peers, both ways: every
// message in and out, and the liveness rules (hello, publication, ping, silence,
// reconnection with back-off). The broadcast owns one for its whole life and only reacts
// to what its tick reports; stop forgets the room, so that each one starts afresh.
//
// Threads:
// - start(), tick(), stop() and the room-event calls belong to the GUI thread; only
//   start(), tick() and stop() connect or close.
// - Incoming messages are routed on the connection's thread: the viewers' go straight to
//   ISignalingPeers, without any lock of the session held.
// - send() may be called from any thread (the PeerManager sends offers and candidates
//   from the WebRTC library's threads).
//
// What the broadcast does with it: when the room setup result is taken, start(params)
// (the first attempt); stop() on every ending (the owner's "end" goes out with
// send(endMessage()) first). Its tick, while Connecting, Live or Reconnecting:
//   1. if (auto r = session.takeRoomEvent(); r != RoomEndReason::None) -> fail with the
//      text for r (closed, kicked, full, pubfull, protocol mismatch, locked); stop().
//   2. SignalingTick t = session.tick();
//      t.becameLive      -> state Live (t.reconnected: it came back from Reconnecting;
//                           "Sinalização: reconectado" is already logged)
//      t.connectionLost  -> state Reconnecting (the line with the reason is logged)
//      t.gaveUp          -> fail with kSignalingGaveUpText; the session is Idle
//   session.phase() always says where the connection stands.
#include "base/Clock.h"
#include "net/RoomApi.h"
#include "net/SignalingConnection.h"
#include "net/SignalingMessages.h"
#include "net/SignalingPeers.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tz {

// The end message when the service stayed unreachable for 50 s.
inline constexpr const char* kSignalingGaveUpText =
    "Sem conexão com o servidor por quase 1 minuto: sua transmissão parou. Confira a internet e "
    "transmita de novo.";

enum class SignalingPhase { Idle, Connecting, Live, Reconnecting };

struct SignalingParams {
    std::string serverUrl;
    RoomInfo room;           // code, owner token (when this sender created it), key
    std::string displayName; // the user's name, sent in hello
    std::string selfId;      // the run's 16-character identifier; omitted when empty
};

// What one tick changed.
struct SignalingTick {
    bool becameLive = false;     // the service echoed this sender's publication
    bool reconnected = false;    // ... coming back from Reconnecting
    bool connectionLost = false; // lost, silent or not ready: a new attempt is scheduled
    bool gaveUp = false;         // 50 s since the first failure: the transmission must end
};

class SignalingSession final : public ISignalingOut, private ISignalingEvents {
public:
    // The connection must outlive the session, and the peers must be there while the
    // connection is open. The session installs its handlers into the connection now and
    // removes them when destroyed; it never calls the peers from its destructor.
    SignalingSession(ISignalingConnection& connection, ISignalingPeers& peers, const IClock& clock);
    ~SignalingSession() override;
    SignalingSession(const SignalingSession&) = delete;
    SignalingSession& operator=(const SignalingSession&) = delete;

    // The first attempt, once the room setup has succeeded: phase Connecting.
    void start(SignalingParams params);
    SignalingTick tick();
    // Closes the connection without sending anything; phase Idle, and no id, ownership
    // or room event of this room is left. (The owner's "end" is sent with
    // send(endMessage()) before.)
    void stop();

    // Sends one message if the connection is open; false otherwise. Any thread.
    bool send(const std::string& text) override;

    // The pending room event, exchanged with None. A later event replaces one not yet taken.
    RoomEndReason takeRoomEvent();
    void clearRoomEvent();

    SignalingPhase phase() const { return phase_; }
    std::string ownId() const;
    bool isOwner() const { return owner_; }
    // Ticks of the last received text (any message).
    int64_t lastMessageTicks() const { return lastMessage_; }

private:
    void connectAttempt();
    void onText(const std::string& text);

    // ISignalingEvents: the routing's effects on the room.
    void welcome(const std::string& id, bool owner, std::optional<int64_t> version) override;
    void publisherPresent(const std::string& id, const std::string& name) override;
    void publisherLeft(const std::string& id) override;
    void roomEnded(RoomEndReason reason) override;
    void pong() override;

    ISignalingConnection& connection_;
    ISignalingPeers& peers_;
    const IClock& clock_;

    // Set on the connection thread, consumed by the tick.
    std::atomic<bool> opened_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> published_{false};
    std::atomic<int64_t> lastMessage_{0};
    std::atomic<bool> owner_{false};
    std::atomic<RoomEndReason> roomEvent_{RoomEndReason::None};
    mutable std::mutex mutex_; // the signaling lock: guards ownId_
    std::string ownId_;

    // GUI thread only (phase_ is atomic so other threads may read it).
    SignalingParams params_;
    std::atomic<SignalingPhase> phase_{SignalingPhase::Idle};
    int64_t attemptStart_ = 0;
    int64_t nextPing_ = 0;
    int64_t reconnectStart_ = 0; // 0 = none
    int64_t retryAt_ = 0;        // 0 = none
    int64_t backoffMs_ = 1000;
};

} // namespace tz
