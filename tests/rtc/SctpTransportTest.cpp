/*
 * Runs two SCTP peers, a_ and b_, against each other over a pair of pipes, from association setup
 * and channel opening through messages, loss and closing to teardown. A test usually calls
 * connect(), then openChannel(), and then polls probes and counters with waitUntil, because
 * packets are handled on the network thread while channel callbacks run elsewhere. Filters set on
 * a pipe record, drop or rewrite what a peer sends, so a test can look at the wire or disturb it.
 * What a filter or the log sink shares with the test body sits behind a shared pointer and a mutex
 * or atomics.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "rtc/global.hpp"
#include "rtc/support/SctpPeer.hpp"
#include "sctp/dcep.hpp"

namespace rtc::impl::test {
namespace {

// The payload protocol identifier travels with each DATA chunk and tells the receiver how to read
// it. SCTP cannot carry an empty user message, hence the separate identifiers for an empty string
// and an empty binary.
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

class SctpTransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The sink outlives the test: a line in flight on the network thread may land late.
        rtc::InitLogger(LogLevel::Debug, [log = log_](LogLevel, std::string line) {
            // Lines come in from other threads while logged() reads them from the test's thread,
            // so both take this mutex.
            std::lock_guard lock(log->mutex);
            log->lines.push_back(std::move(line));
        });
    }

    void TearDown() override
    {
        // Both peers go before logging is switched off, so what they log on the way down still
        // reaches the sink. a_ may have been released by the test body already, so release() has
        // to stand a second call.
        a_.release();
        b_.release();
        rtc::InitLogger(LogLevel::None);
    }

    // Returns once both ends report Connected. The fatal assertion leaves only this helper: on a
    // timeout the failure is recorded and the test body goes on.
    void connect(SctpTransport::Config configA = {}, SctpTransport::Config configB = {},
                 std::chrono::milliseconds oneWay = {})
    {
        connectPeers(a_, b_, configA, configB, oneWay);
        ASSERT_TRUE(waitUntil(
            [&] {
                return a_.state == Transport::State::Connected &&
                       b_.state == Transport::State::Connected;
            }));
    }

    // Both what we accept and what the peer is taken to accept.
    static SctpTransport::Config bothLimits(size_t bytes)
    {
        // Tests with large messages give this to both peers, so that neither the sender's check of
        // the remote limit nor the receiver's check of its local limit gets in the way.
        SctpTransport::Config config;
        config.localMaxMessageSize = bytes;
        config.remoteMaxMessageSize = bytes;
        return config;
    }

    // A channel from a to b, open on both ends; returns a's handle.
    std::shared_ptr<rtc::DataChannel> openChannel(const std::string& label,
                                                  DataChannelInit init = {})
    {
        // The count taken before create() is also the index the new channel will get at b. With
        // none so far, before is 0 and the wait below looks at probe 0.
        const size_t before = b_.incomingCount();
        auto channel = a_.create(label, std::move(init));
        // Each call replaces probeA_, so a test that opens a second channel this way must keep its
        // own copy of the first probe.
        probeA_ = ChannelProbe::attach(*channel);
        // The count is tested first because probe number `before` does not exist until b has been
        // handed the channel.
        EXPECT_TRUE(waitUntil(
            [&] { return b_.incomingCount() > before && b_.incomingProbe(before)->opened(); }));
        // The wait covers a's own open callback too, so that event cannot turn up in the middle of
        // what the test does next.
        EXPECT_TRUE(waitUntil([&] { return probeA_->opened(); }));
        return channel;
    }

    bool logged(const std::string& text) const
    {
        // Looks once and does not wait. Callers first wait for an effect that follows the line
        // they expect.
        std::lock_guard lock(log_->mutex);
        for (const auto& line : log_->lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The filter sees what `from` sends; it returns false to drop. It may run after the test
    // body has returned, so it must own what it captures.
    void watch(SctpPeer& from, PipeTransport::Filter filter)
    {
        // invokeSync returns after the filter is in place, so the captured references stay valid
        // and packets sent from here on meet the new filter.
        EventLoop::instance().invokeSync([&] { from.pipe->setFilter(std::move(filter)); });
    }

    // Filled by the filter on the network thread and read by the test. Both accessors return
    // copies made under the lock, so a test can walk the chunks while more packets go out.
    struct Wire
    {
        std::vector<DataChunk> chunks() const
        {
            std::lock_guard lock(mutex);
            return chunks_;
        }
        size_t largest() const
        {
            std::lock_guard lock(mutex);
            return largest_;
        }

        mutable std::mutex mutex;
        std::vector<DataChunk> chunks_;
        size_t largest_ = 0;
    };

    // Records the DATA chunks `from` sends.
    std::shared_ptr<Wire> record(SctpPeer& from)
    {
        // The filter's copy of the pointer keeps the record alive if a packet passes after the
        // test body has ended.
        auto wire = std::make_shared<Wire>();
        // One packet can bundle several chunks, and they are kept in sending order. A chunk that
        // SCTP sends again is recorded again.
        watch(from, [wire](const binary& packet) {
            std::lock_guard lock(wire->mutex);
            // The size is that of the whole packet with its SCTP headers, not of the payload
            // alone.
            wire->largest_ = std::max(wire->largest_, packet.size());
            for (auto& chunk : dataChunks(packet))
                wire->chunks_.push_back(std::move(chunk));
            // Recording does not disturb the traffic: every packet is let through.
            return true;
        });
        return wire;
    }

    // Sends `bytes` from a to b over pipes that take `oneWay` each way, a's at most
    // `bytesPerMs` when set; returns the most
    // payload a had sent and b not yet acknowledged at any moment.
    size_t peakUnacknowledged(std::chrono::milliseconds oneWay, size_t bytes, size_t bytesPerMs = 0)
    {
        connect(bothLimits(1024 * 1024), bothLimits(1024 * 1024), oneWay);
        // The rate is set only after connect(), so the handshake is not slowed. Zero, the default,
        // stands for no cap.
        EventLoop::instance().invokeSync([&] { a_.pipe->setRate(bytesPerMs); });
        auto channel = openChannel("flight");

        // Tracking starts when the channel is already open, so the peak describes the bulk
        // transfer and not the setup.
        auto flight = Flight::track(a_, b_);

        constexpr size_t kChunk = 64 * 1024;
        // `bytes` has to be a multiple of kChunk: this loop rounds up while the final wait divides
        // down. For 4 MiB both give 64 messages.
        for (size_t sent = 0; sent < bytes; sent += kChunk)
        {
            // Sending pauses while 1 MiB (16 times 64 KiB) or more is queued. That bounds memory
            // yet keeps data waiting, so the window and not the test limits what is in flight.
            // After a timeout the loop ends early and the message count below fails the test.
            if (!waitUntil([&] { return channel->bufferedAmount() < 16 * kChunk; }, 30s))
                break;
            channel->send(pattern(kChunk, static_cast<unsigned>(sent / kChunk)));
        }
        auto probe = b_.incomingProbe(0);
        EXPECT_TRUE(waitUntil([&] { return probe->messageCount() == bytes / kChunk; }, 60s));
        return flight->peak();
    }

    // a_ plays the DTLS client and b_ the server, so channels opened by a_ get even stream numbers
    // and those opened by b_ odd ones.
    SctpPeer a_;
    SctpPeer b_;
    // Empty until openChannel() runs; it then holds the probe on a's end of the channel opened
    // last.
    std::shared_ptr<ChannelProbe> probeA_;
    struct Log
    {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

TEST_F(SctpTransportTest, SimultaneousOpenConnectsBothEnds)
{
    connect();
    // Both ends come out with the full number of streams, so neither side's handshake cuts down
    // what the other asked for.
    EXPECT_EQ(a_.sctp->streamCount(), SctpTransport::kMaxStreams);
    EXPECT_EQ(b_.sctp->streamCount(), SctpTransport::kMaxStreams);
}

TEST_F(SctpTransportTest, PacketsFitTheConfiguredPath)
{
    connect();
    // Recording starts before the channel opens, so the packets that set it up count toward the
    // largest size as well.
    auto wire = record(a_);
    auto channel = openChannel("big");
    channel->send(pattern(50000, 1));
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(0)->messageCount() == 1; }));
    // The lower bound shows that packets are really filled; a stack that cut everything into tiny
    // packets would pass the upper bound alone. At 1152 bytes or less each, 50000 bytes need at
    // least 44 packets.
    EXPECT_GT(wire->largest(), 1000u);
    EXPECT_LE(wire->largest(), 1152u);
}

TEST_F(SctpTransportTest, ChannelsOpenFromEitherEndWithTheirParityAndSettings)
{
    connect();
    // Protocol and reliability are given to a alone. That b reports the same values shows they
    // crossed in the OPEN message.
    DataChannelInit init;
    init.protocol = "chat";
    init.reliability.maxRetransmits = 3;
    auto fromA = openChannel("from-a", init);
    ASSERT_EQ(b_.incomingCount(), 1u);
    auto seenByB = b_.incomingChannel(0);
    EXPECT_EQ(seenByB->label(), "from-a");
    EXPECT_EQ(seenByB->protocol(), "chat");
    EXPECT_EQ(seenByB->reliability().maxRetransmits, optional<unsigned>(3));
    EXPECT_FALSE(seenByB->reliability().unordered);
    ASSERT_TRUE(fromA->stream());
    EXPECT_EQ(*fromA->stream() % 2, 0) << "the DTLS client uses even streams";
    EXPECT_EQ(seenByB->stream(), fromA->stream());

    // The second channel covers what the first leaves out: a lifetime in place of a retransmit
    // count, unordered delivery, and opening from b.
    DataChannelInit timed;
    timed.reliability.unordered = true;
    timed.reliability.maxPacketLifeTime = std::chrono::milliseconds(150);
    // openChannel() works from a to b only, so the steps are spelled out here for the other
    // direction.
    auto fromB = b_.create("from-b", timed);
    auto probeB = ChannelProbe::attach(*fromB);
    ASSERT_TRUE(
        waitUntil([&] { return a_.incomingCount() == 1 && a_.incomingProbe(0)->opened(); }));
    ASSERT_TRUE(waitUntil([&] { return probeB->opened(); }));
    auto seenByA = a_.incomingChannel(0);
    EXPECT_EQ(seenByA->label(), "from-b");
    EXPECT_TRUE(seenByA->reliability().unordered);
    EXPECT_EQ(seenByA->reliability().maxPacketLifeTime, optional<std::chrono::milliseconds>(150));
    ASSERT_TRUE(fromB->stream());
    EXPECT_EQ(*fromB->stream() % 2, 1) << "the DTLS server uses odd streams";

    // At all four ends the callbacks must stay off the network thread, and open must be reported
    // exactly once.
    for (const auto& probe : {probeA_, probeB, a_.incomingProbe(0), b_.incomingProbe(0)})
    {
        EXPECT_FALSE(probe->ranOnLoopThread());
        EXPECT_EQ(probe->openedCount(), 1);
    }
    // The flag is shared with the code that takes over incoming channels, so it is read under the
    // peer's mutex.
    std::lock_guard lock(b_.mutex);
    EXPECT_TRUE(b_.allOpenAtHandOver) << "a channel the peer opened is open when handed over";
}

TEST_F(SctpTransportTest, OpenReachesACallbackSetAfterTheChannelOpened)
{
    connect();
    auto channel = a_.create("late listener");
    ASSERT_TRUE(waitUntil([&] { return channel->isOpen(); }));
    // The pause gives the open event time to pass while nobody listens. The probe attached
    // afterwards hears of it only if the channel remembers the unreported event.
    std::this_thread::sleep_for(20ms);
    auto probe = ChannelProbe::attach(*channel);
    ASSERT_TRUE(waitUntil([&] { return probe->opened(); }));
    // Reported once: a second callback does not hear it again.
    auto again = std::make_shared<std::atomic<int>>(0);
    channel->onOpen([again] { ++*again; });
    // That something does not happen can only be checked by waiting: a wrong second report gets 50
    // ms to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe->openedCount(), 1);
    EXPECT_EQ(again->load(), 0);
}

TEST_F(SctpTransportTest, ChannelCreatedBeforeTheAssociationOpensWhenItIsUp)
{
    // The channel is made before connect(), when a has neither a role nor an association. It must
    // wait without a stream, refuse to send, and then open by itself.
    auto early = a_.create("early");
    EXPECT_FALSE(early->stream()) << "no stream before the DTLS role is known";
    EXPECT_THROW(early->send(std::string("too soon")), std::runtime_error);
    auto probe = ChannelProbe::attach(*early);
    connect();
    ASSERT_TRUE(waitUntil([&] { return probe->opened() && b_.incomingCount() == 1; }));
    // As the DTLS client a takes the lowest free even number, which is 0 for its first channel.
    EXPECT_EQ(early->stream(), optional<uint16_t>(0));
    early->send(std::string("hello"));
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(0)->messageCount() == 1; }));
}

TEST_F(SctpTransportTest, MessagesArriveWholeAndTypedBothWays)
{
    connect(bothLimits(2 * 1024 * 1024), bothLimits(2 * 1024 * 1024));
    auto channelA = openChannel("data");
    auto channelB = b_.incomingChannel(0);

    // The cases cover both message types, empty ones included, text outside ASCII, and sizes that
    // need many packets. The single zero byte at the end matters because an empty message also
    // travels as one zero byte; only the PPID keeps the two apart.
    const std::vector<message_variant> table = {
        std::string("hello"),
        bytesOf("binary bytes"),
        std::string(),
        binary(),
        std::string("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"),
        pattern(100 * 1000, 7),
        pattern(1000 * 1000, 9),
        std::string(70000, 'x'),
        binary{byte{0}},
    };
    // The messages go out back to back in both directions without waiting for answers, so large
    // and small ones are in the queues at the same time.
    for (const auto& message : table)
    {
        channelA->send(message);
        channelB->send(message);
    }
    auto atB = b_.incomingProbe(0);
    ASSERT_TRUE(waitUntil(
        [&]
        { return atB->messageCount() == table.size() && probeA_->messageCount() == table.size(); },
        30s));
    const auto receivedByB = atB->messages();
    const auto receivedByA = probeA_->messages();
    for (size_t i = 0; i < table.size(); ++i)
    {
        // The channel is ordered, so message i must match case i. Comparing variants checks the
        // type too: an empty string does not equal an empty binary.
        EXPECT_EQ(receivedByB[i], table[i]) << "a -> b, case " << i;
        EXPECT_EQ(receivedByA[i], table[i]) << "b -> a, case " << i;
    }
}

TEST_F(SctpTransportTest, EmptyMessagesTravelAsOneZeroByteWithTheirOwnPpid)
{
    connect();
    auto channel = openChannel("empty");
    // Recording starts after the channel has opened, which keeps a's OPEN out of it; the payload
    // check below expects nothing but single zero bytes.
    auto wire = record(a_);
    channel->send(std::string());
    channel->send(binary());
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(0)->messageCount() == 2; }));
    // A set ignores repeats, so a chunk that was sent twice would not upset the comparison.
    std::set<uint32_t> ppids;
    for (const auto& chunk : wire->chunks())
    {
        ppids.insert(chunk.ppid);
        EXPECT_EQ(chunk.payload, binary{byte{0}});
    }
    EXPECT_EQ(ppids, (std::set<uint32_t>{kPpidStringEmpty, kPpidBinaryEmpty}));
}

TEST_F(SctpTransportTest, OpenAndAckMatchTheEstablishmentProtocolOnTheWire)
{
    connect();
    // Both recorders are in place before the channel is created, since the OPEN and its ACK are
    // the very chunks under test.
    auto wireA = record(a_);
    auto wireB = record(b_);
    openChannel("wire");
    const auto fromA = wireA->chunks();
    const auto fromB = wireB->chunks();
    ASSERT_EQ(fromA.size(), 1u);
    EXPECT_EQ(fromA[0].ppid, kPpidControl);
    EXPECT_FALSE(fromA[0].unordered);
    // Twelve fixed bytes come first, with a label length of 4 and a protocol length of 0, and then
    // the four letters of the label.
    const binary open = {byte{0x03}, byte{0x00}, byte{0x01}, byte{0x00}, byte{0}, byte{0},
                         byte{0},    byte{0},    byte{0},    byte{4},    byte{0}, byte{0},
                         byte{'w'},  byte{'i'},  byte{'r'},  byte{'e'}};
    EXPECT_EQ(fromA[0].payload, open);
    ASSERT_EQ(fromB.size(), 1u);
    EXPECT_EQ(fromB[0].ppid, kPpidControl);
    // The ACK goes back on the stream that the OPEN came in on and consists of its type byte
    // alone.
    EXPECT_EQ(fromB[0].stream, fromA[0].stream);
    EXPECT_EQ(fromB[0].payload, binary{byte{0x02}});
}

TEST_F(SctpTransportTest, UnorderedChannelStaysOrderedUntilItsOpenIsAcknowledged)
{
    connect();
    // The test's thread sets holdAck and the filter on the network thread sets ackPassed, hence
    // the atomics.
    struct Gate
    {
        std::atomic<bool> holdAck{true};
        std::atomic<bool> ackPassed{false};
    };
    auto gate = std::make_shared<Gate>();
    // Any packet from b with a control chunk is dropped whole while the gate is shut. SCTP keeps
    // sending the lost ACK again, so after the gate opens a later copy gets through without help
    // from the test.
    watch(b_, [gate](const binary& packet) {
        for (const auto& chunk : dataChunks(packet))
            if (chunk.ppid == kPpidControl)
            {
                if (gate->holdAck)
                    return false;
                gate->ackPassed = true;
            }
        return true;
    });
    auto wire = record(a_);

    DataChannelInit init;
    init.reliability.unordered = true;
    auto channel = a_.create("loose", init);
    auto probe = ChannelProbe::attach(*channel);
    ASSERT_TRUE(waitUntil([&] { return probe->opened(); }))
        << "data may follow the OPEN before its ACK";
    // This message has to go out as ordered even though the channel is unordered. Otherwise it
    // could overtake the OPEN and reach b on a stream that has no channel yet.
    channel->send(std::string("before ack"));
    ASSERT_TRUE(waitUntil(
        [&] { return b_.incomingCount() == 1 && b_.incomingProbe(0)->messageCount() == 1; }));
    EXPECT_TRUE(b_.incomingChannel(0)->reliability().unordered);

    gate->holdAck = false;
    // The next copy of the ACK waits for a retransmission timer, which backs off after each loss,
    // so this wait gets more time than others.
    ASSERT_TRUE(waitUntil([&] { return gate->ackPassed.load(); }, 15s));
    // ackPassed is set when b sends the ACK, not when a has dealt with it. The pause covers that
    // gap, as a message sent too early would still be ordered.
    std::this_thread::sleep_for(100ms);
    channel->send(std::string("after ack"));
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(0)->messageCount() == 2; }));

    std::vector<DataChunk> sent;
    for (auto& chunk : wire->chunks())
        if (chunk.ppid != kPpidControl)
            sent.push_back(std::move(chunk));
    // A retransmission may add copies, so there can be more than two chunks; only the first and
    // the last are compared.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front().payload, bytesOf("before ack"));
    EXPECT_FALSE(sent.front().unordered);
    EXPECT_EQ(sent.back().payload, bytesOf("after ack"));
    EXPECT_TRUE(sent.back().unordered);
}

TEST_F(SctpTransportTest, NegotiatedChannelsNeedNoEstablishment)
{
    connect();
    DataChannelInit init;
    init.negotiated = true;
    // The id is odd although a hands out even numbers itself: an agreed id is used as it is,
    // whichever end names it.
    init.id = 7;
    auto channelA = a_.create("agreed", init);
    auto channelB = b_.create("agreed", init);
    auto probeB = ChannelProbe::attach(*channelB);
    EXPECT_TRUE(waitUntil([&] { return channelA->isOpen() && channelB->isOpen(); }));
    channelA->send(std::string("ping"));
    ASSERT_TRUE(waitUntil([&] { return probeB->messageCount() == 1; }));
    // No OPEN was sent, so b never had a channel handed over; its own create() made its end.
    EXPECT_EQ(b_.incomingCount(), 0u);
    // Stream 7 is already taken at a, so a second channel with the same settings is refused. A
    // negotiated channel with no id is refused too, as nothing else would tell the peers which
    // stream to use.
    EXPECT_THROW(a_.create("clash", init), std::invalid_argument);
    DataChannelInit noId;
    noId.negotiated = true;
    EXPECT_THROW(a_.create("no id", noId), std::invalid_argument);
}

TEST_F(SctpTransportTest, MessagesOverThePeersLimitAreRefusedOnSend)
{
    SctpTransport::Config config;
    // Only a is told of the limit, so the refusal must come from the sender and not from b.
    config.remoteMaxMessageSize = 1000;
    connect(config);
    auto channel = openChannel("limited");
    EXPECT_EQ(channel->maxMessageSize(), 1000u);
    // The limit itself is allowed: 1001 bytes are refused and 1000 go through below. A refused
    // message must not leave bytes behind in the buffered amount.
    EXPECT_THROW(channel->send(pattern(1001, 0)), std::invalid_argument);
    EXPECT_THROW(channel->send(std::string(1001, 'x')), std::invalid_argument);
    EXPECT_EQ(channel->bufferedAmount(), 0u);
    channel->send(pattern(1000, 0));
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(0)->messageCount() == 1; }));

    bool accepted = true;
    // Here the channel is bypassed to reach the transport's own check, which answers with false
    // where the channel throws. The call is made on the network thread, and invokeSync waits for
    // it, so writing to `accepted` by reference works.
    EventLoop::instance().invokeSync([&] {
        SctpMessage message;
        message.stream = *channel->stream();
        message.data = pattern(1001, 0);
        accepted = a_.sctp->send(std::move(message));
    });
    EXPECT_FALSE(accepted);
}

TEST_F(SctpTransportTest, IncomingMessageOverOurLimitIsDroppedAndLaterOnesArrive)
{
    SctpTransport::Config sender;
    sender.remoteMaxMessageSize = 1024 * 1024;  // a peer that ignores what we advertise
    SctpTransport::Config receiver;
    receiver.localMaxMessageSize = 100000;
    connect(sender, receiver);
    auto channel = openChannel("flood");
    // The oversized message goes first, so the later two also show that the receiver finds the
    // start of the next message after dropping one.
    channel->send(pattern(300000, 3));
    channel->send(std::string("after"));
    channel->send(pattern(100000, 4));
    auto probe = b_.incomingProbe(0);
    // Two of three arrive: 300000 bytes is over the limit of 100000, and the last message meets it
    // exactly.
    ASSERT_TRUE(waitUntil([&] { return probe->messageCount() == 2; }, 20s));
    EXPECT_EQ(probe->messages()[0], message_variant(std::string("after")));
    EXPECT_EQ(probe->messages()[1], message_variant(pattern(100000, 4)));
    EXPECT_TRUE(logged("larger than 100000 bytes"));
}

// The same close test is run from either end. The stream operator makes a failure print the case's
// name.
struct CloseCase
{
    const char* name;
    bool closerIsOpener;

    friend std::ostream& operator<<(std::ostream& out, const CloseCase& c) { return out << c.name; }
};

class SctpCloseTest : public SctpTransportTest, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(SctpCloseTest, CloseResetsTheStreamAndBothEndsReportClosed)
{
    connect();
    auto opener = openChannel("closing");
    auto answerer = b_.incomingChannel(0);
    auto answererProbe = b_.incomingProbe(0);
    const auto stream = *opener->stream();

    opener->send(std::string("last words"));
    // The channels and probes are sorted into a closing and a remaining side, so the checks below
    // read the same for both cases. For "answerer" the closer is b's channel and the other one is
    // a's.
    auto closer = GetParam().closerIsOpener ? opener : answerer;
    auto other = GetParam().closerIsOpener ? answerer : opener;
    auto closerProbe = GetParam().closerIsOpener ? probeA_ : answererProbe;
    auto otherProbe = GetParam().closerIsOpener ? answererProbe : probeA_;
    // When the opener closes, it does so right after send(), so its queued message must go out
    // before the stream is reset. When the answerer closes, the message has to arrive first, or
    // the close could overtake it.
    if (GetParam().closerIsOpener)
        closer->close();
    else
    {
        ASSERT_TRUE(waitUntil([&] { return answererProbe->messageCount() == 1; }));
        closer->close();
    }
    // Closing takes effect locally at once, before the peer has heard of it; the callbacks at both
    // ends follow later.
    EXPECT_TRUE(closer->isClosed());
    EXPECT_THROW(closer->send(std::string("x")), std::runtime_error);
    ASSERT_TRUE(waitUntil(
        [&] { return otherProbe->closedCount() == 1 && closerProbe->closedCount() == 1; }));
    EXPECT_TRUE(other->isClosed());
    EXPECT_EQ(answererProbe->messageCount(), 1u) << "data sent before the close still arrives";
    // The stream number is reused only after both groups have let go of the channel. A channel
    // created sooner could get another number, and the comparison below would fail.
    ASSERT_TRUE(
        waitUntil([&] { return a_.group->channelCount() == 0 && b_.group->channelCount() == 0; }));

    // Both sides reset: the stream is free again.
    auto again = a_.create("again");
    auto againProbe = ChannelProbe::attach(*again);
    // The count is 2 because the closed channel stays in b's list of incoming channels, so the new
    // one has index 1.
    ASSERT_TRUE(waitUntil([&] { return againProbe->opened() && b_.incomingCount() == 2; }));
    EXPECT_EQ(again->stream(), optional<uint16_t>(stream));
    again->send(std::string("fresh"));
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(1)->messageCount() == 1; }));
    // The pause gives a second closed report, perhaps caused by reusing the stream, time to show
    // up before the counts are checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closerProbe->closedCount(), 1);
    EXPECT_EQ(otherProbe->closedCount(), 1);
}

// The names become the last part of the test names, so they must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sides, SctpCloseTest,
                         ::testing::Values(CloseCase{"opener", true}, CloseCase{"answerer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SctpTransportTest, BufferedAmountCountsQueuedBytesAndFallsToZero)
{
    connect(bothLimits(1024 * 1024), bothLimits(1024 * 1024));
    auto channel = openChannel("buffered");
    const size_t total = 4 * 256 * 1024;
    // Each flag starts at the opposite of the expected value, so the checks cannot pass unless
    // send() has set it. laterImmediate keeps the result of the last of the three later sends.
    bool firstImmediate = false, laterImmediate = true;
    // On the network thread nothing can leave the queue until the sends have all been made.
    EventLoop::instance().invokeSync([&] {
        for (int i = 0; i < 4; ++i)
        {
            const bool immediate = channel->send(pattern(256 * 1024, i));
            (i == 0 ? firstImmediate : laterImmediate) = immediate;
        }
        EXPECT_EQ(channel->bufferedAmount(), total);
    });
    EXPECT_TRUE(firstImmediate);
    EXPECT_FALSE(laterImmediate);
    // No threshold has been set yet, and the low callback comes once for the whole burst.
    ASSERT_TRUE(waitUntil([&] { return probeA_->lowCount() == 1; }, 20s));
    EXPECT_EQ(channel->bufferedAmount(), 0u);
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(0)->messageCount() == 4; }, 20s));

    // A threshold fires the low callback when the amount crosses it, once per crossing.
    channel->setBufferedAmountLowThreshold(300 * 1024);
    // The amount climbs to 1024 KiB before anything can leave, then falls past 300 KiB once on its
    // way to zero. That adds one low callback to the earlier one, so the count is 2 in the end.
    EventLoop::instance().invokeSync([&] {
        for (int i = 0; i < 4; ++i)
            channel->send(pattern(256 * 1024, i));
    });
    ASSERT_TRUE(waitUntil(
        [&] { return channel->bufferedAmount() == 0 && b_.incomingProbe(0)->messageCount() == 8; },
        20s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probeA_->lowCount(), 2);
}

// A browser drops what overflows its socket's small receive buffer, so toward a slow reader on
// a short path what is unacknowledged stays within about 48 KiB; on a longer path, or toward a
// reader that keeps up, it grows with the path.
constexpr size_t kShortPathLimit = 48 * 1024;
// usrsctp takes a write while any room is left, so a few packets more can be out.
constexpr size_t kFewPackets = 4 * 1200;

// The short path has no delay and a rate of 8000 bytes per millisecond. The bound is 49152 plus
// 4800, which is 53952 bytes.
TEST_F(SctpTransportTest, UnacknowledgedDataStaysWithinWhatABrowserSocketHoldsOnAShortPath)
{
    // 8 MB/s, about what a browser takes in on loopback.
    EXPECT_LE(peakUnacknowledged(0ms, 4 << 20, 8000), kShortPathLimit + kFewPackets);
}

TEST_F(SctpTransportTest, UnacknowledgedDataGrowsPastThatOnALongerPath)
{
    // With 20 ms each way and no rate cap, the 2 MiB transfer must pass the same 53952 bytes that
    // bound the short path.
    EXPECT_GT(peakUnacknowledged(20ms, 2 << 20), kShortPathLimit + kFewPackets);
}

// usrsctp's own 128 KiB receive window would hold a 40 ms round trip to 3 MB/s at best.
TEST_F(SctpTransportTest, TheWindowEachEndAnnouncesLetsALongPathCarryMoreThanUsrsctpsDefault)
{
    // 160 KiB in flight cannot fit in a 128 KiB receive window, so reaching it shows that b
    // announced a larger one.
    EXPECT_GT(peakUnacknowledged(20ms, 8 << 20), 160u * 1024);
}

TEST_F(SctpTransportTest, ReliableDataSurvivesPacketLoss)
{
    connect(bothLimits(1024 * 1024), bothLimits(1024 * 1024));
    auto channel = openChannel("lossy");
    struct Counts
    {
        std::atomic<int> seen{0};
        std::atomic<int> dropped{0};
    };
    // Both filters are copies of one lambda and share these counters, so every seventh packet is
    // dropped counting both directions together. Acknowledgements are lost as well as data.
    auto counts = std::make_shared<Counts>();
    auto lossy = [counts](const binary&) {
        if (++counts->seen % 7 == 0)
        {
            ++counts->dropped;
            return false;
        }
        return true;
    };
    // The loss starts only after the channel is open, so the handshake is not part of this test.
    watch(a_, lossy);
    watch(b_, lossy);

    std::vector<message_variant> sent;
    // Odd numbers give binary messages of 9000 bytes and more, even ones short strings. With the
    // large one after the loop there are 41 messages.
    for (int i = 0; i < 40; ++i)
        sent.push_back(i % 2 ? message_variant(pattern(9000 + i, i))
                             : message_variant("message " + std::to_string(i)));
    sent.push_back(pattern(1000 * 1000, 5));
    for (const auto& message : sent)
        channel->send(message);
    auto probe = b_.incomingProbe(0);
    ASSERT_TRUE(waitUntil([&] { return probe->messageCount() == sent.size(); }, 60s));
    // Comparing the whole lists shows that nothing was lost, repeated, reordered or changed.
    EXPECT_EQ(probe->messages(), sent);
    // Guards against a filter that never took effect. The last message alone needs hundreds of
    // packets, so dropping one in seven gives far more than ten.
    EXPECT_GT(counts->dropped.load(), 10);
    EXPECT_TRUE(waitUntil([&] { return channel->bufferedAmount() == 0; }));
}

TEST_F(SctpTransportTest, GarbageBelowAndAboveIsLoggedAndChangesNothing)
{
    connect();
    auto channel = openChannel("sturdy");
    auto probe = b_.incomingProbe(0);
    const uint16_t stream = *channel->stream();

    // Rewrites the PPID of the DATA chunk carrying the marker, as a peer with a PPID we do not know
    // would.
    const binary marker = bytesOf("unknown-ppid");
    watch(a_, [marker, pipe = a_.pipe.get()](const binary& packet) {
        // A packet that already carries PPID 99 is let through, so a changed packet that meets
        // this filter again is not rewritten a second time.
        for (const auto& chunk : dataChunks(packet))
            if (chunk.payload == marker && chunk.ppid != 99)
            {
                binary changed = packet;
                // The PPID is the last four bytes of the 16-byte DATA chunk header, in network
                // byte order, so 99 becomes 0, 0, 0, 99.
                changed[chunk.offset + 12] = byte{0};
                changed[chunk.offset + 13] = byte{0};
                changed[chunk.offset + 14] = byte{0};
                changed[chunk.offset + 15] = byte{99};
                // The checksum covers the whole packet. Without a new one b would drop the packet
                // for that reason and never look at the PPID.
                fixChecksum(changed);
                pipe->send(changed.data(), changed.size());
                // The original is dropped because the changed copy has taken its place.
                return false;
            }
        return true;
    });

    EventLoop::instance().invokeSync([&] {
        // Sends control messages straight through a's transport, as no channel would produce them.
        // Each malformed one has a stream of its own, so the log line shows which case it belongs
        // to.
        auto control = [&](uint16_t on, binary data) {
            SctpMessage message;
            message.stream = on;
            message.type = SctpMessage::Type::Control;
            message.data = std::move(data);
            a_.sctp->send(std::move(message));
        };
        control(100, {byte{0x03}, byte{0x00}});                                   // OPEN cut short
        control(102,
                {byte{0x03}, byte{0x00}, byte{1}, byte{0}, byte{0}, byte{0}, byte{0}, byte{0},
                 byte{0}, byte{9}, byte{0}, byte{0}, byte{'x'}});  // label longer than the message
        control(104, {byte{0x03}, byte{0x7F}, byte{1}, byte{0}, byte{0}, byte{0}, byte{0}, byte{0},
                      byte{0}, byte{0}, byte{0}, byte{0}});  // unknown channel type
        control(106, {byte{0x09}});                          // unknown message type
        control(108, {});                                    // empty: goes as one zero byte
        control(110, {byte{0x02}});                                               // ACK for nothing
        control(stream, dcep::encodeOpen({}));  // OPEN on a stream in use
        SctpMessage stray;
        // No channel uses stream 112, and the message is left at the default type, so b finds
        // nobody to give it to.
        stray.stream = 112;
        stray.data = bytesOf("nobody listens");
        a_.sctp->send(std::move(stray));

        // Raw packets: too short, wrong ports, bad checksum, and a good checksum on nonsense.
        const binary shortPacket = {byte{1}, byte{2}, byte{3}};
        a_.pipe->send(shortPacket.data(), shortPacket.size());
        binary wrongPorts = pattern(64, 1);
        // 0x1389 is 5001 and 0x0050 is 80, the ports the log line below names. The checksum is set
        // right so that the ports are the only reason to refuse the packet.
        wrongPorts[0] = byte{0x13};
        wrongPorts[1] = byte{0x89};
        wrongPorts[2] = byte{0x00};
        wrongPorts[3] = byte{0x50};
        fixChecksum(wrongPorts);
        a_.pipe->send(wrongPorts.data(), wrongPorts.size());
        binary nonsense = pattern(200, 2);
        // Bytes 0 and 2 start the source and destination ports, and 0x1388 is 5000 for both. With
        // the expected ports, the packet gets past the port check.
        for (size_t i : {0, 2})
        {
            nonsense[i] = byte{0x13};
            nonsense[i + 1] = byte{0x88};
        }
        binary badChecksum = nonsense;
        // Byte 8 is the first of the checksum field.
        badChecksum[8] = ~badChecksum[8];
        a_.pipe->send(badChecksum.data(), badChecksum.size());
        // With ports and checksum in order the packet gets past both checks, and the SCTP stack
        // itself has to cope with the content.
        fixChecksum(nonsense);
        a_.pipe->send(nonsense.data(), nonsense.size());
    });
    // The marker is sent before the normal message on an ordered channel. When "still fine" is the
    // only message to arrive, the marker has been thrown away and not merely delayed.
    channel->send(marker);
    channel->send(std::string("still fine"));

    ASSERT_TRUE(waitUntil([&] { return probe->messageCount() == 1; }));
    EXPECT_EQ(probe->messages()[0], message_variant(std::string("still fine")));
    // Each kind of garbage has a line here. Type 0 on stream 108 is the empty control message,
    // which arrived as one zero byte.
    for (const char* line :
         {"bad OPEN on stream 100", "bad OPEN on stream 102", "bad OPEN on stream 104",
          "unknown control message type 9", "unknown control message type 0 on stream 108",
          "ACK on stream 110", "which is in use", "stream 112, which has no channel",
          "shorter than its header", "for ports 5001 -> 80", "bad checksum", "unknown PPID 99"})
        EXPECT_TRUE(logged(line)) << line;
    // Only the channel "sturdy" has been handed over: none of the bad OPENs, nor the one on the
    // stream in use, made another.
    EXPECT_EQ(b_.incomingCount(), 1u);
    EXPECT_EQ(b_.state.load(), Transport::State::Connected);
    EXPECT_EQ(a_.state.load(), Transport::State::Connected);
}

TEST_F(SctpTransportTest, StopAbortsThePeerAndNothingIsReportedAfterIt)
{
    connect();
    auto channel = openChannel("ending");
    auto remote = b_.incomingChannel(0);
    auto remoteProbe = b_.incomingProbe(0);
    remote->send(std::string("before"));
    ASSERT_TRUE(waitUntil([&] { return probeA_->messageCount() == 1; }));

    a_.stop();
    // stop() has done its work when it returns, so a's state is checked without waiting.
    EXPECT_EQ(a_.state.load(), Transport::State::Closed);
    // The channels' closed callbacks run on the callback queue and may come before the
    // transport's own state change on the network thread.
    ASSERT_TRUE(waitUntil([&] {
        return remoteProbe->closedCount() == 1 && probeA_->closedCount() == 1 &&
               b_.state.load() == Transport::State::Closed;
    }));
    EXPECT_THROW(remote->send(std::string("after")), std::runtime_error);
    EXPECT_THROW(channel->send(std::string("after")), std::runtime_error);

    // The counts are taken after both closed callbacks have come in, so any change from here on is
    // an event reported after the stop.
    const int eventsA = probeA_->events();
    const int stateChangesA = a_.stateChanges.load();
    // Stray packets and timers after the stop reach nothing.
    EventLoop::instance().invokeSync([&] {
        const binary packet = pattern(100, 3);
        b_.pipe->send(packet.data(), packet.size());
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(probeA_->events(), eventsA);
    EXPECT_EQ(a_.stateChanges.load(), stateChangesA);
    // A stopped transport answers a send with false and does not throw; the channels above do
    // throw.
    EventLoop::instance().invokeSync([&] { EXPECT_FALSE(a_.sctp->send(SctpMessage{})); });
}

TEST_F(SctpTransportTest, DestroyingATransportWithDataInFlightIsSafe)
{
    SctpTransport::Config config;
    config.remoteMaxMessageSize = 1024 * 1024;
    connect(config);
    auto channel = openChannel("dropped");
    channel->send(pattern(1000 * 1000, 1));
    // A few milliseconds let the transfer begin, so the transport is destroyed with part of the
    // message sent and the rest still queued.
    std::this_thread::sleep_for(5ms);
    a_.release();
    // b is not stopped by the test: it closes because a's end of the association has gone.
    ASSERT_TRUE(waitUntil([&] { return b_.state.load() == Transport::State::Closed; }));
    ASSERT_TRUE(waitUntil([&] { return b_.incomingProbe(0)->closedCount() == 1; }));

    // What was queued for the transport is let go when its channels close.
    EventLoop::instance().invokeSync([&] { a_.group->closeAll(); });
    EXPECT_THROW(channel->send(std::string("gone")), std::runtime_error);
    EXPECT_TRUE(waitUntil([&] { return probeA_->closedCount() == 1; }));
    // Leaves time for late timers and callbacks to run while the test's objects still exist.
    std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace rtc::impl::test
