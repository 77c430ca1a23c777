#include "rtc/track.hpp"

#include "logger.hpp"
#include "peerconnectionimpl.hpp"

#include <stdexcept>

namespace rtc {
namespace {

uint32_t readUint32(const byte* p) {
    return std::to_integer<uint32_t>(p[0]) << 24 | std::to_integer<uint32_t>(p[1]) << 16 |
           std::to_integer<uint32_t>(p[2]) << 8 | std::to_integer<uint32_t>(p[3]);
}

} // namespace

namespace {
// User callbacks run on the library's thread; nothing they throw may escape into it.
void invokeSafely(const std::function<void()>& callback, const char* what) {
    if (!callback) return;
    try {
        callback();
    } catch (const std::exception& e) {
        RTC_LOG(Warning, string("A track ") + what + " callback threw: " + e.what());
    } catch (...) {
        RTC_LOG(Warning, string("A track ") + what + " callback threw");
    }
}
} // namespace

Track::Track(weak_ptr<impl::PeerConnectionImpl> connection, Description::Media description)
    : mConnection(std::move(connection)), mDescription(std::move(description)),
      mSsrcs(mDescription.getSSRCs()),
      // Handlers call `send` only while the chain runs, inside a call on this track.
      mSendCallback([this](message_ptr message) { transportSend(message); }) {}

Track::~Track() = default;

string Track::mid() const { return mDescription.mid(); }
Description::Direction Track::direction() const { return mDescription.direction(); }
Description::Media Track::description() const { return mDescription; }

bool Track::isOpen() const { return mOpen.load(); }
bool Track::isClosed() const { return mClosed.load(); }

void Track::close() { closedByTransport(); }

void Track::onOpen(std::function<void()> callback) {
    std::lock_guard lock(mMutex);
    mOpenCallback = std::move(callback);
}

void Track::onClosed(std::function<void()> callback) {
    std::lock_guard lock(mMutex);
    mClosedCallback = std::move(callback);
}

void Track::resetCallbacks() {
    std::lock_guard lock(mMutex);
    mOpenCallback = nullptr;
    mClosedCallback = nullptr;
}

void Track::setMediaHandler(shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(mMutex);
    mHandler = std::move(handler);
}

shared_ptr<MediaHandler> Track::getMediaHandler() {
    std::lock_guard lock(mMutex);
    return mHandler;
}

void Track::sendFrame(const byte* data, size_t size, FrameInfo info) {
    if (!isOpen()) throw std::runtime_error("Track \"" + mid() + "\" is not open");
    std::lock_guard lock(mSendMutex);
    auto message = mFramePool.acquire(0);
    message->assign(data, data + size); // within the capacity of earlier frames
    if (!mFrameInfo || mFrameInfo.use_count() != 1) mFrameInfo = std::make_shared<FrameInfo>(info);
    else *mFrameInfo = info;
    message->frameInfo = mFrameInfo;
    outgoingLocked(std::move(message));
}

void Track::sendFrame(binary data, FrameInfo info) {
    if (!isOpen()) throw std::runtime_error("Track \"" + mid() + "\" is not open");
    std::lock_guard lock(mSendMutex);
    outgoingLocked(make_message(std::move(data), std::make_shared<FrameInfo>(info)));
}

bool Track::send(message_ptr message) {
    if (!isOpen()) throw std::runtime_error("Track \"" + mid() + "\" is not open");
    if (!message) return false;
    std::lock_guard lock(mSendMutex);
    outgoingLocked(std::move(message));
    return true;
}

bool Track::send(const byte* data, size_t size) {
    return send(make_message(data, data + size, Message::Binary));
}

void Track::outgoingLocked(message_ptr message) {
    auto handler = getMediaHandler();
    mOutgoing.clear();
    mOutgoing.push_back(std::move(message));
    if (handler) {
        try {
            handler->outgoingChain(mOutgoing, mSendCallback);
        } catch (...) {
            mOutgoing.clear();
            throw;
        }
    }
    for (const auto& out : mOutgoing) transportSend(out);
    mOutgoing.clear(); // lets the packets go back to their pools
}

void Track::transportSend(const message_ptr& message) {
    if (!message || !isOpen()) return;
    if (auto connection = mConnection.lock()) connection->sendMedia(*message);
}

void Track::open() {
    if (mClosed.load() || mOpen.exchange(true)) return;
    std::function<void()> callback;
    {
        std::lock_guard lock(mMutex);
        callback = mOpenCallback;
    }
    invokeSafely(callback, "open");
}

void Track::closedByTransport() {
    if (mClosed.exchange(true)) return;
    const bool wasOpen = mOpen.exchange(false);
    if (!wasOpen) return;
    std::function<void()> callback;
    {
        std::lock_guard lock(mMutex);
        callback = mClosedCallback;
    }
    invokeSafely(callback, "closed");
}

void Track::incomingRtcp(message_ptr message) {
    auto handler = getMediaHandler();
    if (!handler || !isOpen()) return;
    message_vector messages{std::move(message)};
    try {
        handler->incomingChain(messages, mSendCallback);
    } catch (const std::exception& e) {
        RTC_LOG(Warning, "Track \"" + mid() + "\": a media handler threw on incoming RTCP: " + e.what());
    }
}

bool Track::concernsSsrcs(const byte* data, size_t size) const {
    if (mSsrcs.empty()) return true;
    auto ours = [&](uint32_t ssrc) {
        for (uint32_t s : mSsrcs)
            if (s == ssrc) return true;
        return false;
    };
    size_t offset = 0;
    while (offset + 4 <= size) {
        const byte* p = data + offset;
        const unsigned first = std::to_integer<unsigned>(p[0]);
        if ((first >> 6) != 2) break;
        const size_t length = (size_t(std::to_integer<unsigned>(p[2]) << 8 |
                                      std::to_integer<unsigned>(p[3])) + 1) * 4;
        if (offset + length > size) break;
        const unsigned count = first & 0x1F;
        const unsigned type = std::to_integer<unsigned>(p[1]);
        if (type == 200 || type == 201) { // SR, RR: report blocks about the media sources
            const size_t blocks = type == 200 ? 28 : 8;
            for (unsigned i = 0; i < count && blocks + (i + 1) * 24 <= length; ++i)
                if (ours(readUint32(p + blocks + i * 24))) return true;
        } else if (type == 205 || type == 206) { // feedback: media source, FCI targets
            if (length >= 12 && ours(readUint32(p + 8))) return true;
            if (type == 206 && count == 4) // FIR: SSRCs in the FCI entries
                for (size_t at = 12; at + 8 <= length; at += 8)
                    if (ours(readUint32(p + at))) return true;
            if (type == 206 && count == 15 && length >= 20) { // REMB: listed SSRCs
                const unsigned n = std::to_integer<unsigned>(p[16]);
                for (unsigned i = 0; i < n && 20 + (i + 1) * 4 <= length; ++i)
                    if (ours(readUint32(p + 20 + i * 4))) return true;
            }
        }
        offset += length;
    }
    return false;
}

} // namespace rtc
