/*
 * Carries media and RTCP through the handler chain as shared, resizable byte buffers tagged with a
 * type. The make_message overloads differ only in where the bytes come from and which tags they
 * set. Since message_ptr is shared, a handler that edits a message in place changes it for every
 * other holder.
 */
#pragma once

#include "common.hpp"
#include "frameinfo.hpp"

namespace rtc {

struct Message : binary {
    enum Type { Binary, String, Control, Reset };

    // Declaring this suppresses the implicit move constructor, so even std::move on a Message
    // copies its bytes; the copy shares the same frameInfo object.
    Message(const Message&) = default;
    Message(size_t size, Type type_ = Binary) : binary(size), type(type_) {}
    template <typename Iterator>
    Message(Iterator begin_, Iterator end_, Type type_ = Binary) : binary(begin_, end_), type(type_) {}
    Message(binary&& data, Type type_ = Binary) : binary(std::move(data)), type(type_) {}

    Type type;
    unsigned int stream = 0; // the SSRC for media
    shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = shared_ptr<Message>;
using message_callback = std::function<void(message_ptr message)>;
using message_vector = std::vector<message_ptr>;

template <typename Iterator>
message_ptr make_message(Iterator begin, Iterator end, Message::Type type = Message::Binary,
                         unsigned int stream = 0) {
    auto message = std::make_shared<Message>(begin, end, type);
    message->stream = stream;
    return message;
}

inline message_ptr make_message(size_t size, Message::Type type = Message::Binary,
                                unsigned int stream = 0) {
    auto message = std::make_shared<Message>(size, type);
    message->stream = stream;
    return message;
}

inline message_ptr make_message(binary&& data, Message::Type type = Message::Binary,
                                unsigned int stream = 0) {
    auto message = std::make_shared<Message>(std::move(data), type);
    message->stream = stream;
    return message;
}

// Type stays Binary and stream 0; a non-null frameInfo is what makes RtpPacketizer treat the bytes
// as a frame to cut up.
inline message_ptr make_message(binary&& data, shared_ptr<FrameInfo> frameInfo) {
    auto message = std::make_shared<Message>(std::move(data));
    message->frameInfo = std::move(frameInfo);
    return message;
}

} // namespace rtc
