#pragma once

#include <atomic>
#include <mutex>

#include "common/channel.hpp"
#include "common/eventloop.hpp"
#include "rtc/description.hpp"
#include "rtc/mediahandler.hpp"
#include "rtc/rtppacketizationconfig.hpp"

namespace rtc::impl {

// The state behind one media track. A user send copies the frame into a ring that the
// network thread drains (no allocation, no lock, at most one wake-up a batch); the handler
// chain and SRTP run there. Received packets run the chain on the network thread and reach
// the user through another ring drained on the connection's callback queue.
class Track final : public Channel, public EventLoop::Pending, public std::enable_shared_from_this<Track>
{
public:
    using Dispatch = std::function<void(std::function<void()>)>;
    // One RTP/RTCP packet for the wire, on the network thread; false when it cannot go.
    using Transmit = std::function<bool(message_ptr packet)>;

    // Frames a sender may have in flight to the network thread, and received packets waiting
    // for the callback queue; more are dropped (the audio is stale by then anyway).
    static constexpr size_t kRingSlots = 256;
    static constexpr size_t kSlotReserve = 1500;

    Track(Description::Media description, Dispatch dispatch);

    string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;
    void setDescription(Description::Media description);
    bool receivesSsrc(std::uint32_t ssrc) const;
    // The same two on the network thread, from a copy taken when the description changed: no
    // lock per packet.
    bool receivesSsrcOnLoop(std::uint32_t ssrc);
    bool receivesOnLoop();

    bool isOpen() const { return open_.load() && !closed_.load(); }
    bool isClosed() const { return closed_.load(); }

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> mediaHandler() const;

    // Any thread, one sender at a time for the fast path. False when the track is not open
    // or the ring is full.
    bool send(const byte* data, size_t size);
    void close();

    // Network thread.
    void open(Transmit transmit);
    void incoming(const byte* data, size_t size);
    void remoteClose();

private:
    struct Slot
    {
        binary bytes;
        std::uint32_t timestamp = 0;
        bool hasTimestamp = false;
    };

    // A ring of kRingSlots with one producer and one consumer at a time.
    struct Ring
    {
        std::vector<Slot> slots;
        std::atomic<std::uint32_t> head{0};
        std::atomic<std::uint32_t> tail{0};

        Slot* producerSlot();
        void produced() { head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
        Slot* consumerSlot();
        void consumed() { tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    };

    void runPending() override;
    void sendElsewhere(binary data, std::uint32_t timestamp, bool hasTimestamp);
    void processOutgoing(Slot& slot);
    void transmitAll(message_vector& messages);
    void deliver(const Message& message);
    void drainReceived();

    const Dispatch dispatch_;
    mutable std::mutex mutex_;
    Description::Media description_;
    Description::Direction direction_;
    std::vector<std::uint32_t> ssrcs_;
    std::atomic<std::uint64_t> descriptionVersion_{1};
    std::shared_ptr<MediaHandler> handler_;
    // Replaced handlers stay alive until the end: a sender may still read their settings and
    // the network thread may still run their chain, both without the lock.
    std::vector<std::shared_ptr<MediaHandler>> retiredHandlers_;
    std::atomic<MediaHandler*> chainHead_{nullptr};
    std::atomic<RtpPacketizationConfig*> senderConfig_{nullptr};
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};

    // Sender side.
    Ring toSend_;
    std::atomic<bool> producing_{false};
    std::shared_ptr<Track> toSendKeepAlive_;

    // Network thread only.
    void refreshLoopDescription();
    std::uint64_t loopVersion_ = 0;
    std::vector<std::uint32_t> loopSsrcs_;
    Description::Direction loopDirection_ = Description::Direction::Unknown;
    Transmit transmit_;
    message_ptr payload_;
    message_vector chain_;
    message_ptr arrived_;
    message_vector chainIn_;
    message_callback wire_;
    std::shared_ptr<FrameInfo> frameInfo_;

    // Network thread to callback queue.
    Ring received_;
    std::atomic<bool> receivedQueued_{false};
    std::shared_ptr<Track> receivedKeepAlive_;
};

}  // namespace rtc::impl
