#include "common/channel.hpp"

#include "rtc/channel.hpp"

namespace rtc {
namespace impl {

void Channel::resetCallbacks()
{
    openCallback.reset();
    closedCallback.reset();
    errorCallback.reset();
    messageCallback.reset();
    bufferedAmountLowCallback.reset();
}

bool Channel::triggerOpen()
{
    return !closedReported_.load() && openCallback.call();
}

void Channel::triggerClosed()
{
    if (!closedReported_.exchange(true))
        closedCallback.call();
}

void Channel::triggerError(const std::string& error)
{
    if (!closedReported_.load())
        errorCallback.call(error);
}

void Channel::triggerMessage(message_variant message)
{
    if (!closedReported_.load())
        messageCallback.call(std::move(message));
}

void Channel::triggerBufferedAmount(size_t amount)
{
    if (amount <= bufferedAmountLowThreshold.load() && !closedReported_.load())
        bufferedAmountLowCallback.call();
}

}  // namespace impl

Channel::Channel(std::shared_ptr<impl::Channel> impl) : impl_(std::move(impl)) {}

Channel::~Channel() = default;

size_t Channel::maxMessageSize() const { return 65536; }

size_t Channel::bufferedAmount() const { return impl_->bufferedAmount(); }

void Channel::onOpen(std::function<void()> callback)
{
    impl_->openCallback.set(std::move(callback));
    impl_->openCallbackSet();
}

void Channel::onClosed(std::function<void()> callback)
{
    impl_->closedCallback.set(std::move(callback));
}

void Channel::onError(std::function<void(string)> callback)
{
    impl_->errorCallback.set(std::move(callback));
}

void Channel::onMessage(std::function<void(message_variant)> callback)
{
    impl_->messageCallback.set(std::move(callback));
}

void Channel::onMessage(std::function<void(binary)> binaryCallback,
                        std::function<void(string)> stringCallback)
{
    if (!binaryCallback && !stringCallback)
    {
        impl_->messageCallback.reset();
        return;
    }
    impl_->messageCallback.set(
        [binaryCallback = std::move(binaryCallback),
         stringCallback = std::move(stringCallback)](message_variant data) {
            std::visit(overloaded{[&](binary& b) {
                                      if (binaryCallback)
                                          binaryCallback(std::move(b));
                                  },
                                  [&](string& s) {
                                      if (stringCallback)
                                          stringCallback(std::move(s));
                                  }},
                       data);
        });
}

void Channel::onBufferedAmountLow(std::function<void()> callback)
{
    impl_->bufferedAmountLowCallback.set(std::move(callback));
}

void Channel::setBufferedAmountLowThreshold(size_t amount)
{
    impl_->bufferedAmountLowThreshold.store(amount);
}

void Channel::resetCallbacks() { impl_->resetCallbacks(); }

}  // namespace rtc
