/*
 * Hands socket events on to this object's handlers, tested at each event because they can be set
 * after construction.
 */
#include "net/SignalingClient.h"

namespace tz {

SignalingClient::SignalingClient() {
    socket_.onOpen = [this] {
        if (onOpen) onOpen();
    };
    socket_.onMessage = [this](const std::string& text) {
        if (onMessage) onMessage(text);
    };
    socket_.onClosed = [this] {
        if (onClosed) onClosed();
    };
}

SignalingClient::~SignalingClient() { socket_.close(); }

} // namespace tz
