#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <rtc/rtc.hpp>

#include "support/HeldPort.h"
#include "support/StunCheck.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using lumbrane::test::HeldPort;

Configuration loopbackConfig()
{
    Configuration config;
    config.enableLoopbackOnly = true;
    return config;
}

// Collects what a test waits for, with a deadline on every wait.
class Waiter
{
public:
    void mark(const std::string& what)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(what);
        changed_.notify_all();
    }

    bool waitFor(const std::string& what, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(events_.begin(), events_.end(), what) != events_.end();
        });
    }

    size_t count(const std::string& what)
    {
        std::lock_guard lock(mutex_);
        return std::count(events_.begin(), events_.end(), what);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Two connections signalled directly to each other; `tamper` may change a description in
// flight.
struct Pair
{
    std::shared_ptr<PeerConnection> offerer;
    std::shared_ptr<PeerConnection> answerer;
    std::function<std::string(std::string)> tamper = [](std::string sdp) { return sdp; };
    Waiter events;

    explicit Pair(const Configuration& config = loopbackConfig())
        : offerer(std::make_shared<PeerConnection>(config)), answerer(std::make_shared<PeerConnection>(config))
    {
        std::weak_ptr<PeerConnection> a = answerer, o = offerer;
        offerer->onLocalDescription([this, a](Description d) {
            if (auto peer = a.lock())
                peer->setRemoteDescription(Description(tamper(std::string(d)), d.typeString()));
        });
        offerer->onLocalCandidate([a](Candidate c) {
            if (auto peer = a.lock())
                peer->addRemoteCandidate(c);
        });
        answerer->onLocalDescription([this, o](Description d) {
            if (auto peer = o.lock())
            {
                try
                {
                    peer->setRemoteDescription(Description(tamper(std::string(d)), d.typeString()));
                }
                catch (const std::exception&)
                {
                    events.mark("answer refused");
                }
            }
        });
        answerer->onLocalCandidate([o](Candidate c) {
            if (auto peer = o.lock())
                peer->addRemoteCandidate(c);
        });
        offerer->onStateChange([this](PeerConnection::State s) {
            events.mark("offerer " + std::to_string(static_cast<int>(s)));
        });
        answerer->onStateChange([this](PeerConnection::State s) {
            events.mark("answerer " + std::to_string(static_cast<int>(s)));
        });
    }

    ~Pair()
    {
        offerer->resetCallbacks();
        answerer->resetCallbacks();
    }
};

TEST(PeerConnection, DataChannelBothWaysAndClose)
{
    Pair pair;
    std::shared_ptr<DataChannel> remote;
    std::mutex mutex;
    std::vector<std::string> atAnswerer, atOfferer;
    pair.answerer->onDataChannel([&](std::shared_ptr<DataChannel> channel) {
        {
            std::lock_guard lock(mutex);
            remote = channel;
        }
        channel->onMessage([&](message_variant m) {
            std::lock_guard lock(mutex);
            if (auto* b = std::get_if<binary>(&m))
                atAnswerer.push_back("bin:" + std::to_string(b->size()));
            else
                atAnswerer.push_back(std::get<string>(m));
            pair.events.mark("answerer message");
        });
        channel->onClosed([&] { pair.events.mark("answerer channel closed"); });
        pair.events.mark("channel arrived");
    });
    auto local = pair.offerer->createDataChannel("dc_test");
    local->onOpen([&] { pair.events.mark("offerer channel open"); });
    local->onMessage([&](message_variant m) {
        std::lock_guard lock(mutex);
        atOfferer.push_back(std::holds_alternative<string>(m) ? std::get<string>(m) : "bin");
        pair.events.mark("offerer message");
    });

    ASSERT_TRUE(pair.events.waitFor("offerer channel open"));
    ASSERT_TRUE(pair.events.waitFor("channel arrived"));
    EXPECT_TRUE(pair.events.waitFor("offerer 2"));
    EXPECT_TRUE(pair.events.waitFor("answerer 2"));
    EXPECT_EQ(local->label(), "dc_test");

    local->send(std::string("hello"));
    local->send(binary(100000, byte(7)));
    local->send(binary{});
    for (int i = 0; i < 100 && [&] {
             std::lock_guard lock(mutex);
             return atAnswerer.size() < 3;
         }();
         ++i)
        std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(atAnswerer, (std::vector<std::string>{"hello", "bin:100000", "bin:0"}));
        remote->send(std::string("back"));
    }
    ASSERT_TRUE(pair.events.waitFor("offerer message"));

    local->close();
    EXPECT_TRUE(pair.events.waitFor("answerer channel closed"));
}

