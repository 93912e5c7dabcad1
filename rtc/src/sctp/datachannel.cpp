#include "sctp/datachannel.hpp"

#include <stdexcept>

#include "common/eventloop.hpp"
#include "common/logging.hpp"
#include "rtc/datachannel.hpp"
#include "sctp/dcep.hpp"

namespace rtc {
namespace impl {

DataChannel::DataChannel(Dispatch dispatch, string label, string protocol, Reliability reliability,
                         bool negotiated)
    : dispatch_(std::move(dispatch)),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      reliability_(reliability),
      negotiated_(negotiated)
{
}

optional<uint16_t> DataChannel::stream() const
{
    const int32_t stream = stream_.load();
    if (stream < 0)
        return std::nullopt;
    return static_cast<uint16_t>(stream);
}

bool DataChannel::send(message_variant message)
{
    if (closed_.load())
        throw std::runtime_error("DataChannel is closed");
    if (!open_.load())
        throw std::runtime_error("DataChannel is not open");

    const size_t size = std::visit([](const auto& data) { return data.size(); }, message);
    if (size > maxMessageSize())
        throw std::invalid_argument("Message size exceeds limit");

    SctpMessage out;
    out.stream = static_cast<uint16_t>(stream_.load());
    std::visit(overloaded{[&](binary& data) {
                              out.type = SctpMessage::Type::Binary;
                              out.data = std::move(data);
                          },
                          [&](string& text) {
                              out.type = SctpMessage::Type::String;
                              out.data.assign(
                                  reinterpret_cast<const byte*>(text.data()),
                                  reinterpret_cast<const byte*>(text.data()) + text.size());
                          }},
               message);

    const size_t before = buffered_.fetch_add(size);
    EventLoop::instance().post([self = shared_from_this(), out = std::move(out)]() mutable
                               { self->transmit(std::move(out)); });
    return before == 0;
}

void DataChannel::close()
{
    if (closed_.exchange(true))
        return;
    EventLoop::instance().post([self = shared_from_this()] {
        if (auto transport = self->transport_.lock(); transport && self->wired_)
            transport->closeStream(static_cast<uint16_t>(self->stream_.load()));
        self->post(&Channel::triggerClosed);
    });
}

void DataChannel::assignStream(uint16_t stream) { stream_.store(stream); }

void DataChannel::attach(const std::shared_ptr<SctpTransport>& transport)
{
    transport_ = transport;
    maxMessageSize_.store(transport->remoteMaxMessageSize());
}

void DataChannel::openOutgoing()
{
    auto transport = transport_.lock();
    if (!transport || closed_.load() || wired_)
        return;
    wired_ = true;
    if (negotiated_)
    {
        acked_ = true;
    }
    else
    {
        dcep::Open open;
        open.reliability = reliability_;
        open.label = label_;
        open.protocol = protocol_;
        SctpMessage message;
        message.stream = static_cast<uint16_t>(stream_.load());
        message.type = SctpMessage::Type::Control;
        message.data = dcep::encodeOpen(open);
        transport->send(std::move(message));
    }
    open_.store(true);
    post(&DataChannel::reportOpen);
}

void DataChannel::openIncoming()
{
    auto transport = transport_.lock();
    if (!transport || closed_.load() || wired_)
        return;
    wired_ = true;
    acked_ = true;
    SctpMessage ack;
    ack.stream = static_cast<uint16_t>(stream_.load());
    ack.type = SctpMessage::Type::Control;
    ack.data = dcep::encodeAck();
    transport->send(std::move(ack));
    open_.store(true);
}

void DataChannel::acknowledged()
{
    if (acked_)
    {
        RTC_LOG_DEBUG << "DataChannel on stream " << stream_.load() << " acknowledged twice";
    }
    acked_ = true;
}

void DataChannel::incoming(SctpMessage message)
{
    if (!open_.load() || closed_.load())
        return;
    message_variant value;
    if (message.type == SctpMessage::Type::String)
    {
        const auto* text = reinterpret_cast<const char*>(message.data.data());
        value = string(text, text + message.data.size());
    }
    else
        value = std::move(message.data);
    dispatch_([self = shared_from_this(), value = std::move(value)]() mutable {
        self->triggerMessage(std::move(value));
    });
}

void DataChannel::remoteClose()
{
    open_.store(false);
    if (closed_.exchange(true))
        return;
    post(&Channel::triggerClosed);
}

void DataChannel::dequeued(size_t size)
{
    const size_t before = buffered_.fetch_sub(size);
    const size_t after = before - size;
    const size_t threshold = bufferedAmountLowThreshold.load();
    if (before > threshold && after <= threshold)
        dispatch_([self = shared_from_this(), after] { self->triggerBufferedAmount(after); });
}

void DataChannel::transmit(SctpMessage message)
{
    const size_t size = message.data.size();
    // Until the peer has acknowledged our OPEN, data stays ordered behind it.
    message.reliability = reliability_;
    if (!acked_)
        message.reliability.unordered = false;
    auto transport = transport_.lock();
    if (!transport)
    {
        // The association is gone without a word: nothing will carry this channel again.
        dequeued(size);
        remoteClose();
        return;
    }
    if (!transport->send(std::move(message)))
        dequeued(size);
}

void DataChannel::openCallbackSet()
{
    dispatch_([self = shared_from_this()] {
        if (self->openUnheard_.exchange(false))
            self->triggerOpen();
    });
}

void DataChannel::reportOpen()
{
    if (!triggerOpen())
        openUnheard_.store(true);
}

void DataChannel::post(void (DataChannel::*trigger)())
{
    dispatch_([self = shared_from_this(), trigger] { ((*self).*trigger)(); });
}

}  // namespace impl

DataChannel::DataChannel(std::shared_ptr<impl::DataChannel> impl)
    : Channel(impl), impl_(std::move(impl))
{
}

DataChannel::~DataChannel() = default;

optional<uint16_t> DataChannel::stream() const { return impl_->stream(); }

optional<uint16_t> DataChannel::id() const { return impl_->stream(); }

string DataChannel::label() const { return impl_->label(); }

string DataChannel::protocol() const { return impl_->protocol(); }

Reliability DataChannel::reliability() const { return impl_->reliability(); }

bool DataChannel::isOpen() const { return impl_->isOpen(); }

bool DataChannel::isClosed() const { return impl_->isClosed(); }

size_t DataChannel::maxMessageSize() const { return impl_->maxMessageSize(); }

void DataChannel::close() { impl_->close(); }

bool DataChannel::send(message_variant data) { return impl_->send(std::move(data)); }

bool DataChannel::send(const byte* data, size_t size)
{
    return impl_->send(binary(data, data + size));
}

}  // namespace rtc
