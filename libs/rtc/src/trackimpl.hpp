#pragma once
// What stands behind rtc::Track: the track's state, its callbacks and its send path.
#include "callback.hpp"
#include "messagepool.hpp"

#include "rtc/track.hpp"

#include <atomic>
#include <mutex>

namespace rtc::impl {

class PeerConnectionImpl;

class TrackImpl {
public:
    TrackImpl(weak_ptr<PeerConnectionImpl> connection, Description::Media description);
    ~TrackImpl();
    TrackImpl(const TrackImpl&) = delete;
    TrackImpl& operator=(const TrackImpl&) = delete;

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

    // Throw std::runtime_error when the track is not open.
    void sendFrame(const byte* data, size_t size, FrameInfo info);
    void sendFrame(binary data, FrameInfo info);
    bool send(message_ptr message);
    // One packet, copied into a message of the track's own pool.
    bool send(const byte* data, size_t size);

    // From the connection, on the library's thread.
    void open();
    void closedByTransport();
    void incomingRtcp(message_ptr message);
    // Whether an RTCP compound speaks about one of this track's SSRCs (all of them
    // when the track announces none).
    bool concernsSsrcs(const byte* data, size_t size) const;

private:
    // Runs one message through the chain and sends what leaves it; mSendMutex held.
    void outgoingLocked(message_ptr message);
    void transportSend(const message_ptr& message);

    weak_ptr<PeerConnectionImpl> mConnection;
    const Description::Media mDescription;
    std::vector<uint32_t> mSsrcs;
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};

    SynchronizedCallback<> mOpenCallback{"A track open callback"};
    SynchronizedCallback<> mClosedCallback{"A track closed callback"};

    mutable std::mutex mHandlerMutex;
    shared_ptr<MediaHandler> mHandler;

    // The sending side reuses its frame message, frame info and batch, so that a
    // steady stream of frames allocates nothing here.
    std::mutex mSendMutex;
    MessagePool mFramePool;
    MessagePool mPacketPool{1500}; // packets handed over as bytes (paced ones)
    shared_ptr<FrameInfo> mFrameInfo;
    message_vector mOutgoing;
    const message_callback mSendCallback; // hands a message to the transport
};

// A received RTCP compound, to each open track it concerns (each its own copy).
void deliverRtcp(const std::vector<shared_ptr<TrackImpl>>& tracks, const binary& packet);

} // namespace rtc::impl