// Tests run where the only interface is loopback, as a machine with its network off: with
// nothing but a program's usual configuration (a STUN server by name, no loopback switch), two
// peers on it still connect, over loopback.
bool onlyLoopback()
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;
    bool other = false;
    for (const ifaddrs* it = all; it; it = it->ifa_next)
        if (it->ifa_addr && (it->ifa_addr->sa_family == AF_INET || it->ifa_addr->sa_family == AF_INET6) &&
            (it->ifa_flags & IFF_UP) && !(it->ifa_flags & IFF_LOOPBACK))
            other = true;
    ::freeifaddrs(all);
    return !other;
}

TEST(PeerConnection, WithNoAddressButLoopbackPeersConnectOverIt)
{
    if (!onlyLoopback())
        GTEST_SKIP() << "this machine has addresses besides loopback";
    Configuration config;
    config.iceServers.emplace_back("stun:stun.l.google.com:19302");
    Pair pair(config);
    std::mutex mutex;
    std::vector<std::string> local;
    pair.offerer->onLocalCandidate([&, a = std::weak_ptr<PeerConnection>(pair.answerer)](Candidate c) {
        {
            std::lock_guard lock(mutex);
            local.push_back(c.candidate());
        }
        if (auto peer = a.lock())
            peer->addRemoteCandidate(c);
    });
    auto channel = pair.offerer->createDataChannel("dc_offline");
    channel->onOpen([&] { pair.events.mark("open"); });
    EXPECT_TRUE(pair.events.waitFor("open", 10s));
    EXPECT_TRUE(pair.events.waitFor("answerer 2"));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(local.empty());
    for (const auto& line : local)
        EXPECT_TRUE(line.find(" 127.0.0.1 ") != std::string::npos || line.find(" ::1 ") != std::string::npos) << line;
}

// A peer that sends and closes at once: its last messages reach the other side before the
// close does, however the datagrams bunch up there.
TEST(PeerConnection, MessagesSentJustBeforeCloseArriveBeforeIt)
{
    constexpr int rounds = 8;
    constexpr int messages = 20;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE(round);
        Pair pair;
        std::mutex mutex;
        std::shared_ptr<DataChannel> remote;
        int received = 0;
        int receivedAtClose = -1;
        pair.answerer->onDataChannel([&](std::shared_ptr<DataChannel> channel) {
            {
                std::lock_guard lock(mutex);
                remote = channel;
            }
            channel->onMessage([&](message_variant) {
                std::lock_guard lock(mutex);
                ++received;
            });
            channel->onClosed([&] {
                {
                    std::lock_guard lock(mutex);
                    receivedAtClose = received;
                }
                pair.events.mark("answerer channel closed");
            });
            pair.events.mark("channel arrived");
        });
        auto local = pair.offerer->createDataChannel("dc_last");
        local->onOpen([&] { pair.events.mark("offerer channel open"); });
        ASSERT_TRUE(pair.events.waitFor("offerer channel open"));
        ASSERT_TRUE(pair.events.waitFor("channel arrived"));

        for (int i = 0; i < messages; ++i)
            local->send(std::string("last words ") + std::to_string(i));
        pair.offerer->close();
        ASSERT_TRUE(pair.events.waitFor("answerer channel closed"));
        std::lock_guard lock(mutex);
        EXPECT_EQ(receivedAtClose, messages);
        remote.reset();
    }
}

