/*
 * Links handlers into a chain and passes message batches along it, each handler changing the same
 * vector in place; the base handler leaves messages untouched.
 */
#include "rtc/mediahandler.hpp"

namespace rtc {

MediaHandler::MediaHandler() = default;
MediaHandler::~MediaHandler() = default;

void MediaHandler::incoming(message_vector&, const message_callback&) {}
void MediaHandler::outgoing(message_vector&, const message_callback&) {}

void MediaHandler::addToChain(shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(mMutex);
    mNext = std::move(handler);
}

shared_ptr<MediaHandler> MediaHandler::next() {
    std::lock_guard lock(mMutex);
    return mNext;
}

shared_ptr<const MediaHandler> MediaHandler::next() const {
    std::lock_guard lock(mMutex);
    return mNext;
}

shared_ptr<MediaHandler> MediaHandler::last() {
    // Requires that a shared_ptr owns this handler. The walk ends at a null link, so a chain must
    // not loop back.
    auto handler = shared_from_this();
    while (auto n = handler->next()) handler = std::move(n);
    return handler;
}

// In a chain A, B, C incoming messages pass C, B, A, and outgoing ones A, B, C.
void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    if (auto n = next()) n->incomingChain(messages, send);
    incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    outgoing(messages, send);
    if (auto n = next()) n->outgoingChain(messages, send);
}

} // namespace rtc
