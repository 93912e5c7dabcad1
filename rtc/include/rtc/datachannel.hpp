#pragma once

#include <cstdint>

#include "channel.hpp"
#include "reliability.hpp"

namespace rtc {

namespace impl {
class DataChannel;
}

struct DataChannelInit
{
    Reliability reliability = {};
    // A negotiated channel is agreed out of band: no in-band open, both sides create it
    // with the same id.
    bool negotiated = false;
    optional<uint16_t> id;
    string protocol = "";
};

// A data channel of a peer connection. Callbacks run on the connection's own callback
// thread, in order, never on the network thread.
class DataChannel final : public Channel
{
public:
    explicit DataChannel(std::shared_ptr<impl::DataChannel> impl);
    ~DataChannel() override;

    // The SCTP stream; unset until the connection has decided it.
    optional<uint16_t> stream() const;
    optional<uint16_t> id() const;
    string label() const;
    string protocol() const;
    Reliability reliability() const;

    bool isOpen() const override;
    bool isClosed() const override;
    // The largest message the remote end accepts.
    size_t maxMessageSize() const override;

    // Closes both directions of the stream; onClosed follows.
    void close() override;

    // Queues the message and returns at once: true when nothing was queued ahead of it.
    // Throws std::runtime_error when the channel is not open and std::invalid_argument
    // when the message is larger than maxMessageSize().
    bool send(message_variant data) override;
    bool send(const byte* data, size_t size) override;

private:
    std::shared_ptr<impl::DataChannel> impl_;
};

}  // namespace rtc
