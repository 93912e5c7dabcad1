/*
 * Carries media between user threads, the network thread and the callback queue. An outgoing frame
 * is copied into a ring, drained by runPending, passed through the handler chain and handed to the
 * transmit function given to open; until then sends are refused. An incoming packet takes the
 * chain first, then a second ring that drainReceived empties into the user's callback. Both
 * directions fall back to posting a copy when their ring has no slots. The public Track at the end
 * forwards to this implementation.
 */
#include "pc/track.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "rtc/rtppacketizer.hpp"
#include "rtc/track.hpp"

namespace rtc {
namespace impl {
namespace {

// Unknown counts as sending and as receiving, so a track whose direction is not settled gets both
// rings.
bool sends(Description::Direction direction)
{
    return direction == Description::Direction::SendOnly || direction == Description::Direction::SendRecv ||
           direction == Description::Direction::Unknown;
}

bool receives(Description::Direction direction)
{
    return direction == Description::Direction::RecvOnly || direction == Description::Direction::SendRecv ||
           direction == Description::Direction::Unknown;
}

}  // namespace

// Head and tail count up without being reduced to the ring size, and their unsigned difference is
// the number of filled slots, even after the counters wrap. With 256 slots, head 300 and tail 44
// differ by 256, so the ring is full; at tail 45 the producer gets slot 300 % 256 = 44.
Track::Slot* Track::Ring::producerSlot()
{
    const std::uint32_t at = head.load(std::memory_order_relaxed);
    // The acquire pairs with the release in consumed(), so the consumer has finished with a slot
    // before it is written again.
    if (slots.empty() || at - tail.load(std::memory_order_acquire) >= slots.size())
        return nullptr;
    return &slots[at % slots.size()];
}

Track::Slot* Track::Ring::consumerSlot()
{
    const std::uint32_t at = tail.load(std::memory_order_relaxed);
    // Equal counters mean empty. The acquire pairs with the release in produced(), which makes the
    // slot's contents visible here.
    if (slots.empty() || at == head.load(std::memory_order_acquire))
        return nullptr;
    return &slots[at % slots.size()];
}

Track::Track(Description::Media description, Dispatch dispatch)
    : dispatch_(std::move(dispatch)),
      description_(std::move(description)),
      direction_(description_.direction()),
      ssrcs_(description_.getSSRCs()),
      frameInfo_(std::make_shared<FrameInfo>())
{
    // Slots grow to the packets they carry once; after that nothing on either path allocates.
    if (sends(direction_))
        toSend_.slots.resize(kRingSlots);
    // The rings are sized from the direction at construction only. A later setDescription does not
    // resize them, so a track that starts sending or receiving afterwards uses the posted-copy
    // path.
    if (receives(direction_))
        received_.slots.resize(kRingSlots);
    // Runs inside this track's own calls on the network thread only.
    wire_ = [this](message_ptr packet) {
        if (packet && !packet->empty() && transmit_ && !closed_.load())
            transmit_(std::move(packet));
    };
}

string Track::mid() const
{
    std::lock_guard lock(mutex_);
    return description_.mid();
}

Description::Direction Track::direction() const
{
    std::lock_guard lock(mutex_);
    return direction_;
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
    direction_ = description_.direction();
    ssrcs_ = description_.getSSRCs();
    // Bumped after the fields are set and still under the lock, so a network thread that sees the
    // new version also finds the new values.
    descriptionVersion_.fetch_add(1, std::memory_order_release);
}

bool Track::receivesSsrc(std::uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    return std::find(ssrcs_.begin(), ssrcs_.end(), ssrc) != ssrcs_.end();
}

void Track::refreshLoopDescription()
{
    const auto version = descriptionVersion_.load(std::memory_order_acquire);
    // The loop's version starts at 0 and the shared one at 1, so the first call takes a copy;
    // later calls cost one atomic load until the description changes.
    if (version == loopVersion_)
        return;
    std::lock_guard lock(mutex_);
    loopSsrcs_ = ssrcs_;
    loopDirection_ = direction_;
    // A change between the load and the lock is copied now and once more next time.
    loopVersion_ = version;
}

bool Track::receivesSsrcOnLoop(std::uint32_t ssrc)
{
    refreshLoopDescription();
    return std::find(loopSsrcs_.begin(), loopSsrcs_.end(), ssrc) != loopSsrcs_.end();
}

bool Track::receivesOnLoop()
{
    refreshLoopDescription();
    return loopDirection_ != Description::Direction::SendOnly;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock(mutex_);
    // A sender may be reading the old packetizer's settings right now, and the network thread
    // may be running the old chain.
    if (handler_)
        retiredHandlers_.push_back(handler_);
    auto* packetizer = dynamic_cast<RtpPacketizer*>(handler.get());
    // Only the head handler is examined, so a packetizer further down the chain does not supply a
    // timestamp to send(). Null, or a handler of another kind, clears the pointer.
    senderConfig_.store(packetizer ? packetizer->rtpConfig.get() : nullptr, std::memory_order_release);
    // Published as a raw pointer for lock-free reading; handler_ and retiredHandlers_ are what
    // keep its target alive.
    chainHead_.store(handler.get(), std::memory_order_release);
    handler_ = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::mediaHandler() const
{
    std::lock_guard lock(mutex_);
    return handler_;
}

// True means the frame was accepted, not that it reached the wire: the chain and the transmit
// function run later on the network thread, and their outcome is not reported back.
bool Track::send(const byte* data, size_t size)
{
    if (!isOpen())
        return false;
    // The packetizer stamps the timestamp the sender had set when it sent, as if it ran here.
    std::uint32_t timestamp = 0;
    bool hasTimestamp = false;
    if (const auto* config = senderConfig_.load(std::memory_order_acquire))
    {
        timestamp = config->timestamp;
        hasTimestamp = true;
    }
    // The exchange admits one producer to the ring; a sender that finds the flag already set posts
    // its frame instead. For an empty ring the test stops before the exchange, so this branch has
    // no flag to release.
    if (toSend_.slots.empty() || producing_.exchange(true, std::memory_order_acquire))
    {
        sendElsewhere(binary(data, data + size), timestamp, hasTimestamp);
        return true;
    }
    Slot* slot = toSend_.producerSlot();
    if (!slot)
    {
        producing_.store(false, std::memory_order_release);
        return false;
    }
    // Slots grow once, to a size that fits any audio frame, not by steps as frames vary.
    if (slot->bytes.capacity() < size)
        slot->bytes.reserve(std::max(size, kSlotReserve));
    slot->bytes.assign(data, data + size);
    slot->timestamp = timestamp;
    slot->hasTimestamp = hasTimestamp;
    toSend_.produced();
    producing_.store(false, std::memory_order_release);
    if (claim())
    {
        // The loop is given a plain reference, so this pointer keeps the track alive until
        // runPending takes it over.
        toSendKeepAlive_ = shared_from_this();
        EventLoop::instance().queue(*this);
    }
    return true;
}

// A second sender at the same moment, or a track that was not made for sending: the slow way.
void Track::sendElsewhere(binary data, std::uint32_t timestamp, bool hasTimestamp)
{
    auto self = shared_from_this();
    EventLoop::instance().post([self, data = std::move(data), timestamp, hasTimestamp]() mutable {
        Slot slot;
        slot.bytes = std::move(data);
        slot.timestamp = timestamp;
        slot.hasTimestamp = hasTimestamp;
        self->processOutgoing(slot);
    });
}

void Track::runPending()
{
    // Taken before served(), after which a sender may claim again and write the member. The local
    // copy also keeps the track alive through the pass.
    const auto keepAlive = std::move(toSendKeepAlive_);
    served();
    // Bounded by the ring: a sender that keeps up with us still ends a pass each lap.
    for (size_t i = 0; i < kRingSlots; ++i)
    {
        Slot* slot = toSend_.consumerSlot();
        if (!slot)
            break;
        // The slot is released only after processing, because processing swaps its buffer and a
        // sender could otherwise be writing to it.
        processOutgoing(*slot);
        toSend_.consumed();
    }
    if (toSend_.consumerSlot() && claim())
    {
        toSendKeepAlive_ = keepAlive;
        EventLoop::instance().queue(*this);
    }
}

void Track::processOutgoing(Slot& slot)
{
    if (closed_.load())
        return;
    // A count above one means a handler or the transport still holds the last message, so it is
    // left alone and a new one is made.
    if (!payload_ || payload_.use_count() != 1)
        payload_ = std::make_shared<Message>();
    // Swapping hands the slot the last payload's buffer: both keep their capacity.
    payload_->swap(slot.bytes);
    payload_->type = Message::Binary;
    // Dropped before the count is tested below; otherwise the payload's own reference would make
    // frameInfo_ look shared and force a new allocation for each stamped frame.
    payload_->frameInfo.reset();
    if (slot.hasTimestamp)
    {
        if (frameInfo_.use_count() != 1)
            frameInfo_ = std::make_shared<FrameInfo>();
        frameInfo_->timestamp = slot.timestamp;
        payload_->frameInfo = frameInfo_;
    }
    chain_.clear();
    chain_.push_back(payload_);
    if (auto* handler = chainHead_.load(std::memory_order_acquire))
        handler->outgoingChain(chain_, wire_);
    transmitAll(chain_);
    // Leftover references would make payload_ look shared on the next frame.
    chain_.clear();
}

void Track::transmitAll(message_vector& messages)
{
    for (auto& message : messages)
        wire_(std::move(message));
}

void Track::close()
{
    // The exchange lets only the first close dispatch the closed event, whether it comes from the
    // user or through remoteClose.
    if (closed_.exchange(true))
        return;
    auto self = shared_from_this();
    dispatch_([self] { self->triggerClosed(); });
}

void Track::open(Transmit transmit)
{
    // A second open is ignored, so the first transmit function stays in place.
    if (closed_.load() || open_.load())
        return;
    transmit_ = std::move(transmit);
    open_.store(true);
    auto self = shared_from_this();
    dispatch_([self] { self->triggerOpen(); });
}

void Track::incoming(const byte* data, size_t size)
{
    if (closed_.load() || !data)
        return;
    if (!arrived_ || arrived_.use_count() != 1)
        arrived_ = std::make_shared<Message>();
    arrived_->assign(data, data + size);
    arrived_->type = Message::Binary;
    arrived_->frameInfo.reset();
    chainIn_.clear();
    chainIn_.push_back(arrived_);
    if (auto* handler = chainHead_.load(std::memory_order_acquire))
        handler->incomingChain(chainIn_, wire_);
    // The chain may have removed, replaced or added messages, so whatever it left is delivered,
    // not just the packet that arrived.
    for (const auto& message : chainIn_)
        if (message)
            deliver(*message);
    chainIn_.clear();
}

void Track::deliver(const Message& message)
{
    if (received_.slots.empty())
    {
        auto self = shared_from_this();
        dispatch_([self, copy = binary(message.begin(), message.end())]() mutable {
            self->triggerMessage(std::move(copy));
        });
        return;
    }
    Slot* slot = received_.producerSlot();
    // When the ring is full, the arriving packet is dropped and those already waiting are kept.
    if (!slot)
    {
        RTC_LOG_VERBOSE << "track: callbacks are behind, a received packet was dropped";
        return;
    }
    if (slot->bytes.capacity() < message.size())
        slot->bytes.reserve(std::max(message.size(), kSlotReserve));
    slot->bytes.assign(message.begin(), message.end());
    received_.produced();
    // Only the change from false to true dispatches a drain, so a burst of packets shares one
    // task.
    if (!receivedQueued_.exchange(true, std::memory_order_acq_rel))
    {
        // The task captures a bare this, so the keep-alive must be set before it is dispatched.
        receivedKeepAlive_ = shared_from_this();
        // One pointer: the task fits std::function's own storage and allocates nothing.
        dispatch_([this] { drainReceived(); });
    }
}

void Track::drainReceived()
{
    const auto keepAlive = std::move(receivedKeepAlive_);
    // Cleared after the keep-alive is taken, since the network thread may write that member once
    // the flag is false. Cleared before draining, so a packet that arrives after the last look at
    // the ring dispatches a new task instead of being stranded.
    receivedQueued_.exchange(false, std::memory_order_acq_rel);
    for (size_t i = 0; i < kRingSlots; ++i)
    {
        Slot* slot = received_.consumerSlot();
        if (!slot)
            break;
        // The copy is what the user's callback takes by value; the slot keeps its buffer.
        binary packet(slot->bytes.begin(), slot->bytes.end());
        // Released before the callback runs, so slow user code does not hold the slot.
        received_.consumed();
        triggerMessage(std::move(packet));
    }
    // After a full lap of 256 packets the rest goes to a new task, giving other work on the queue
    // a turn. If the network thread has set the flag meanwhile, its own task drains them.
    if (received_.consumerSlot() && !receivedQueued_.exchange(true, std::memory_order_acq_rel))
    {
        receivedKeepAlive_ = keepAlive;
        dispatch_([this] { drainReceived(); });
    }
}

void Track::remoteClose() { close(); }

}  // namespace impl

// The base is initialized first and takes a copy, so moving impl afterwards is fine.
Track::Track(std::shared_ptr<impl::Track> impl) : Channel(impl), impl_(std::move(impl)) {}

Track::~Track() = default;

string Track::mid() const { return impl_->mid(); }

Description::Direction Track::direction() const { return impl_->direction(); }

Description::Media Track::description() const { return impl_->description(); }

void Track::close() { impl_->close(); }

bool Track::send(message_variant data)
{
    // Both alternatives go out as raw bytes; a string gets no text marking.
    return std::visit(overloaded{[&](binary& b) { return impl_->send(b.data(), b.size()); },
                                 [&](string& s) {
                                     return impl_->send(reinterpret_cast<const byte*>(s.data()), s.size());
                                 }},
                      data);
}

bool Track::send(const byte* data, size_t size) { return impl_->send(data, size); }

bool Track::isOpen() const { return impl_->isOpen(); }

bool Track::isClosed() const { return impl_->isClosed(); }

size_t Track::maxMessageSize() const { return 65535; }

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) { impl_->setMediaHandler(std::move(handler)); }

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler)
{
    // With a handler in place the new one joins the tail; otherwise it becomes the head.
    if (auto current = impl_->mediaHandler())
        current->addToChain(std::move(handler));
    else
        impl_->setMediaHandler(std::move(handler));
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() { return impl_->mediaHandler(); }

}  // namespace rtc
