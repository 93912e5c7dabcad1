#include "pc/track.hpp"

#include "rtc/track.hpp"

namespace rtc {
namespace impl {

Track::Track(Description::Media description, Dispatch dispatch)
    : dispatch_(std::move(dispatch)), description_(std::move(description))
{
}

string Track::mid() const
{
    std::lock_guard lock(mutex_);
    return description_.mid();
}

Description::Direction Track::direction() const
{
    std::lock_guard lock(mutex_);
    return description_.direction();
}

Description::Media Track::description() const
{
    std::lock_guard lock(mutex_);
    return description_;
}

void Track::setDescription(Description::Media description)
{
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::mediaHandler() const
{
    std::lock_guard lock(mutex_);
    return handler_;
}

void Track::transmitAll(message_vector& messages)
{
    Transmit transmit;
    {
        std::lock_guard lock(mutex_);
        transmit = transmit_;
    }
    if (!transmit)
        return;
    for (auto& message : messages)
        if (message && !message->empty())
            transmit(std::move(message));
}

bool Track::send(binary data)
{
    if (!isOpen())
        return false;
    message_vector messages{make_message(std::move(data))};
    std::shared_ptr<MediaHandler> handler = mediaHandler();
    if (handler)
    {
        std::weak_ptr<Track> weak = weak_from_this();
        handler->outgoingChain(messages, [weak](message_ptr packet) {
            if (auto self = weak.lock())
            {
                message_vector one{std::move(packet)};
                self->transmitAll(one);
            }
        });
    }
    transmitAll(messages);
    return true;
}

void Track::close()
{
    if (closed_.exchange(true))
        return;
    {
        std::lock_guard lock(mutex_);
        transmit_ = nullptr;
    }
    auto self = shared_from_this();
    dispatch_([self] { self->triggerClosed(); });
}

void Track::open(Transmit transmit)
{
    if (closed_.load() || open_.load())
        return;
    {
        std::lock_guard lock(mutex_);
        transmit_ = std::move(transmit);
    }
    open_.store(true);
    auto self = shared_from_this();
    dispatch_([self] { self->triggerOpen(); });
}

void Track::incoming(message_ptr packet)
{
    if (closed_.load() || !packet)
        return;
    message_vector messages{std::move(packet)};
    if (auto handler = mediaHandler())
    {
        std::weak_ptr<Track> weak = weak_from_this();
        handler->incomingChain(messages, [weak](message_ptr answer) {
            if (auto self = weak.lock())
            {
                message_vector one{std::move(answer)};
                self->transmitAll(one);
            }
        });
    }
    for (auto& message : messages)
    {
        if (!message)
            continue;
        auto self = shared_from_this();
        dispatch_([self, message] { self->triggerMessage(binary(message->begin(), message->end())); });
    }
}

void Track::remoteClose() { close(); }

}  // namespace impl

Track::Track(std::shared_ptr<impl::Track> impl) : Channel(impl), impl_(std::move(impl)) {}

Track::~Track() = default;

string Track::mid() const { return impl_->mid(); }

Description::Direction Track::direction() const { return impl_->direction(); }

Description::Media Track::description() const { return impl_->description(); }

void Track::close() { impl_->close(); }

bool Track::send(message_variant data)
{
    return std::visit(overloaded{[&](binary& b) { return impl_->send(std::move(b)); },
                                 [&](string& s) {
                                     const auto* p = reinterpret_cast<const byte*>(s.data());
                                     return impl_->send(binary(p, p + s.size()));
                                 }},
                      data);
}

bool Track::send(const byte* data, size_t size) { return impl_->send(binary(data, data + size)); }

bool Track::isOpen() const { return impl_->isOpen(); }

bool Track::isClosed() const { return impl_->isClosed(); }

size_t Track::maxMessageSize() const { return 65535; }

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) { impl_->setMediaHandler(std::move(handler)); }

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    if (auto current = impl_->mediaHandler())
        current->addToChain(std::move(handler));
    else
        impl_->setMediaHandler(std::move(handler));
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() { return impl_->mediaHandler(); }

}  // namespace rtc
