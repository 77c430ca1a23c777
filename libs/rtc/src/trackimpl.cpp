/*
 * Moves media between a caller and the peer connection through an optional chain of handlers. The
 * sendFrame and send overloads end in outgoingLocked, which runs the chain under mSendMutex and
 * passes what remains to transportSend, the one place that reaches the connection. Incoming RTCP
 * goes from deliverRtcp through incomingRtcp into the same handler. Two flags gate both ways, and
 * a closed track does not open again.
 */
#include "trackimpl.hpp"

#include "logger.hpp"
#include "peerconnectionimpl.hpp"
#include "remote.hpp"

#include <algorithm>
#include <stdexcept>

namespace rtc::impl {
// mSsrcs reads the member mDescription, since the parameter has been moved from by then; this
// relies on mDescription being declared before mSsrcs.
TrackImpl::TrackImpl(weak_ptr<PeerConnectionImpl> connection, Description::Media description)
    : mConnection(std::move(connection)), mDescription(std::move(description)),
      mSsrcs(mDescription.getSSRCs()),
      // Handlers call `send` only while the chain runs, inside a call on this track.
      mSendCallback([this](message_ptr message) { transportSend(message); }) {}

TrackImpl::~TrackImpl() = default;

string TrackImpl::mid() const { return mDescription.mid(); }
Description::Direction TrackImpl::direction() const { return mDescription.direction(); }
Description::Media TrackImpl::description() const { return mDescription; }

bool TrackImpl::isOpen() const { return mOpen.load(); }
bool TrackImpl::isClosed() const { return mClosed.load(); }

void TrackImpl::close() { closedByTransport(); }

void TrackImpl::onOpen(std::function<void()> callback) { mOpenCallback.set(std::move(callback)); }
void TrackImpl::onClosed(std::function<void()> callback) { mClosedCallback.set(std::move(callback)); }

void TrackImpl::resetCallbacks() {
    mOpenCallback.reset();
    mClosedCallback.reset();
}

void TrackImpl::setMediaHandler(shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(mHandlerMutex);
    mHandler = std::move(handler);
}

// Returns a shared owner, so a chain runs without mHandlerMutex and a handler replaced meanwhile
// lives until that run ends.
shared_ptr<MediaHandler> TrackImpl::getMediaHandler() {
    std::lock_guard lock(mHandlerMutex);
    return mHandler;
}

// As libdatachannel's: a closed track refuses a frame at once; one not open yet runs it
// through the chain, and it fails where its packets would leave.
void TrackImpl::sendFrame(const byte* data, size_t size, FrameInfo info) {
    if (isClosed()) throw std::runtime_error("Track is closed");
    std::lock_guard lock(mSendMutex);
    auto message = mFramePool.acquire(0);
    message->assign(data, data + size); // within the capacity of earlier frames
    // The cached info is overwritten only while the track is its sole owner. If a message still
    // holds it, a new object is made, so that message keeps its own values.
    if (!mFrameInfo || mFrameInfo.use_count() != 1) mFrameInfo = std::make_shared<FrameInfo>(info);
    else *mFrameInfo = info;
    message->frameInfo = mFrameInfo;
    outgoingLocked(std::move(message));
}

void TrackImpl::sendFrame(binary data, FrameInfo info) {
    if (isClosed()) throw std::runtime_error("Track is closed");
    std::lock_guard lock(mSendMutex);
    outgoingLocked(make_message(std::move(data), std::make_shared<FrameInfo>(info)));
}

bool TrackImpl::send(message_ptr message) {
    if (isClosed()) throw std::runtime_error("Track is closed");
    if (!message) return false;
    std::lock_guard lock(mSendMutex);
    outgoingLocked(std::move(message));
    return true;
}

bool TrackImpl::send(const byte* data, size_t size) {
    if (isClosed()) throw std::runtime_error("Track is closed");
    std::lock_guard lock(mSendMutex);
    auto message = mPacketPool.acquire(size);
    std::copy(data, data + size, message->begin());
    outgoingLocked(std::move(message));
    return true;
}

// mSendMutex is not recursive, so a handler must send through the callback it is given, not
// through this track's send or sendFrame.
void TrackImpl::outgoingLocked(message_ptr message) {
    auto handler = getMediaHandler();
    mOutgoing.clear();
    mOutgoing.push_back(std::move(message));
    try {
        if (handler) handler->outgoingChain(mOutgoing, mSendCallback);
        // The chain may have left none, one or several messages. If the third of five throws, the
        // first two have already been handed over and the rest are dropped.
        for (const auto& out : mOutgoing) transportSend(out);
    } catch (...) {
        mOutgoing.clear();
        throw;
    }
    mOutgoing.clear(); // lets the packets go back to their pools
}

void TrackImpl::transportSend(const message_ptr& message) {
    if (!message) return;
    if (!isOpen()) throw std::runtime_error("Track is not open");
    // When the connection is gone the message is dropped without an error, and send still returns
    // true.
    if (auto connection = mConnection.lock()) connection->sendMedia(*message);
}

void TrackImpl::open() {
    if (mClosed.load() || mOpen.exchange(true)) return;
    mOpenCallback();
}

void TrackImpl::closedByTransport() {
    // The first call wins, whether from close() or from the connection. A track closed before it
    // opened gets no closed callback, and a later open() returns at once.
    if (mClosed.exchange(true)) return;
    const bool wasOpen = mOpen.exchange(false);
    if (!wasOpen) return;
    mClosedCallback();
}

void TrackImpl::incomingRtcp(message_ptr message) {
    auto handler = getMediaHandler();
    if (!handler || !isOpen()) return;
    message_vector messages{std::move(message)};
    try {
        // Replies go through the callback straight to transportSend, without the outgoing chain or
        // mSendMutex. If the track closes meanwhile, the exception from there ends in the catch
        // below.
        handler->incomingChain(messages, mSendCallback);
    } catch (const std::exception& e) {
        RTC_LOG(Warning, "Track \"" + mid() + "\": a media handler threw on incoming RTCP: " + e.what());
    }
}

bool TrackImpl::concernsSsrcs(const byte* data, size_t size) const { return rtcpConcerns(data, size, mSsrcs); }

void deliverRtcp(const std::vector<shared_ptr<TrackImpl>>& tracks, const binary& packet) {
    for (const auto& track : tracks) {
        if (!track->isOpen() || !track->concernsSsrcs(packet.data(), packet.size())) continue;
        track->incomingRtcp(make_message(packet.begin(), packet.end(), Message::Control));
    }
}

} // namespace rtc::impl
