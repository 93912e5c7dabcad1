#pragma once

#include <map>
#include <memory>
#include <vector>

#include "common/callback.hpp"
#include "rtc/datachannel.hpp"
#include "sctp/datachannel.hpp"
#include "sctp/sctptransport.hpp"

namespace rtc::impl {

// The data channels of one peer connection over its SCTP transport: picks stream ids,
// speaks the establishment protocol, routes messages by stream and closes channels when
// their stream is reset or the association ends.
class DataChannelGroup final : public std::enable_shared_from_this<DataChannelGroup>
{
public:
    using Dispatch = DataChannel::Dispatch;
    using ChannelCallback = std::function<void(std::shared_ptr<DataChannel> channel)>;

    // Every callback of the group and of its channels goes through `dispatch`.
    explicit DataChannelGroup(Dispatch dispatch);

    // Any thread. A channel created before attach() gets its stream then, and opens once
    // the association is up. Throws std::invalid_argument for a negotiated channel without
    // an id or an id in use, std::runtime_error when no stream is free.
    std::shared_ptr<DataChannel> create(string label, DataChannelInit init = {});

    // A channel the peer opened; called before that channel's onOpen.
    void onDataChannel(ChannelCallback callback) { dataChannel_.set(std::move(callback)); }

    // Network thread, before attach(): a channel of ours found no stream when the association
    // came, and is closed unopened; called before its close is reported.
    void onOpenFailed(std::function<void()> callback) { openFailed_ = std::move(callback); }

    // Network thread, before transport->start(). The DTLS client takes even stream ids, the
    // server odd ones. The transport's state changes are handed on to `stateChange`.
    void attach(std::shared_ptr<SctpTransport> transport, bool dtlsClient,
                Transport::StateCallback stateChange = nullptr);

    // Network thread: every channel is closed without a reset (the connection is going).
    void closeAll();

    size_t channelCount() const;

private:
    void transportState(Transport::State state);
    void message(SctpMessage message);
    void control(SctpMessage message);
    void streamClosed(uint16_t stream);
    void dequeued(uint16_t stream, size_t size);
    void place(const std::shared_ptr<DataChannel>& channel, optional<uint16_t> id);
    optional<uint16_t> freeStream() const;
    std::shared_ptr<DataChannel> find(uint16_t stream) const;

    const Dispatch dispatch_;
    CallbackSlot<std::shared_ptr<DataChannel>> dataChannel_;

    // Network thread only.
    std::weak_ptr<SctpTransport> transport_;
    optional<bool> dtlsClient_;
    Transport::StateCallback stateChange_;
    std::function<void()> openFailed_;
    std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
    std::vector<std::shared_ptr<DataChannel>> unplaced_;  // waiting for the DTLS role
};

}  // namespace rtc::impl