TEST(PeerConnection, LocalDescriptionComesBeforeCandidates)
{
    PeerConnection pc(loopbackConfig());
    std::mutex mutex;
    std::vector<std::string> order;
    Waiter waiter;
    pc.onLocalDescription([&](Description d) {
        std::lock_guard lock(mutex);
        order.push_back(d.typeString());
        waiter.mark("description");
    });
    pc.onLocalCandidate([&](Candidate c) {
        std::lock_guard lock(mutex);
        order.push_back("candidate");
        EXPECT_EQ(c.candidate().rfind("candidate:", 0), 0u);
        waiter.mark("candidate");
    });
    auto channel = pc.createDataChannel("x");
    ASSERT_TRUE(waiter.waitFor("candidate"));
    // Not under the lock: resetting waits for a candidate callback that may be waiting for it.
    pc.resetCallbacks();
    std::lock_guard lock(mutex);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "offer");
}

// Changes the answer (the description that says "a=setup:active") in flight.
std::function<std::string(std::string)> inAnswer(std::function<void(std::string&)> change)
{
    return [change](std::string sdp) {
        if (sdp.find("a=setup:active") != std::string::npos)
            change(sdp);
        return sdp;
    };
}

// A connection records which layer failed, and keeps it after close: the handshake with a
// certificate that is not the one described, a channel beyond the streams there are. (An
// association that is never answered takes a minute to fail: the data link's test has it.)
TEST(PeerConnection, AFailedConnectionRecordsTheLayerThatFailed)
{
    using Failure = PeerConnection::Failure;
    struct Case
    {
        const char* name;
        std::function<std::string(std::string)> tamper;
        int channels;
        PeerConnection::State state;
        Failure failure;
    };
    // The offer waits for every channel: a channel made once the connection is up is refused
    // at once (createDataChannel throws) instead of failing to open.
    std::atomic<bool> allCreated{false};
    const auto afterEveryChannel = [&](std::string sdp) {
        for (int i = 0; i < 500 && !allCreated; ++i)
            std::this_thread::sleep_for(10ms);
        return sdp;
    };
    const Case cases[] = {
        {"nothing changed", [](std::string sdp) { return sdp; }, 1, PeerConnection::State::Connected, Failure::None},
        {"answer with another fingerprint", inAnswer([](std::string& sdp) {
             auto at = sdp.find("a=fingerprint:sha-256 ");
             if (at != std::string::npos)
             {
                 char& c = sdp[at + 22];
                 c = c == 'A' ? 'B' : 'A';
             }
         }),
         1, PeerConnection::State::Failed, Failure::DtlsHandshake},
        // One side's streams are every other of 1024: the channel after 512 finds none.
        {"a channel more than there are streams", afterEveryChannel, 513,
         PeerConnection::State::Connected, Failure::DataChannel},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.tamper = c.tamper;
        allCreated = false;
        std::vector<std::shared_ptr<DataChannel>> channels;
        for (int i = 0; i < c.channels; ++i)
            channels.push_back(pair.offerer->createDataChannel("x" + std::to_string(i)));
        allCreated = true;
        std::atomic<bool> lastClosed{false};
        channels.back()->onClosed([&] { lastClosed = true; });
        ASSERT_TRUE(pair.events.waitFor("offerer " + std::to_string(static_cast<int>(c.state)), 20s));
        EXPECT_EQ(pair.offerer->state(), c.state);
        EXPECT_EQ(pair.offerer->failure(), c.failure);
        // The path was there in every case: what failed is above it.
        EXPECT_EQ(pair.offerer->iceState(), PeerConnection::IceState::Connected);
        if (c.failure == Failure::DataChannel)
        {
            EXPECT_TRUE(channels.front()->isOpen());
            for (int i = 0; i < 100 && !lastClosed; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(lastClosed.load());
            EXPECT_FALSE(channels.back()->isOpen());
        }
        // A failed connection stays failed while its transports stop.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(pair.offerer->state(), c.state);
        EXPECT_EQ(pair.events.count("offerer 5"), 0u);
        channels.back()->resetCallbacks();
        pair.offerer->close();
        EXPECT_EQ(pair.offerer->failure(), c.failure);
    }
}

TEST(PeerConnection, AudioTrackCarriesRtpThroughHandlers)
{
    Pair pair;
    Description::Audio audio("audio", Description::Direction::SendOnly);
    audio.addOpusCodec(111);
    audio.addSSRC(0x01020304, "lumbrane-veltor", "lumbrane-audio", "lumbrane-veltor");
    auto track = pair.offerer->addTrack(audio);
    auto config = std::make_shared<RtpPacketizationConfig>(0x01020304, "lumbrane-veltor", 111, 48000);
    auto packetizer = std::make_shared<OpusRtpPacketizer>(config);
    packetizer->addToChain(std::make_shared<RtcpSrReporter>(config));
    packetizer->addToChain(std::make_shared<RtcpNackResponder>());
    track->setMediaHandler(packetizer);
    track->onOpen([&] { pair.events.mark("sender open"); });

    std::mutex mutex;
    std::shared_ptr<Track> received;
    std::vector<binary> packets;
    pair.answerer->onTrack([&](std::shared_ptr<Track> t) {
        EXPECT_EQ(t->mid(), "audio");
        EXPECT_EQ(t->direction(), Description::Direction::RecvOnly);
        t->setMediaHandler(std::make_shared<RtcpReceivingSession>());
        t->onMessage(
            [&](binary b) {
                std::lock_guard lock(mutex);
                packets.push_back(std::move(b));
                pair.events.mark("rtp");
            },
            nullptr);
        t->onOpen([&] { pair.events.mark("receiver open"); });
        std::lock_guard lock(mutex);
        received = t;
    });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.events.waitFor("sender open"));
    ASSERT_TRUE(pair.events.waitFor("receiver open"));

    for (int i = 0; i < 5; ++i)
    {
        config->timestamp = 960u * i;
        track->send(binary(1275, byte(i)));  // a full-size Opus frame
    }
    for (int i = 0; i < 100 && [&] {
             std::lock_guard lock(mutex);
             return packets.size() < 5;
         }();
         ++i)
        std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(packets.size(), 5u);
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_EQ(packets[i].size(), 12u + 1275u);
        EXPECT_EQ(std::to_integer<int>(packets[i][1]) & 0x7f, 111);
        EXPECT_EQ(std::to_integer<int>(packets[i][12]), i);
    }
    received->resetCallbacks();
}

