/*
 * Forwards every call to the TrackImpl it shares, holding no other state, so the rules on threads,
 * closing and exceptions are those of the implementation. The pointer is used without a check and
 * must not be null.
 */
#include "rtc/track.hpp"

#include "trackimpl.hpp"

namespace rtc {

Track::Track(shared_ptr<impl::TrackImpl> impl) : mImpl(std::move(impl)) {}

// Destroying this object does not close the track: the implementation lives on while another owner
// holds it.
Track::~Track() = default;

string Track::mid() const { return mImpl->mid(); }
Description::Direction Track::direction() const { return mImpl->direction(); }
Description::Media Track::description() const { return mImpl->description(); }

bool Track::isOpen() const { return mImpl->isOpen(); }
bool Track::isClosed() const { return mImpl->isClosed(); }
void Track::close() { mImpl->close(); }

void Track::onOpen(std::function<void()> callback) { mImpl->onOpen(std::move(callback)); }
void Track::onClosed(std::function<void()> callback) { mImpl->onClosed(std::move(callback)); }
void Track::resetCallbacks() { mImpl->resetCallbacks(); }

void Track::setMediaHandler(shared_ptr<MediaHandler> handler) { mImpl->setMediaHandler(std::move(handler)); }
shared_ptr<MediaHandler> Track::getMediaHandler() { return mImpl->getMediaHandler(); }

void Track::sendFrame(const byte* data, size_t size, FrameInfo info) { mImpl->sendFrame(data, size, info); }
// The buffer is handed on by move, whereas the pointer form above is copied into a pooled message.
void Track::sendFrame(binary data, FrameInfo info) { mImpl->sendFrame(std::move(data), info); }
bool Track::send(message_ptr message) { return mImpl->send(std::move(message)); }
bool Track::send(const byte* data, size_t size) { return mImpl->send(data, size); }

} // namespace rtc
