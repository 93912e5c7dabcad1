#pragma once

#include "common.hpp"
#include "frameinfo.hpp"

namespace rtc {

// One message travelling through a track's handler chain (an RTP or RTCP packet).
struct Message : binary
{
    enum Type
    {
        Binary,
        String,
        Control,
        Reset
    };

    Message() = default;
    explicit Message(size_t size, Type type_ = Binary) : binary(size), type(type_) {}
    explicit Message(binary&& data, Type type_ = Binary) : binary(std::move(data)), type(type_) {}

    Type type = Binary;
    unsigned int stream = 0;
    // Set for a frame handed to a track: its RTP timestamp, taken when it was sent.
    std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr message)>;

inline message_ptr make_message(size_t size, Message::Type type = Message::Binary)
{
    return std::make_shared<Message>(size, type);
}

inline message_ptr make_message(binary&& data, Message::Type type = Message::Binary)
{
    return std::make_shared<Message>(std::move(data), type);
}

inline message_ptr make_message(const byte* data, size_t size, Message::Type type = Message::Binary)
{
    return std::make_shared<Message>(binary(data, data + size), type);
}

}  // namespace rtc
