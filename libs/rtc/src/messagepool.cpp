#include "messagepool.hpp"

#include <algorithm>
#include <atomic>

namespace rtc::impl {

message_ptr MessagePool::acquire(size_t size, Message::Type type, unsigned int stream) {
    // Messages are handed out in ring order and usually let go in the same order, so
    // the one at the cursor is nearly always free and the scan stops at once.
    const size_t count = mMessages.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t at = (mNext + i) % count;
        message_ptr& message = mMessages[at];
        // Only the pool holds it: nobody can take a new reference behind our back. The
        // fence pairs with the release done by the last holder's reference drop, so its
        // reads of the old contents happen before we overwrite them.
        if (message.use_count() != 1) continue;
        std::atomic_thread_fence(std::memory_order_acquire);
        mNext = (at + 1) % count;
        message->resize(size);
        message->type = type;
        message->stream = stream;
        message->frameInfo.reset();
        return message;
    }
    auto message = std::make_shared<Message>(size_t(0), type);
    message->reserve(std::max(size, mReserveBytes));
    message->resize(size);
    message->stream = stream;
    const size_t at = count == 0 ? 0 : mNext;
    mMessages.insert(mMessages.begin() + ptrdiff_t(at), message);
    mNext = (at + 1) % mMessages.size();
    return message;
}

} // namespace rtc::impl
