#pragma once

#include "candidate.hpp"
#include "common.hpp"
#include "configuration.hpp"
#include "description.hpp"
#include "track.hpp"

namespace rtc {

namespace impl {
class PeerConnectionImpl;
}

// One WebRTC connection, offering side: every media section bundled on one ICE
// (libnice) and DTLS-SRTP (OpenSSL, libsrtp2) transport with rtcp-mux.
class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class GatheringState { New, InProgress, Complete };

    PeerConnection();
    PeerConnection(Configuration config);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Adds a media section; must precede the offer.
    shared_ptr<Track> addTrack(Description::Media description);

    // Unspec or Offer without a remote description: creates the offer, delivers it
    // through onLocalDescription and starts gathering candidates.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Applies the answer; throws on an unusable one.
    void setRemoteDescription(Description description);
    // Adds a trickled remote candidate; throws on a malformed one.
    void addRemoteCandidate(Candidate candidate);

    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;

    void onLocalDescription(std::function<void(Description description)> callback);
    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onStateChange(std::function<void(State state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);

    State state() const;
    GatheringState gatheringState() const;
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);

    void close();
    void resetCallbacks();

private:
    shared_ptr<impl::PeerConnectionImpl> mImpl;
};

} // namespace rtc
