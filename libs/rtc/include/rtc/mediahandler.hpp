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
    MediaHandler() = default;
    virtual ~MediaHandler() = default;

    virtual void incoming(message_vector& messages, const message_callback& send) {
        (void)messages;
        (void)send;
    }
    virtual void outgoing(message_vector& messages, const message_callback& send) {
        (void)messages;
        (void)send;
    }

    void addToChain(shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }
    void setNext(shared_ptr<MediaHandler> handler) {
        std::lock_guard lock(mutex_);
        next_ = std::move(handler);
    }
    shared_ptr<MediaHandler> next() {
        std::lock_guard lock(mutex_);
        return next_;
    }
    shared_ptr<const MediaHandler> next() const {
        std::lock_guard lock(mutex_);
        return next_;
    }
    shared_ptr<MediaHandler> last() {
        auto handler = shared_from_this();
        while (auto n = handler->next()) handler = std::move(n);
        return handler;
    }

    // Used by the track: runs the whole chain starting at this handler.
    void incomingChain(message_vector& messages, const message_callback& send) {
        if (auto n = next()) n->incomingChain(messages, send);
        incoming(messages, send);
    }
    void outgoingChain(message_vector& messages, const message_callback& send) {
        outgoing(messages, send);
        if (auto n = next()) n->outgoingChain(messages, send);
    }

private:
    mutable std::mutex mutex_;
    shared_ptr<MediaHandler> next_;
};

} // namespace rtc
