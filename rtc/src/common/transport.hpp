#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "rtc/common.hpp"

namespace rtc::impl {

// One layer of a peer connection (ICE, DTLS, SCTP, SRTP). Bytes go down through send();
// what arrives comes up through the one receive callback that the layer above installs.
// Every member is used on the EventLoop thread only.
class Transport
{
public:
    enum class State
    {
        Disconnected,
        Connecting,
        Connected,
        Failed,
        Closed
    };

    using ReceiveCallback = std::function<void(const byte* data, size_t size)>;
    using StateCallback = std::function<void(State state)>;

    virtual ~Transport() = default;

    virtual void start() {}
    virtual void stop() {}
    // One datagram (or one message, for SCTP) down; false when it cannot go now.
    virtual bool send(const byte* data, size_t size) = 0;

    State state() const { return state_; }

    void onReceive(ReceiveCallback callback) { receive_ = std::move(callback); }
    void onStateChange(StateCallback callback) { stateChange_ = std::move(callback); }

protected:
    void deliver(const byte* data, size_t size)
    {
        if (receive_)
            receive_(data, size);
    }
    void changeState(State next)
    {
        if (state_ == next)
            return;
        state_ = next;
        if (stateChange_)
            stateChange_(next);
    }

private:
    State state_ = State::Disconnected;
    ReceiveCallback receive_;
    StateCallback stateChange_;
};

}  // namespace rtc::impl
