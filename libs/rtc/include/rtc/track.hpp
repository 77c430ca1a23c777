#pragma once

#include "common.hpp"
#include "description.hpp"
#include "frameinfo.hpp"
#include "mediahandler.hpp"
#include "message.hpp"

namespace rtc {

namespace impl {
class TrackImpl;
}

// One media section of a peer connection. Frames handed to sendFrame run through the
// media handler chain; what leaves it is protected with SRTP and sent on the connection's
// transport. Received RTCP about this track's SSRCs runs through the chain's incoming side.
class Track {
public:
    // Tracks are made by PeerConnection::addTrack.
    explicit Track(shared_ptr<impl::TrackImpl> impl);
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

private:
    const shared_ptr<impl::TrackImpl> mImpl;
};

} // namespace rtc
