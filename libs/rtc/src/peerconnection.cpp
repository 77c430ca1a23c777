/*
 * Forwards the public connection interface to a shared impl::PeerConnectionImpl, which holds the
 * state and does the work. Arguments taken by value are moved on and results are handed back
 * unchanged, so the checks and exceptions are those of the implementation. The one sequence added
 * here is in the destructor.
 */
#include "rtc/peerconnection.hpp"

#include "peerconnectionimpl.hpp"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}

PeerConnection::PeerConnection(Configuration config)
    : mImpl(std::make_shared<impl::PeerConnectionImpl>(std::move(config))) {}

PeerConnection::~PeerConnection() {
    // The teardown runs on the library's thread and keeps the implementation alive.
    mImpl->resetCallbacks();
    // Comes after the callbacks are cleared, because close() posts a task that reports the Closed
    // state, and the caller's objects may be gone by the time it runs. A second close() after an
    // explicit one has no effect.
    mImpl->close();
}

shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    return mImpl->addTrack(std::move(description));
}

void PeerConnection::setLocalDescription(Description::Type type) { mImpl->setLocalDescription(type); }

void PeerConnection::setRemoteDescription(Description description) {
    mImpl->setRemoteDescription(std::move(description));
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
    mImpl->addRemoteCandidate(std::move(candidate));
}

optional<Description> PeerConnection::localDescription() const { return mImpl->localDescription(); }
optional<Description> PeerConnection::remoteDescription() const { return mImpl->remoteDescription(); }

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    mImpl->onLocalDescription(std::move(callback));
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    mImpl->onLocalCandidate(std::move(callback));
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
    mImpl->onStateChange(std::move(callback));
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    mImpl->onGatheringStateChange(std::move(callback));
}

PeerConnection::State PeerConnection::state() const { return mImpl->state(); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return mImpl->gatheringState(); }

// Either pointer may be null when only one side is wanted.
bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    return mImpl->getSelectedCandidatePair(local, remote);
}

void PeerConnection::close() { mImpl->close(); }
void PeerConnection::resetCallbacks() { mImpl->resetCallbacks(); }

} // namespace rtc
