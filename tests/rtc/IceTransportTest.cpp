#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "common/eventloop.hpp"
#include "ice/icetransport.hpp"
#include "rtc/global.hpp"

namespace rtc::impl {
namespace {

using namespace std::chrono_literals;
using Role = IceTransport::Role;
using State = Transport::State;

IceSettings loopbackSettings()
{
    IceSettings settings;
    settings.loopbackOnly = true;
    return settings;
}

template <typename F>
auto onLoop(F&& f)
{
    using R = decltype(f());
    if constexpr (std::is_void_v<R>)
    {
        EventLoop::instance().invokeSync(f);
    }
    else
    {
        R result{};
        EventLoop::instance().invokeSync([&] { result = f(); });
        return result;
    }
}

binary pattern(size_t size, int seed)
{
    binary data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<byte>((i * 31 + seed) & 0xff);
    return data;
}

// One end of a test connection: the transport and everything it reported, kept for the test
// thread to read.
class Side
{
public:
    explicit Side(Role role, IceSettings settings = loopbackSettings())
        : ice_(std::make_unique<IceTransport>(std::move(settings), role))
    {
        onLoop([this] {
            ice_->onLocalCandidate([this](const std::string& candidate) { record([&] { candidates_.push_back(candidate); }); });
            ice_->onGatheringDone([this] { record([&] { gathered_ = true; }); });
            ice_->onStateChange([this](State state) { record([&] { states_.push_back(state); }); });
            ice_->onReceive([this](const byte* data, size_t size) {
                record([&] { received_.emplace_back(data, data + size); });
            });
        });
    }

    IceTransport& ice() { return *ice_; }
    void destroy() { ice_.reset(); }

    void gather() { onLoop([this] { ice_->gatherLocalCandidates(); }); }
    bool send(const binary& data) { return onLoop([&] { return ice_->send(data.data(), data.size()); }); }
    bool addRemote(const std::string& line) { return onLoop([&] { return ice_->addRemoteCandidate(line); }); }