// Each offered stream reaches the track of its own section, told apart by the offer's SSRCs.
TEST(PeerConnection, TwoOfferedStreamsReachTheirOwnTracks)
{
    Pair pair;
    struct Sender
    {
        std::uint32_t ssrc;
        std::shared_ptr<RtpPacketizationConfig> config;
        std::shared_ptr<Track> track;
    };
    std::vector<Sender> senders;
    for (auto [mid, ssrc] : {std::pair{"first", 0x1111u}, std::pair{"second", 0x2222u}})
    {
        Description::Audio audio(mid, Description::Direction::SendOnly);
        audio.addOpusCodec(111);
        audio.addSSRC(ssrc, "lumbrane-veltor", "lumbrane-audio", mid);
        Sender sender{ssrc, std::make_shared<RtpPacketizationConfig>(ssrc, "lumbrane-veltor", 111, 48000),
                      pair.offerer->addTrack(audio)};
        sender.track->setMediaHandler(std::make_shared<OpusRtpPacketizer>(sender.config));
        sender.track->onOpen([&pair, mid] { pair.events.mark(std::string("open ") + mid); });
        senders.push_back(std::move(sender));
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<Track>> received;
    std::map<std::string, std::vector<std::uint32_t>> ssrcsByMid;
    pair.answerer->onTrack([&](std::shared_ptr<Track> t) {
        const std::string mid = t->mid();
        t->onMessage(
            [&, mid](binary b) {
                std::lock_guard lock(mutex);
                ssrcsByMid[mid].push_back(std::uint32_t(std::to_integer<int>(b[8])) << 24 |
                                          std::uint32_t(std::to_integer<int>(b[9])) << 16 |
                                          std::uint32_t(std::to_integer<int>(b[10])) << 8 |
                                          std::uint32_t(std::to_integer<int>(b[11])));
                pair.events.mark("rtp");
            },
            nullptr);
        std::lock_guard lock(mutex);
        received.push_back(t);
    });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.events.waitFor("open first"));
    ASSERT_TRUE(pair.events.waitFor("open second"));

    for (int i = 0; i < 4; ++i)
        for (auto& sender : senders)
            sender.track->send(binary(20, byte(i)));
    auto count = [&] {
        std::lock_guard lock(mutex);
        return ssrcsByMid["first"].size() + ssrcsByMid["second"].size();
    };
    for (int i = 0; i < 100 && count() < 8; ++i)
        std::this_thread::sleep_for(20ms);
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard lock(mutex);
        tracks = received;
    }
    for (const auto& t : tracks)
        t->resetCallbacks();
    std::lock_guard lock(mutex);
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(ssrcsByMid["first"], std::vector<std::uint32_t>(4, 0x1111u));
    EXPECT_EQ(ssrcsByMid["second"], std::vector<std::uint32_t>(4, 0x2222u));
}

