#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "common/transport.hpp"
#include "rtc/reliability.hpp"

struct socket;
struct sctp_assoc_change;

namespace rtc::impl {

// One SCTP message as data channels see it: the stream, what kind of payload, the bytes.
struct SctpMessage
{
    enum class Type
    {
        Control,  // channel establishment
        String,
        Binary
    };

    uint16_t stream = 0;
    Type type = Type::Binary;
    binary data;
    Reliability reliability;  // outgoing only
};

// SCTP over a lower transport (DTLS), on usrsctp. Both ends connect at once (no listener).
// Messages go down through send(SctpMessage) and come up through onMessage. Everything,
// usrsctp included, runs on the EventLoop thread: usrsctp is driven without threads of its own.
class SctpTransport final : public Transport, public std::enable_shared_from_this<SctpTransport>
{
public:
    struct Config
    {
        uint16_t localPort = 5000;
        uint16_t remotePort = 5000;
        // What we advertise: a bigger incoming message is dropped, never buffered whole.
        size_t localMaxMessageSize = 262144;
        // What the peer advertises; 65536 when it says nothing, 0 for no limit.
        size_t remoteMaxMessageSize = 65536;
        // Packets stay within mtu + 9 bytes, which fits a 1200-byte DTLS datagram.
        uint32_t mtu = 1143;
    };

    // Streams we offer each way; the peer may agree to fewer.
    static constexpr uint16_t kMaxStreams = 1024;

    using MessageCallback = std::function<void(SctpMessage message)>;
    using StreamCallback = std::function<void(uint16_t stream)>;
    using DequeuedCallback = std::function<void(uint16_t stream, size_t size)>;

    SctpTransport(std::shared_ptr<Transport> lower, Config config);
    ~SctpTransport() override;

    // Set the callbacks before start().
    void onMessage(MessageCallback callback) { message_ = std::move(callback); }
    // The peer reset its side of a stream; ours is reset in answer, so the stream is free.
    void onStreamClosed(StreamCallback callback) { streamClosed_ = std::move(callback); }
    // A string or binary message left the queue (taken by SCTP or dropped); size is its
    // payload size, as counted in buffered amounts.
    void onDequeued(DequeuedCallback callback) { dequeued_ = std::move(callback); }

    void start() override;
    // Aborts the association and releases the socket; no callback runs after it.
    void stop() override;

    // Raw bytes have no stream: use send(SctpMessage).
    bool send(const byte* data, size_t size) override;
    // Queues the message behind those already queued; false when the transport is closed or
    // the message is larger than the peer accepts.
    bool send(SctpMessage message);
    // Resets our side of the stream once what is queued for it has gone.
    void closeStream(uint16_t stream);

    size_t remoteMaxMessageSize() const;
    // Streams usable in both directions; known once connected.
    uint16_t streamCount() const { return streamCount_; }

    // Internal: entry points for usrsctp's callbacks and the shared timer.
    void scheduleProcessing();
    bool hasPending() const { return !queue_.empty(); }
    void process();
    // Keeps what is unacknowledged near what the path holds (called from the shared timer).
    void adaptSendLimit(std::chrono::steady_clock::time_point now);

private:
    struct Outgoing
    {
        SctpMessage message;
        size_t offset = 0;
        bool reset = false;  // a stream reset marker, not a message
    };

    void openSocket();
    void setSendLimit(size_t bytes);
    void closeSocket();
    void incoming(const byte* data, size_t size);
    void flush();
    enum class WriteResult
    {
        Done,
        Blocked,
        Failed
    };
    WriteResult write(Outgoing& item);
    WriteResult resetOutgoing(uint16_t stream);
    void piece(const byte* data, size_t size, bool last);
    void received(uint16_t stream, uint32_t ppid, binary data);
    void notification(const binary& data);
    void associationChange(const sctp_assoc_change& change);
    void streamReset(uint16_t flags, const std::vector<uint16_t>& streams);

    std::shared_ptr<Transport> lower_;
    const Config config_;
    uintptr_t token_ = 0;
    struct socket* sock_ = nullptr;
    bool processScheduled_ = false;
    uint16_t streamCount_ = 0;
    size_t sendBufferSize_ = 65536;  // the send buffer usrsctp has now
    uint64_t acceptedBytes_ = 0;  // taken by usrsctp, in all
    bool sendLimited_ = false;    // a write found the send buffer full in this window
    std::chrono::steady_clock::time_point rateWindowStart_{};
    std::chrono::steady_clock::time_point settledAt_{};  // the limit stays at its floor before
    uint64_t rateWindowBytes_ = 0;
    double peakRate_ = 0;  // bytes per millisecond
    uint32_t minRttMs_ = std::numeric_limits<uint32_t>::max();

    std::deque<Outgoing> queue_;
    std::set<uint16_t> resetSent_;  // our side reset, the peer's not yet

    binary readBuffer_;
    binary checkBuffer_;
    binary reassembly_;
    uint16_t pieceStream_ = 0;
    uint32_t piecePpid_ = 0;
    bool discarding_ = false;
    binary notificationBuffer_;

    MessageCallback message_;
    StreamCallback streamClosed_;
    DequeuedCallback dequeued_;
};

}  // namespace rtc::impl