    bool waitGathered(std::chrono::milliseconds timeout = 5s)
    {
        return waitFor(timeout, [&] { return gathered_; });
    }
    bool waitState(State state, std::chrono::milliseconds timeout = 5s)
    {
        return waitFor(timeout, [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
    }
    bool waitReceived(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        return waitFor(timeout, [&] { return received_.size() >= count; });
    }

    std::vector<std::string> candidates() { return copy(candidates_); }
    std::vector<State> states() { return copy(states_); }
    std::vector<binary> received() { return copy(received_); }
    size_t events() { return copy(events_); }

private:
    template <typename F>
    void record(F&& change)
    {
        {
            std::lock_guard lock(mutex_);
            change();
            ++events_;
        }
        changed_.notify_all();
    }
    template <typename T>
    T copy(const T& member)
    {
        std::lock_guard lock(mutex_);
        return member;
    }
    template <typename P>
    bool waitFor(std::chrono::milliseconds timeout, P&& done)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> candidates_;
    bool gathered_ = false;
    std::vector<State> states_;
    std::vector<binary> received_;
    size_t events_ = 0;
    std::unique_ptr<IceTransport> ice_;  // last: destroyed first, while the records still exist
};

void giveCredentials(Side& from, Side& to)
{
    ASSERT_TRUE(onLoop([&] { return to.ice().setRemoteCredentials(from.ice().localUfrag(), from.ice().localPwd()); }));
}

void giveCandidates(Side& from, Side& to, const std::function<bool(const std::string&)>& keep = nullptr)
{
    for (const auto& candidate : from.candidates())
        if (!keep || keep(candidate))
            EXPECT_TRUE(to.addRemote(candidate)) << candidate;
    onLoop([&] { to.ice().endRemoteCandidates(); });
}

void gatherBoth(Side& a, Side& b)
{
    a.gather();
    b.gather();
    ASSERT_TRUE(a.waitGathered());
    ASSERT_TRUE(b.waitGathered());
}

// Each end gets the other's credentials and every candidate, as signalling would carry them.
void introduce(Side& a, Side& b)
{
    ASSERT_NO_FATAL_FAILURE(gatherBoth(a, b));
    ASSERT_NO_FATAL_FAILURE(giveCredentials(a, b));
    ASSERT_NO_FATAL_FAILURE(giveCredentials(b, a));
    giveCandidates(a, b);
    giveCandidates(b, a);
}

void expectConnected(Side& a, Side& b)
{
    ASSERT_TRUE(a.waitState(State::Connected));
    ASSERT_TRUE(b.waitState(State::Connected));
}

// A UDP socket on loopback that reads nothing and answers nothing.
class SilentPeer
{
public:
    SilentPeer()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentPeer() { ::close(fd_); }
    std::string candidate() const
    {
        return "candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(port_) + " typ host";
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Log lines captured for one test; the logger goes back to silent afterwards.
class LogCapture
{
public:
    explicit LogCapture(LogLevel level)
    {
        InitLogger(level, [this](LogLevel, std::string line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        });
    }
    ~LogCapture() { InitLogger(LogLevel::None); }

    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    static bool anyContains(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string hexOf(const std::string& text, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text)
    {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

void expectDatagramsBothWays(Side& a, Side& b)
{
    const size_t sizes[] = {1, 1500, 2, 1200, 100, 1499};
    for (Side* from : {&a, &b})
    {
        Side& to = from == &a ? b : a;
        const size_t already = to.received().size();
        std::vector<binary> sent;
        for (int round = 0; round < 3; ++round)
            for (size_t size : sizes)
            {
                sent.push_back(pattern(size, round));
                EXPECT_TRUE(from->send(sent.back()));
            }
        ASSERT_TRUE(to.waitReceived(already + sent.size()));
        const auto received = to.received();
        EXPECT_EQ(std::vector<binary>(received.begin() + already, received.end()), sent);
    }
}

TEST(IceTransport, ConnectsOnLoopbackWhicheverArrivesFirst)
{
    enum class Family
    {
        Any,
        V4,
        V6
    };
    struct Case
    {
        const char* name;
        bool candidatesFirst;
        Role roleB;
        Family family;
    };
    const Case cases[] = {
        {"credentials, then candidates", false, Role::Controlled, Family::Any},
        {"candidates, then credentials", true, Role::Controlled, Family::Any},
        {"only IPv4 candidates", false, Role::Controlled, Family::V4},
        {"only IPv6 candidates", true, Role::Controlled, Family::V6},
        {"both controlling (role conflict)", false, Role::Controlling, Family::Any},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Side a(Role::Controlling), b(c.roleB);
        ASSERT_NO_FATAL_FAILURE(gatherBoth(a, b));
        for (Side* side : {&a, &b})
        {
            const auto candidates = side->candidates();
            ASSERT_FALSE(candidates.empty());
            for (const auto& candidate : candidates)
            {
                EXPECT_EQ(candidate.rfind("candidate:", 0), 0u) << candidate;
                EXPECT_NE(candidate.find(" typ host"), std::string::npos) << candidate;
                EXPECT_TRUE(candidate.find(" 127.0.0.1 ") != std::string::npos ||
                            candidate.find(" ::1 ") != std::string::npos)
                    << candidate;
            }
        }
        if (c.family == Family::V6 && a.candidates().size() < 2)
            continue;  // no IPv6 loopback here

        auto keep = [&](const std::string& candidate) {
            const bool v6 = candidate.find(" ::1 ") != std::string::npos;
            return c.family == Family::Any || v6 == (c.family == Family::V6);
        };
        if (c.candidatesFirst)
        {
            giveCandidates(a, b, keep);
            giveCandidates(b, a, keep);
        }
        giveCredentials(a, b);
        giveCredentials(b, a);
        if (!c.candidatesFirst)
        {
            giveCandidates(a, b, keep);
            giveCandidates(b, a, keep);
        }

        ASSERT_NO_FATAL_FAILURE(expectConnected(a, b));
        for (Side* side : {&a, &b})
        {
            const auto states = side->states();
            EXPECT_EQ(states.front(), State::Connecting);
            EXPECT_EQ(std::count(states.begin(), states.end(), State::Failed), 0);
        }
        // A renegotiation repeats the credentials; new ones (a restart) are refused and change nothing.
        giveCredentials(a, b);
        EXPECT_FALSE(onLoop([&] { return b.ice().setRemoteCredentials("wxyz", "0123456789abcdefghijkl"); }));
        expectDatagramsBothWays(a, b);
    }
}

TEST(IceTransport, PeerGivenNoCandidatesConnectsThroughPeerReflexive)
{
    Side a(Role::Controlling), b(Role::Controlled);
    a.gather();
    b.gather();
    ASSERT_TRUE(b.waitGathered());
    giveCredentials(a, b);
    giveCredentials(b, a);
    giveCandidates(b, a);  // a learns b's address; b learns a's only from a's checks
    ASSERT_NO_FATAL_FAILURE(expectConnected(a, b));
    expectDatagramsBothWays(a, b);
}

TEST(IceTransport, QueuesWhatIsSentBeforeAPairIsSelected)
{
    struct Case
    {
        size_t limit;
        size_t sends;
    };
    const Case cases[] = {{16, 3}, {2, 4}, {0, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        IceSettings settings = loopbackSettings();
        settings.outboundQueueLimit = c.limit;
        Side a(Role::Controlling, settings), b(Role::Controlled);
        std::vector<binary> early;
        for (size_t i = 0; i < c.sends; ++i)
        {
            binary datagram = pattern(100 + i, static_cast<int>(i));
            EXPECT_EQ(a.send(datagram), i < c.limit);
            if (i < c.limit)
                early.push_back(datagram);
        }
        ASSERT_NO_FATAL_FAILURE(introduce(a, b));
        ASSERT_NO_FATAL_FAILURE(expectConnected(a, b));

        // The queued ones come first and in order, then what is sent once connected.
        const binary later = pattern(7, 7);
        EXPECT_TRUE(a.send(later));
        ASSERT_TRUE(b.waitReceived(early.size() + 1));
        auto expected = early;
        expected.push_back(later);
        EXPECT_EQ(b.received(), expected);
    }
}

TEST(IceTransport, PeerThatNeverAnswersEndsFailed)
{
    struct Case
    {
        const char* name;
        bool silentCandidate;
        std::chrono::milliseconds connectTimeout;
        std::chrono::milliseconds bound;
    };
    // libnice gives up on failed pairs by itself; with no pair at all only our time-out ends it.
    const Case cases[] = {
        {"its candidate never answers", true, 120s, 20s},
        {"no candidate and no checks", false, 1s, 5s},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SilentPeer silent;
        IceSettings settings = loopbackSettings();
        settings.connectTimeout = c.connectTimeout;
        Side a(Role::Controlling, settings);
        a.gather();
        ASSERT_TRUE(onLoop([&] { return a.ice().setRemoteCredentials("abcd", "0123456789abcdefghijkl"); }));
        if (c.silentCandidate)
            EXPECT_TRUE(a.addRemote(silent.candidate()));
        onLoop([&] { a.ice().endRemoteCandidates(); });
        ASSERT_TRUE(a.waitState(State::Failed, c.bound));
        const auto states = a.states();
        EXPECT_EQ(std::count(states.begin(), states.end(), State::Connected), 0);
        EXPECT_EQ(states.back(), State::Failed);
        EXPECT_FALSE(a.send(pattern(10, 0)));
    }
}

TEST(IceTransport, StopMidCheckReportsNothingAfter)
{
    SilentPeer silent;
    Side a(Role::Controlling), b(Role::Controlled);
    ASSERT_NO_FATAL_FAILURE(gatherBoth(a, b));
    giveCredentials(a, b);
    giveCredentials(b, a);
    EXPECT_TRUE(a.addRemote(silent.candidate()));
    ASSERT_TRUE(a.waitState(State::Connecting));

    // b stops while a's checks are on their way to it and its own are about to start; a
    // carries on checking b's addresses for a while, then stops too.
    std::vector<std::pair<Side*, size_t>> stopped;
    onLoop([&] {
        for (const auto& candidate : a.candidates())
            b.ice().addRemoteCandidate(candidate);
        b.ice().stop();
        stopped.emplace_back(&b, b.events());
        for (const auto& candidate : b.candidates())
            a.ice().addRemoteCandidate(candidate);
    });
    std::this_thread::sleep_for(1s);
    onLoop([&] {
        a.ice().stop();
        stopped.emplace_back(&a, a.events());
    });
    std::this_thread::sleep_for(1s);

    for (auto [side, eventsAtStop] : stopped)
    {
        const auto states = side->states();
        EXPECT_EQ(states.back(), State::Closed);
        EXPECT_EQ(std::count(states.begin(), states.end(), State::Closed), 1);
        EXPECT_EQ(side->events(), eventsAtStop);
        EXPECT_FALSE(side->send(pattern(10, 0)));
        EXPECT_FALSE(side->addRemote(silent.candidate()));
        onLoop([&] {
            side->ice().stop();  // twice is harmless
            side->ice().gatherLocalCandidates();
        });
        EXPECT_EQ(side->events(), eventsAtStop);
    }
}

TEST(IceTransport, RemoteCandidateLinesAcceptedDroppedOrIgnored)
{
    struct Case
    {
        std::string line;
        bool accepted;
        const char* logged;  // part of the log line a refused one leaves
    };
    const Case cases[] = {
        {"candidate:3171237730 1 udp 2122260223 127.0.0.1 9 typ host generation 0 ufrag AbCd network-id 1 "
         "network-cost 10",
         true, nullptr},
        {"candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host", true, nullptr},
        {"candidate:1 1 udp 2015363327 127.0.0.1 9 typ host\r\n", true, nullptr},
        {"a=candidate:1 1 udp 2015363327 127.0.0.1 9 typ host", true, nullptr},
        {"candidate:2 1 udp 2122262783 ::1 9 typ host generation 0", true, nullptr},
        {"candidate:5 1 udp 1686052607 127.0.0.1 9 typ srflx raddr 127.0.0.1 rport 10", true, nullptr},
        {"candidate:6 1 udp 2122260223 9b36eaac-bb2e-49bb-bb78-21c41c499900.local 9 typ host", false, "mDNS"},
        {"candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", false, "ICE-TCP"},
        {"candidate:7 2 udp 2122260222 127.0.0.1 9 typ host", false, "component"},
        {"candidate:8 1 udp 2122260223 192.0.2.7 9 typ host", false, "loopback only"},
        {"candidate:9 1 udp 2122260223 fd00::2 9 typ host", false, "loopback only"},
        {"candidate:10 1 udp 2122260223 example.org 9 typ host", false, "not an IP address"},
        {"hello", false, "ignored"},
        {"candidate:", false, "ignored"},
        {"candidate:1 1 udp notanumber 127.0.0.1 9 typ host", false, "priority"},
        {"candidate:1 1 udp 1 127.0.0.1 70000 typ host", false, "port"},
        {"candidate:1 1 udp 1 127.0.0.1 9 typ weird", false, "type"},
        {std::string("candidate:1 1 udp 1 127.0.0.1 9\0\x80 typ host", 42), false, "ignored"},
        {"candidate:1 1 udp 1 127.0.0.1 " + std::string(10000, '9') + " typ host", false, "..."},
    };

    // Rows go in both before and after the credentials; afterwards the transport still connects.
    for (bool credentialsFirst : {false, true})
    {
        SCOPED_TRACE(credentialsFirst ? "after credentials" : "before credentials");
        Side a(Role::Controlling), b(Role::Controlled);
        if (credentialsFirst)
            giveCredentials(a, b);
        {
            LogCapture log(LogLevel::Debug);
            for (const auto& c : cases)
            {
                SCOPED_TRACE(c.line.substr(0, 80));
                EXPECT_EQ(b.addRemote(c.line), c.accepted);
                const auto lines = log.take();
                if (c.logged)
                    EXPECT_TRUE(LogCapture::anyContains(lines, c.logged));
                else
                    EXPECT_FALSE(LogCapture::anyContains(lines, "ignored") || LogCapture::anyContains(lines, "dropped"));
                for (const auto& line : lines)
                    EXPECT_LT(line.size(), 400u) << "remote text is bounded in the log";
            }
        }
        EXPECT_EQ(b.ice().state(), State::Disconnected);

        ASSERT_NO_FATAL_FAILURE(introduce(a, b));
        ASSERT_NO_FATAL_FAILURE(expectConnected(a, b));
    }
}

TEST(IceTransport, LibniceLogsOnlyAtDebugAndWithoutPasswords)
{
    for (LogLevel level : {LogLevel::Verbose, LogLevel::Info})
    {
        SCOPED_TRACE(static_cast<int>(level));
        LogCapture log(level);
        Side a(Role::Controlling), b(Role::Controlled);
        ASSERT_NO_FATAL_FAILURE(introduce(a, b));
        ASSERT_NO_FATAL_FAILURE(expectConnected(a, b));
        const std::string pwdA = a.ice().localPwd(), pwdB = b.ice().localPwd();
        a.destroy();
        b.destroy();

        const auto lines = log.take();
        EXPECT_EQ(LogCapture::anyContains(lines, "libnice: "), level == LogLevel::Verbose);
        EXPECT_EQ(LogCapture::anyContains(lines, "STUN-CC REQ"), level == LogLevel::Verbose);
        // libnice's STUN lines also dump the integrity key, which is the password, in hex.
        for (const auto& pwd : {pwdA, pwdB})
        {
            EXPECT_FALSE(LogCapture::anyContains(lines, pwd));
            EXPECT_FALSE(LogCapture::anyContains(lines, hexOf(pwd, false)));
            EXPECT_FALSE(LogCapture::anyContains(lines, hexOf(pwd, true)));
        }
        EXPECT_EQ(LogCapture::anyContains(lines, "key     : 0x***"), level == LogLevel::Verbose);
    }
}

size_t openDescriptors()
{
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

TEST(IceTransport, TeardownFromAnyThreadReleasesEverything)
{
    auto connectAndDestroy = [](int round) {
        SCOPED_TRACE(round);
        auto a = std::make_unique<Side>(Role::Controlling);
        auto b = std::make_unique<Side>(Role::Controlled);
        ASSERT_NO_FATAL_FAILURE(introduce(*a, *b));
        if (round % 2)
            ASSERT_TRUE(a->waitState(State::Connected));
        // Half the transports go on the network thread, half on this one.
        if (round % 4 < 2)
            onLoop([&] { a->destroy(); });
        else
            a->destroy();
        b->destroy();
    };
    // GLib opens a few descriptors of its own the first time round, and keeps them.
    connectAndDestroy(0);
    std::this_thread::sleep_for(300ms);
    const size_t before = openDescriptors();
    for (int round = 1; round <= 8; ++round)
        connectAndDestroy(round);

    // Agents close in the background; their sockets go once they have.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(openDescriptors(), before);
}

}  // namespace
}  // namespace rtc::impl
