#pragma once

#include <atomic>

#include "common/callback.hpp"
#include "rtc/common.hpp"

namespace rtc::impl {

// The shared state behind every public channel handle. Implementations trigger the slots
// from their own threads; the public handle only sets them.
class Channel
{
public:
    virtual ~Channel() = default;

    virtual size_t bufferedAmount() const { return 0; }

    // The user has just set the open callback; a channel whose open found no callback may
    // report it now (never from inside the set itself).
    virtual void openCallbackSet() {}

    void resetCallbacks();
    // Whether an open callback ran.
    bool triggerOpen();
    void triggerClosed();
    void triggerError(const std::string& error);
    void triggerMessage(message_variant message);
    void triggerBufferedAmount(size_t amount);

    CallbackSlot<> openCallback;
    CallbackSlot<> closedCallback;
    CallbackSlot<std::string> errorCallback;
    CallbackSlot<message_variant> messageCallback;
    CallbackSlot<> bufferedAmountLowCallback;
    std::atomic<size_t> bufferedAmountLowThreshold{0};

private:
    std::atomic<bool> closedReported_{false};
};

}  // namespace rtc::impl
