#pragma once

#include "common.hpp"
#include "description.hpp"
#include "frameinfo.hpp"
#include "mediahandler.hpp"
#include "message.hpp"
#include "messagepool.hpp"

#include <atomic>
#include <mutex>

namespace rtc {

namespace impl {
class PeerConnectionImpl;
}

// One media section of a peer connection. Frames handed to sendFrame run through the
// media handler chain; what leaves it is protected with SRTP and sent on the connection's
// transport. Received RTCP about this track's SSRCs runs through the chain's incoming side.
class Track : public std::enable_shared_from_this<Track> {
public:
    Track(weak_ptr<impl::PeerConnectionImpl> connection, Description::Media description);
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    bool isOpen() const;
    bool isClosed() const;
    void close();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void resetCallbacks();

    void setMediaHandler(shared_ptr<MediaHandler> handler);
    shared_ptr<MediaHandler> getMediaHandler();

    // Throws std::runtime_error when the track is not open.
    void sendFrame(const byte* data, size_t size, FrameInfo info);
    void sendFrame(binary data, FrameInfo info);
    // Sends one message through the chain (Binary: RTP, Control: RTCP).
    bool send(message_ptr message);
    // The bytes as one Binary message through the chain (an RTP packet, for a track
    // whose handlers packetize only frames). Throws std::runtime_error when not open.
    bool send(const byte* data, size_t size);

    // Called by the connection, on the library's thread.
    void open();
    void closedByTransport();
    void incomingRtcp(message_ptr message);
    bool concernsSsrcs(const byte* data, size_t size) const;

private:
    // Runs one message through the chain and sends what leaves it; mSendMutex held.
    void outgoingLocked(message_ptr message);
    void transportSend(const message_ptr& message);

    weak_ptr<impl::PeerConnectionImpl> mConnection;
    const Description::Media mDescription;
    std::vector<uint32_t> mSsrcs;
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};

    mutable std::mutex mMutex; // guards the callbacks and the handler pointer
    std::function<void()> mOpenCallback;
    std::function<void()> mClosedCallback;
    shared_ptr<MediaHandler> mHandler;

    // The sending side reuses its frame message, frame info and batch, so that a
    // steady stream of frames allocates nothing here.
    std::mutex mSendMutex;
    MessagePool mFramePool;
    shared_ptr<FrameInfo> mFrameInfo;
    message_vector mOutgoing;
    const message_callback mSendCallback; // hands a message to the transport
};

} // namespace rtc