TEST(PeerConnection, GarbageRemoteDescriptionThrowsInvalidArgument)
{
    PeerConnection pc(loopbackConfig());
    const char* cases[] = {"v=0\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "\x01\x02\x03"};
    for (const char* text : cases)
        EXPECT_THROW(pc.setRemoteDescription(Description(text, "offer")), std::invalid_argument) << text;
}

TEST(PeerConnection, DestroyFromOwnCallbackDoesNotHang)
{
    auto pc = std::make_shared<PeerConnection>(loopbackConfig());
    Waiter waiter;
    std::shared_ptr<PeerConnection> holder = pc;
    std::mutex mutex;
    pc->onLocalDescription([&](Description) {
        std::shared_ptr<PeerConnection> last;
        {
            std::lock_guard lock(mutex);
            last = std::move(holder);
        }
        last.reset();
        waiter.mark("destroyed");
    });
    auto channel = pc->createDataChannel("x");
    pc.reset();
    EXPECT_TRUE(waiter.waitFor("destroyed"));
}

TEST(PeerConnection, AnswerAfterTheConnectionFailedIsIgnored)
{
    // The only port the offerer may gather on is taken, so its gathering fails and the
    // connection drops its transports before the answer comes.
    HeldPort held;
    ASSERT_NE(held.port, 0);
    Configuration config = loopbackConfig();
    config.portRangeBegin = config.portRangeEnd = held.port;
    auto offerer = std::make_shared<PeerConnection>(config);
    auto answerer = std::make_shared<PeerConnection>(loopbackConfig());
    Waiter events;
    std::mutex mutex;
    std::optional<Description> answer;
    offerer->onStateChange([&](PeerConnection::State state) {
        if (state == PeerConnection::State::Failed)
            events.mark("failed");
    });
    offerer->onLocalDescription([&](Description d) {
        answerer->setRemoteDescription(Description(std::string(d), d.typeString()));
    });
    answerer->onLocalDescription([&](Description d) {
        std::lock_guard lock(mutex);
        answer = Description(std::string(d), d.typeString());
        events.mark("answer");
    });
    auto channel = offerer->createDataChannel("x");
    ASSERT_TRUE(events.waitFor("failed"));
    ASSERT_TRUE(events.waitFor("answer"));
    std::optional<Description> late;
    {
        std::lock_guard lock(mutex);
        late = answer;
    }
    EXPECT_NO_THROW(offerer->setRemoteDescription(*late));
    EXPECT_EQ(offerer->state(), PeerConnection::State::Failed);
    // No candidate, no path: ICE's failure, and it stays readable after the close.
    EXPECT_EQ(offerer->iceState(), PeerConnection::IceState::Failed);
    EXPECT_EQ(offerer->failure(), PeerConnection::Failure::Ice);
    offerer->addRemoteCandidate(Candidate("a=candidate:1 1 UDP 2122252543 127.0.0.1 9 typ host", "0"));
    answerer->close();
    offerer->close();
    EXPECT_EQ(offerer->iceState(), PeerConnection::IceState::Failed);
    EXPECT_EQ(answerer->iceState(), PeerConnection::IceState::Closed);
    EXPECT_EQ(offerer->failure(), PeerConnection::Failure::Ice);
    EXPECT_EQ(answerer->failure(), PeerConnection::Failure::None);
}

// The answering side of a data offer whose offerer is only this test: what it answers and the
// loopback port it gathered on.
struct Answered
{
    std::shared_ptr<PeerConnection> pc = std::make_shared<PeerConnection>(loopbackConfig());
    Waiter events;
    std::mutex mutex;
    std::string answer;
    uint16_t port = 0;

    Answered()
    {
        std::ifstream file(std::string(LUMBRANE_FIXTURES_DIR) + "/sdp/data-offer.sdp");
        const std::string offer{std::istreambuf_iterator<char>(file), {}};
        pc->onRemoteIceCheck([this] { events.mark("check"); });
        pc->onLocalDescription([this](Description d) {
            std::lock_guard lock(mutex);
            answer = std::string(d);
        });
        pc->onLocalCandidate([this](Candidate c) {
            const auto found = lumbrane::test::loopbackCandidatePort(c.candidate());
            std::lock_guard lock(mutex);
            if (found && port == 0)
            {
                port = *found;
                events.mark("candidate");
            }
        });
        pc->setRemoteDescription(Description(offer, "offer"));
    }
    ~Answered()
    {
        pc->resetCallbacks();
        pc->close();
    }
    std::optional<lumbrane::test::IceCredentials> credentials()
    {
        std::lock_guard lock(mutex);
        return lumbrane::test::iceCredentialsOf(answer);
    }
};

// Anybody may send a check to a port that a trickled candidate made known; only one that
// carries the credentials of our answer shows the peer read it.
TEST(PeerConnection, OnlyAnAuthenticatedCheckCountsAsThePeers)
{
    struct Case
    {
        const char* name;
        bool rightUfrag;
        bool rightPassword;
        bool integrity;
        bool counts;
    };
    const Case cases[] = {
        {"no message integrity", true, true, false, false},
        {"wrong password", true, false, true, false},
        {"another connection's ufrag", false, true, true, false},
        {"our credentials", true, true, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Answered answered;
        ASSERT_TRUE(answered.events.waitFor("candidate"));
        const auto ours = answered.credentials();
        ASSERT_TRUE(ours);
        const std::string username = (c.rightUfrag ? ours->ufrag : std::string("Xq9z")) + ":nEMR";
        const std::string key = !c.integrity ? "" : c.rightPassword ? ours->pwd : "wrongwrongwrongwrongwrong";
        lumbrane::test::StunCheck check;
        uint16_t port = 0;
        {
            std::lock_guard lock(answered.mutex);
            port = answered.port;
        }
        ASSERT_TRUE(check.send(port, username, key));
        const auto reply = check.answer(5s);
        if (c.counts)
        {
            EXPECT_EQ(reply, std::optional<int>(0x0101));
            EXPECT_TRUE(answered.events.waitFor("check", 5s));
        }
        else
        {
            // Whatever the agent answered, it has taken the check by now; a report would follow
            // within moments.
            EXPECT_NE(reply, std::optional<int>(0x0101));
            EXPECT_FALSE(answered.events.waitFor("check", 500ms));
        }
        // Reported once, however many checks follow.
        if (c.counts)
        {
            ASSERT_TRUE(check.send(port, username, key));
            check.answer(2s);
            EXPECT_FALSE(answered.events.waitFor("never", 300ms));
            EXPECT_EQ(answered.events.count("check"), 1u);
        }
    }
}

}  // namespace
}  // namespace rtc
