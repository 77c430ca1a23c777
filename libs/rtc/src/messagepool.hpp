#pragma once

#include "rtc/message.hpp"

namespace rtc::impl {

// Recycles messages on a sending path. A message is handed out again once nobody but
// the pool holds it any more, so that steady sending reuses the same buffers instead
// of allocating a message and a buffer per packet. Messages still held elsewhere (a
// retransmission history, a batch in flight) are skipped, and the pool grows only
// when every one of its messages is in use.
//
// Not thread-safe: one sending path owns a pool and calls acquire() from one thread
// at a time. The messages it returns may be released on any thread.
class MessagePool {
public:
    // `reserveBytes`: the capacity given to each new message, so that packets up to
    // that size never reallocate.
    explicit MessagePool(size_t reserveBytes = 0) : mReserveBytes(reserveBytes) {}
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;

    // A message of `size` bytes (contents left from its previous use), with the given
    // type and stream and no frame info.
    message_ptr acquire(size_t size, Message::Type type = Message::Binary, unsigned int stream = 0);

    size_t size() const { return mMessages.size(); }

private:
    const size_t mReserveBytes;
    std::vector<message_ptr> mMessages;
    size_t mNext = 0; // where the oldest message handed out is expected
};

} // namespace rtc::impl
