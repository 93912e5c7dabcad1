/*
 * Connects two SCTP peers over in-memory pipes and gives tests the means to watch channels and
 * packets. connectPeers wires pipes, transports and channel groups on the loop thread; channels
 * opened by the remote then arrive through the group's handler and are stored with a ChannelProbe
 * each. The test thread polls probes and peer state with waitUntil. The packet helpers parse raw
 * SCTP datagrams, and Flight uses them in the pipe filters to measure unacknowledged payload.
 */
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/eventloop.hpp"
#include "common/serialqueue.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/support/PipeTransport.hpp"
#include "sctp/datachannelgroup.hpp"
#include "sctp/sctptransport.hpp"

namespace rtc::impl::test {

using namespace std::chrono_literals;

// Polls until `done` holds or the time is up.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds timeout = 10s)
{
    // The condition is tested before the clock, so it gets one more try after the last sleep even
    // if time has run out. Call it off the loop thread when the condition needs the loop to make
    // progress.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline binary bytesOf(const std::string& text)
{
    return binary(reinterpret_cast<const byte*>(text.data()),
                  reinterpret_cast<const byte*>(text.data()) + text.size());
}

// Makes repeatable test data: seed 1 gives 1, 32, 63 and so on, wrapping at index 9 to 24. The
// sequence repeats every 256 bytes, and seeds that differ by a multiple of 256 give the same data.
inline binary pattern(size_t size, unsigned seed)
{
    binary data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<byte>((i * 31 + seed) & 0xFF);
    return data;
}

// What a channel reported, in order, and whether anything ran on the network thread.
class ChannelProbe
{
    template <typename F>
    void record(F change)
    {
        // `change` runs with the lock held, so it must touch the fields directly; calling an
        // accessor such as opened() from it would deadlock.
        std::lock_guard lock(mutex_);
        ++events_;
        // Stays true once a single callback has run on the loop thread.
        onLoop_ = onLoop_ || EventLoop::instance().isLoopThread();
        change();
    }

    template <typename F>
    auto locked(F read) const
    {
        // The result is returned by value, so it is copied while the lock is still held.
        std::lock_guard lock(mutex_);
        return read();
    }

public:
    static std::shared_ptr<ChannelProbe> attach(rtc::DataChannel& channel)
    {
        // The callbacks share ownership of the probe, and the probe holds no reference back to the
        // channel, so no cycle arises.
        auto probe = std::make_shared<ChannelProbe>();
        channel.onOpen([probe] { probe->record([&] { ++probe->opened_; }); });
        channel.onClosed([probe] { probe->record([&] { ++probe->closed_; }); });
        channel.onMessage([probe](message_variant message) {
            probe->record([&] { probe->messages_.push_back(std::move(message)); });
        });
        channel.onBufferedAmountLow([probe] { probe->record([&] { ++probe->low_; }); });
        return probe;
    }

    bool opened() const { return locked([&] { return opened_ > 0; }); }
    int openedCount() const { return locked([&] { return opened_; }); }
    int closedCount() const { return locked([&] { return closed_; }); }
    int lowCount() const { return locked([&] { return low_; }); }
    int events() const { return locked([&] { return events_; }); }
    bool ranOnLoopThread() const { return locked([&] { return onLoop_; }); }
    size_t messageCount() const { return locked([&] { return messages_.size(); }); }
    std::vector<message_variant> messages() const { return locked([&] { return messages_; }); }

private:
    mutable std::mutex mutex_;
    int opened_ = 0;
    int closed_ = 0;
    int low_ = 0;
    int events_ = 0;
    bool onLoop_ = false;
    std::vector<message_variant> messages_;
};

// One end: a pipe, SCTP over it, the channel group, a callback queue, and the channels the
// remote opened with their probes.
struct SctpPeer
{
    // Must stay declared before `group`, whose initializer uses it; members are initialized in
    // declaration order.
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>();
    std::shared_ptr<DataChannelGroup> group =
        std::make_shared<DataChannelGroup>(SerialQueue::dispatcher(queue));
    std::shared_ptr<PipeTransport> pipe;
    std::shared_ptr<SctpTransport> sctp;
    std::atomic<Transport::State> state{Transport::State::Disconnected};
    std::atomic<int> stateChanges{0};

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<rtc::DataChannel>> incoming;
    std::vector<std::shared_ptr<ChannelProbe>> incomingProbes;
    // Turns false for good once a channel arrives that is not open; it is also true while none has
    // arrived.
    bool allOpenAtHandOver = true;

    SctpPeer()
    {
        // The handler captures `this`, so the peer must outlive its use; release() clears it.
        group->onDataChannel([this](std::shared_ptr<DataChannel> impl) {
            auto channel = std::make_shared<rtc::DataChannel>(std::move(impl));
            auto probe = ChannelProbe::attach(*channel);
            std::lock_guard lock(mutex);
            allOpenAtHandOver = allOpenAtHandOver && channel->isOpen();
            // Channel and probe are added under one lock, so the same index fits both lists.
            incoming.push_back(channel);
            incomingProbes.push_back(probe);
        });
    }

    size_t incomingCount() const
    {
        std::lock_guard lock(mutex);
        return incoming.size();
    }
    std::shared_ptr<rtc::DataChannel> incomingChannel(size_t i) const
    {
        std::lock_guard lock(mutex);
        // Throws std::out_of_range if that channel has not arrived, so wait for incomingCount() to
        // exceed `i` first.
        return incoming.at(i);
    }
    std::shared_ptr<ChannelProbe> incomingProbe(size_t i) const
    {
        std::lock_guard lock(mutex);
        return incomingProbes.at(i);
    }

    std::shared_ptr<rtc::DataChannel> create(const std::string& label, DataChannelInit init = {})
    {
        return std::make_shared<rtc::DataChannel>(group->create(label, std::move(init)));
    }

    void stop()
    {
        EventLoop::instance().invokeSync([&] {
            // Null before connectPeers and after release(), when stopping does nothing.
            if (sctp)
                sctp->stop();
        });
    }

    // Drops the transport on the network thread; the channel callbacks go first.
    void release()
    {
        std::lock_guard lock(mutex);
        // Covers only channels the remote opened; those from create() belong to the caller. The
        // lists stay filled, so probes can still be read afterwards.
        for (auto& channel : incoming)
            channel->resetCallbacks();
        group->onDataChannel(nullptr);
        EventLoop::instance().invokeSync([&] { sctp.reset(); });
    }
};

// Builds two peers over a pipe and starts both: `a` is the DTLS client (even streams).
// `oneWay` delays every datagram, as a longer path would.
inline void connectPeers(SctpPeer& a, SctpPeer& b, SctpTransport::Config configA = {},
                         SctpTransport::Config configB = {}, std::chrono::milliseconds oneWay = {})
{
    auto [pipeA, pipeB] = PipeTransport::makePair();
    a.pipe = pipeA;
    b.pipe = pipeB;
    // All of this runs as one loop task, so both ends are ready before a posted datagram is
    // delivered. It returns once both are started, not connected; wait on `state` for that. A
    // `oneWay` of 50 ms makes a round trip of 100 ms.
    EventLoop::instance().invokeSync([&] {
        pipeA->setDelay(oneWay);
        pipeB->setDelay(oneWay);
        pipeA->start();
        pipeB->start();
        a.sctp = std::make_shared<SctpTransport>(pipeA, configA);
        b.sctp = std::make_shared<SctpTransport>(pipeB, configB);
        for (auto* peer : {&a, &b})
        {
            // Attached before start() so that the first state changes are seen. The callback keeps
            // a raw pointer to the peer.
            peer->group->attach(peer->sctp, peer == &a, [peer](Transport::State state) {
                peer->state = state;
                ++peer->stateChanges;
            });
        }
        a.sctp->start();
        b.sctp->start();
    });
}

// The DATA chunks of one SCTP packet.
struct DataChunk
{
    uint32_t tsn;
    uint16_t stream;
    uint32_t ppid;
    bool unordered;
    binary payload;
    size_t offset;  // of the chunk in the packet
};

// The cumulative TSN of the last SACK chunk in one SCTP packet, if it has one.
inline std::optional<uint32_t> sackCumulativeTsn(const binary& packet)
{
    auto byteAt = [&](size_t at) { return std::to_integer<uint32_t>(packet[at]); };
    std::optional<uint32_t> cumulative;
    // Chunks begin after the 12-byte common header.
    size_t at = 12;
    while (at + 4 <= packet.size())
    {
        const size_t length = byteAt(at + 2) << 8 | byteAt(at + 3);
        // A length includes the 4-byte chunk header. A smaller one is malformed, and zero would
        // keep the loop in place forever; one past the end is truncated.
        if (length < 4 || at + length > packet.size())
            break;
        if (byteAt(at) == 3 && length >= 8)
            cumulative = byteAt(at + 4) << 24 | byteAt(at + 5) << 16 | byteAt(at + 6) << 8 | byteAt(at + 7);
        // Chunks are padded to 4 bytes and the length leaves the padding out: 17 advances by 20.
        at += (length + 3) & ~size_t{3};
    }
    return cumulative;
}

// Walks the chunks as sackCumulativeTsn does. Fragments of a message are returned as separate
// chunks, not joined, and a malformed length ends the walk with what was found so far.
inline std::vector<DataChunk> dataChunks(const binary& packet)
{
    std::vector<DataChunk> chunks;
    auto get16 = [&](size_t at)
    {
        return static_cast<uint16_t>(std::to_integer<unsigned>(packet[at]) << 8 |
                                     std::to_integer<unsigned>(packet[at + 1]));
    };
    size_t at = 12;
    while (at + 4 <= packet.size())
    {
        const auto type = std::to_integer<unsigned>(packet[at]);
        const auto flags = std::to_integer<unsigned>(packet[at + 1]);
        const size_t length = get16(at + 2);
        if (length < 4 || at + length > packet.size())
            break;
        // Type 0 is DATA, with a 16-byte header: length 20 carries 4 payload bytes.
        if (type == 0 && length >= 16)
        {
            DataChunk chunk;
            // Widened before the shift, as a uint16_t would promote to int and could overflow.
            chunk.tsn = uint32_t{get16(at + 4)} << 16 | get16(at + 6);
            chunk.stream = get16(at + 8);
            chunk.ppid = uint32_t{get16(at + 12)} << 16 | get16(at + 14);
            chunk.unordered = (flags & 0x04) != 0;
            chunk.payload.assign(packet.begin() + at + 16, packet.begin() + at + length);
            chunk.offset = at;
            chunks.push_back(std::move(chunk));
        }
        at += (length + 3) & ~size_t{3};
    }
    return chunks;
}

// Payload that `from` has sent and `to` has not yet acknowledged cumulatively, followed on the
// wire through both pipes' filters (which it takes over), with the most there ever was.
class Flight
{
public:
    // Counts from this call on, in one direction only. The filters see a packet when it is sent,
    // before any pipe delay, so a SACK lowers the count before `from` receives it.
    static std::shared_ptr<Flight> track(SctpPeer& from, SctpPeer& to)
    {
        auto flight = std::make_shared<Flight>();
        EventLoop::instance().invokeSync([&] {
            from.pipe->setFilter([flight](const binary& packet) {
                flight->sent(packet);
                return true;
            });
            to.pipe->setFilter([flight](const binary& packet) {
                flight->acknowledged(packet);
                return true;
            });
        });
        return flight;
    }

    size_t peak() const
    {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    void sent(const binary& packet)
    {
        std::lock_guard lock(mutex_);
        // A retransmitted TSN that is still in the map is not inserted again, so its bytes count
        // once.
        for (const auto& chunk : dataChunks(packet))
            if (unacked_.emplace(chunk.tsn, chunk.payload.size()).second)
                bytes_ += chunk.payload.size();
        peak_ = std::max(peak_, bytes_);
    }

    void acknowledged(const binary& packet)
    {
        const auto cumulative = sackCumulativeTsn(packet);
        if (!cumulative)
            return;
        std::lock_guard lock(mutex_);
        // TSNs compare in serial number arithmetic.
        for (auto it = unacked_.begin(); it != unacked_.end();)
        {
            // With a cumulative TSN of 0xFFFFFFFF, TSN 1 differs by 2 and stays, while 0xFFFFFFFE
            // differs by -1 and is removed. The map is in plain numeric order, so after a wrap the
            // walk can't stop at the first TSN it keeps.
            if (static_cast<int32_t>(it->first - *cumulative) > 0)
            {
                ++it;
                continue;
            }
            bytes_ -= it->second;
            it = unacked_.erase(it);
        }
    }

    mutable std::mutex mutex_;
    std::map<uint32_t, size_t> unacked_;  // payload bytes by TSN
    size_t bytes_ = 0;
    size_t peak_ = 0;
};

// Call after editing a packet's bytes, or the receiver would reject it. Needs at least the 12-byte
// header.
inline void fixChecksum(binary& packet)
{
    // The checksum field, bytes 8 to 11, must be zero while the CRC32c is computed over the whole
    // packet.
    std::memset(packet.data() + 8, 0, 4);
    const uint32_t checksum = usrsctp_crc32c(packet.data(), packet.size());
    std::memcpy(packet.data() + 8, &checksum, 4);
}

}  // namespace rtc::impl::test
