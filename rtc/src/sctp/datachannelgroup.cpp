#include "sctp/datachannelgroup.hpp"

#include <stdexcept>

#include "common/eventloop.hpp"
#include "common/logging.hpp"
#include "sctp/dcep.hpp"

namespace rtc::impl {
namespace {

// Stream 65535 is reserved.
constexpr uint16_t kMaxStreamId = 65534;

}  // namespace

DataChannelGroup::DataChannelGroup(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

std::shared_ptr<DataChannel> DataChannelGroup::create(string label, DataChannelInit init)
{
    if (init.negotiated && !init.id)
        throw std::invalid_argument("A negotiated DataChannel needs an id");
    if (init.id && *init.id > kMaxStreamId)
        throw std::invalid_argument("DataChannel id out of range");
    if (label.size() > 0xFFFF || init.protocol.size() > 0xFFFF)
        throw std::invalid_argument("DataChannel label or protocol too long");

    auto channel = std::make_shared<DataChannel>(
        dispatch_, std::move(label), std::move(init.protocol), init.reliability, init.negotiated);
    EventLoop::instance().invokeSync([&] {
        place(channel, init.id);
        auto transport = transport_.lock();
        if (!transport || !channel->stream())
            return;
        channel->attach(transport);
        if (transport->state() == Transport::State::Connected)
            channel->openOutgoing();
    });
    return channel;
}

void DataChannelGroup::place(const std::shared_ptr<DataChannel>& channel, optional<uint16_t> id)
{
    if (!id)
    {
        if (!dtlsClient_)
        {
            unplaced_.push_back(channel);
            return;
        }
        id = freeStream();
        if (!id)
            throw std::runtime_error("No free SCTP stream for a DataChannel");
    }
    if (channels_.count(*id))
        throw std::invalid_argument("DataChannel id " + std::to_string(*id) + " already in use");
    channel->assignStream(*id);
    channels_[*id] = channel;
}

void DataChannelGroup::attach(std::shared_ptr<SctpTransport> transport, bool dtlsClient,
                              Transport::StateCallback stateChange)
{
    transport_ = transport;
    dtlsClient_ = dtlsClient;
    stateChange_ = std::move(stateChange);

    std::weak_ptr<DataChannelGroup> weak = weak_from_this();
    transport->onMessage([weak](SctpMessage message) {
        if (auto self = weak.lock())
            self->message(std::move(message));
    });
    transport->onStreamClosed([weak](uint16_t stream) {
        if (auto self = weak.lock())
            self->streamClosed(stream);
    });
    transport->onDequeued([weak](uint16_t stream, size_t size) {
        if (auto self = weak.lock())
            self->dequeued(stream, size);
    });
    transport->onStateChange([weak](Transport::State state) {
        if (auto self = weak.lock())
            self->transportState(state);
    });

    for (auto& channel : std::exchange(unplaced_, {}))
    {
        if (channel->isClosed())
            continue;
        try
        {
            place(channel, std::nullopt);
        }
        catch (const std::exception& e)
        {
            RTC_LOG_WARN << "DataChannel '" << channel->label() << "' cannot open: " << e.what();
            if (openFailed_)
                openFailed_();
            channel->remoteClose();
        }
    }
    for (auto& [stream, channel] : channels_)
        channel->attach(transport);
}

void DataChannelGroup::closeAll()
{
    auto channels = std::exchange(channels_, {});
    auto unplaced = std::exchange(unplaced_, {});
    for (auto& [stream, channel] : channels)
        channel->remoteClose();
    for (auto& channel : unplaced)
        channel->remoteClose();
}

size_t DataChannelGroup::channelCount() const
{
    size_t count = 0;
    EventLoop::instance().invokeSync([&] { count = channels_.size() + unplaced_.size(); });
    return count;
}

void DataChannelGroup::transportState(Transport::State state)
{
    if (state == Transport::State::Connected)
    {
        for (auto it = channels_.begin(); it != channels_.end();)
        {
            // Closed before it ever reached the wire: its stream was never used.
            if (it->second->isClosed() && !it->second->wired())
            {
                it = channels_.erase(it);
                continue;
            }
            it->second->openOutgoing();
            ++it;
        }
    }
    else if (state == Transport::State::Failed || state == Transport::State::Closed)
    {
        // The owner hears first, so a channel's close finds the connection's state and cause set.
        if (stateChange_)
            stateChange_(state);
        closeAll();
        return;
    }
    if (stateChange_)
        stateChange_(state);
}

void DataChannelGroup::message(SctpMessage message)
{
    if (message.type == SctpMessage::Type::Control)
    {
        control(std::move(message));
        return;
    }
    if (auto channel = find(message.stream))
        channel->incoming(std::move(message));
    else
        RTC_LOG_WARN << "DataChannel message on stream " << message.stream
                     << ", which has no channel";
}

void DataChannelGroup::control(SctpMessage message)
{
    const uint16_t stream = message.stream;
    if (message.data.empty())
    {
        RTC_LOG_WARN << "DataChannel empty control message on stream " << stream;
        return;
    }
    switch (static_cast<dcep::MessageType>(message.data[0]))
    {
    case dcep::MessageType::Ack:
        if (auto channel = find(stream))
            channel->acknowledged();
        else
            RTC_LOG_WARN << "DataChannel ACK on stream " << stream << ", which has no channel";
        return;
    case dcep::MessageType::Open:
        break;
    default:
        RTC_LOG_WARN << "DataChannel unknown control message type "
                     << std::to_integer<int>(message.data[0]) << " on stream " << stream;
        return;
    }

    if (channels_.count(stream))
    {
        RTC_LOG_WARN << "DataChannel OPEN on stream " << stream << ", which is in use";
        return;
    }
    auto transport = transport_.lock();
    if (!transport)
        return;
    dcep::Open open;
    try
    {
        open = dcep::decodeOpen(message.data.data(), message.data.size());
    }
    catch (const std::invalid_argument& e)
    {
        RTC_LOG_WARN << "DataChannel bad OPEN on stream " << stream << ": " << e.what();
        return;
    }

    auto channel = std::make_shared<DataChannel>(dispatch_, std::move(open.label),
                                                 std::move(open.protocol), open.reliability, false);
    channel->assignStream(stream);
    channel->attach(transport);
    channels_[stream] = channel;
    RTC_LOG_DEBUG << "DataChannel '" << channel->label() << "' opened by the peer on stream "
                  << stream;
    channel->openIncoming();
    // Open when handed over, with onOpen right after, as for a channel we open ourselves.
    dispatch_([self = shared_from_this(), channel] {
        self->dataChannel_.call(channel);
        channel->reportOpen();
    });
}

void DataChannelGroup::streamClosed(uint16_t stream)
{
    auto it = channels_.find(stream);
    if (it == channels_.end())
        return;
    auto channel = std::move(it->second);
    channels_.erase(it);
    channel->remoteClose();
}

void DataChannelGroup::dequeued(uint16_t stream, size_t size)
{
    if (auto channel = find(stream))
        channel->dequeued(size);
}

optional<uint16_t> DataChannelGroup::freeStream() const
{
    uint16_t limit = SctpTransport::kMaxStreams;
    if (auto transport = transport_.lock(); transport && transport->streamCount() > 0)
        limit = transport->streamCount();
    for (uint32_t stream = *dtlsClient_ ? 0 : 1; stream < limit; stream += 2)
        if (!channels_.count(static_cast<uint16_t>(stream)))
            return static_cast<uint16_t>(stream);
    return std::nullopt;
}

std::shared_ptr<DataChannel> DataChannelGroup::find(uint16_t stream) const
{
    auto it = channels_.find(stream);
    return it == channels_.end() ? nullptr : it->second;
}

}  // namespace rtc::impl
