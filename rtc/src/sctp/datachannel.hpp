#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/channel.hpp"
#include "rtc/reliability.hpp"
#include "sctp/sctptransport.hpp"

namespace rtc::impl {

// The state behind one data channel. The public side (send, close, the getters) may be used
// from any thread; the rest is driven by DataChannelGroup on the network thread. Every
// callback is handed to `dispatch`, so user code never runs on the network thread.
class DataChannel final : public Channel, public std::enable_shared_from_this<DataChannel>
{
public:
    using Dispatch = std::function<void(std::function<void()>)>;

    DataChannel(Dispatch dispatch, string label, string protocol, Reliability reliability,
                bool negotiated);

    optional<uint16_t> stream() const;
    const string& label() const { return label_; }
    const string& protocol() const { return protocol_; }
    const Reliability& reliability() const { return reliability_; }
    bool negotiated() const { return negotiated_; }

    bool isOpen() const { return open_.load() && !closed_.load(); }
    bool isClosed() const { return closed_.load(); }
    size_t maxMessageSize() const { return maxMessageSize_.load(); }
    size_t bufferedAmount() const override { return buffered_.load(); }
    void openCallbackSet() override;

    // Queues the message for the network thread; true when nothing was queued ahead of it.
    // Throws std::runtime_error when not open, std::invalid_argument when too large.
    bool send(message_variant message);
    void close();

    // Network thread.
    void assignStream(uint16_t stream);
    void attach(const std::shared_ptr<SctpTransport>& transport);
    bool wired() const { return wired_; }
    // Our side opens: the OPEN goes out (unless negotiated) and data may follow at once.
    void openOutgoing();
    // The peer opened: its OPEN is answered with an ACK. The channel is open from here on;
    // the caller reports it (reportOpen) once the channel has been handed to the user.
    void openIncoming();
    void acknowledged();
    void incoming(SctpMessage message);
    // The stream or the whole association is gone.
    void remoteClose();
    // A message of `size` bytes left the transport's queue.
    void dequeued(size_t size);

    // Callback thread: runs the open callback, or keeps the open for one set later.
    void reportOpen();

private:
    void transmit(SctpMessage message);
    void post(void (DataChannel::*trigger)());

    const Dispatch dispatch_;
    const string label_;
    const string protocol_;
    const Reliability reliability_;
    const bool negotiated_;

    std::atomic<int32_t> stream_{-1};
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    std::atomic<size_t> buffered_{0};
    std::atomic<size_t> maxMessageSize_{65536};
    // The open was reported before anyone listened (a channel is usually created, then given
    // its callbacks); it is reported again once an open callback is set.
    std::atomic<bool> openUnheard_{false};

    // Network thread only.
    std::weak_ptr<SctpTransport> transport_;
    bool wired_ = false;  // the stream is in use on the association
    bool acked_ = false;  // until then everything goes ordered, so nothing overtakes the OPEN
};

}  // namespace rtc::impl
