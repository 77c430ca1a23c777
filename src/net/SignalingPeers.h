#pragma once
// The viewers' side of signaling, both ways: what the routing of incoming messages hands
// on, and where the viewers' own messages leave.
#include "net/SignalingMessages.h"

#include <string>

namespace tz {

// Implemented by the PeerManager. Called on the connection thread; ids are the service's.
class ISignalingPeers {
public:
    virtual ~ISignalingPeers() = default;
    virtual void join(const std::string& id, const std::string& name) = 0;     // "joined"
    virtual void leave(const std::string& id) = 0;                             // "left"
    virtual void applyAnswer(const std::string& id, const std::string& sdp) = 0;
    virtual void addRemoteCandidate(const std::string& id, const std::string& cand,
                                    const std::string& mid) = 0;
    // quality High, Low or Off; screenHeight in pixels (1..4320) or 0; sound wanted.
    virtual void setWish(const std::string& id, ViewerQuality quality, int screenHeight, bool sound) = 0;
    // Every viewer goes: called on the GUI thread when a (re)opened connection is taken,
    // since the service announces the viewers again.
    virtual void dropAll() = 0;
};

// Where the PeerManager's messages (offers, candidates, "aud", "kick") leave: the signaling
// session, on the connection the viewers' messages came in on. Any thread; false when
// the connection is not open.
class ISignalingOut {
public:
    virtual ~ISignalingOut() = default;
    virtual bool send(const std::string& text) = 0;
};

} // namespace tz
