#pragma once

#include "common.hpp"

namespace rtc {

namespace impl {
class Channel;
}

// A message channel: WebSocket, DataChannel and Track share these callbacks. Callbacks run on
// the library's threads, never inside the call that set them; for one channel they arrive in
// order and onClosed at most once, with nothing after it.
class Channel
{
public:
    virtual ~Channel();

    virtual void close() = 0;
    virtual bool send(message_variant data) = 0;
    virtual bool send(const byte* data, size_t size) = 0;

    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;
    virtual size_t maxMessageSize() const;
    virtual size_t bufferedAmount() const;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(string error)> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(string data)> stringCallback);
    void onBufferedAmountLow(std::function<void()> callback);
    void setBufferedAmountLowThreshold(size_t amount);

    void resetCallbacks();

protected:
    explicit Channel(std::shared_ptr<impl::Channel> impl);
    impl::Channel* channelImpl() const { return impl_.get(); }

private:
    std::shared_ptr<impl::Channel> impl_;
};

}  // namespace rtc
