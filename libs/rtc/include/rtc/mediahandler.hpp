#pragma once

#include "common.hpp"
#include "message.hpp"

#include <mutex>

namespace rtc {

// One link of a track's media chain. Outgoing batches run from the head to the tail;
// incoming batches (received RTCP) run from the tail to the head. `send` pushes a
// message out through the transport (after the whole chain, protected with SRTP).
class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    MediaHandler();
    virtual ~MediaHandler();

    virtual void incoming(message_vector& messages, const message_callback& send);
    virtual void outgoing(message_vector& messages, const message_callback& send);

    // Appends at the end of the chain.
    void addToChain(shared_ptr<MediaHandler> handler);
    void setNext(shared_ptr<MediaHandler> handler);
    shared_ptr<MediaHandler> next();
    shared_ptr<const MediaHandler> next() const;
    shared_ptr<MediaHandler> last(); // never null

    // Used by the track: runs the whole chain starting at this handler.
    void incomingChain(message_vector& messages, const message_callback& send);
    void outgoingChain(message_vector& messages, const message_callback& send);

private:
    mutable std::mutex mMutex; // a chain may grow while another thread runs it
    shared_ptr<MediaHandler> mNext;
};

} // namespace rtc
