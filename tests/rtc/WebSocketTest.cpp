#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "rtc/global.hpp"
#include "rtc/websocket.hpp"
#include "rtc/support/TestCertificate.hpp"
#include "rtc/support/WsTestServer.hpp"
#include "ws/iothread.hpp"
#include "ws/url.hpp"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using test::TestCertificate;
using test::WsTestServer;
using Mode = WsTestServer::Mode;

// Every URL below carries this in its query; no error text or log line may ever show it.
constexpr const char* kSecret = "s3cr3t";
const std::string kQuery = "?key=s3cr3t-key&id=peer-1&token=s3cr3t-token&version=1.5.4";

std::string describe(const message_variant& message)
{
    return std::visit(overloaded{[](const std::string& text) { return "text:" + text; },
                                 [](const binary& data) { return "binary:" + std::to_string(data.size()); }},
                      message);
}

binary bytes(std::initializer_list<int> values)
{
    binary result;
    for (int value : values)
        result.push_back(static_cast<byte>(value));
    return result;
}

// Records what a socket reports, in order, with the threads it reported on.
class Events
{
public:
    ~Events()
    {
        for (const auto& error : errors_)
            EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
    }

    void attach(WebSocket& ws)
    {
        ws.onOpen([this] { add("open"); });
        ws.onMessage([this](message_variant message) {
            add(describe(message));
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        });
        ws.onError([this](std::string error) {
            add("error");
            std::lock_guard lock(mutex_);
            errors_.push_back(std::move(error));
        });
        ws.onClosed([this] { add("closed"); });
    }

    void add(const std::string& event)
    {
        std::lock_guard lock(mutex_);
        log_.push_back(event);
        threads_.insert(std::this_thread::get_id());
        allOnIoThread_ = allOnIoThread_ && impl::IoThread::instance().isIoThread();
    }

    bool allOnIoThread() const
    {
        std::lock_guard lock(mutex_);
        return allOnIoThread_;
    }

    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 5s) const
    {
        return WsTestServer::waitUntil([&] { return count(event) > 0; }, timeout);
    }

    bool waitForMessages(size_t n, std::chrono::milliseconds timeout = 5s) const
    {
        return WsTestServer::waitUntil([&] { return messages().size() >= n; }, timeout);
    }

    int count(const std::string& event) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(log_.begin(), log_.end(), event));
    }

    std::vector<std::string> log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    std::vector<std::string> errors() const
    {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    std::vector<message_variant> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    std::set<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<std::string> errors_;
    std::vector<message_variant> messages_;
    std::set<std::thread::id> threads_;
    bool allOnIoThread_ = true;
};

// A socket with its recorder attached; the socket goes first, so nothing is recorded late.
struct Client
{
    explicit Client(WebSocketConfiguration config = {}) : ws(std::move(config)) { events.attach(ws); }

    Events events;
    WebSocket ws;
};

WebSocketConfiguration withoutVerification()
{
    WebSocketConfiguration config;
    config.disableTlsVerification = true;
    return config;
}

// A failed socket reports, after the events `before`, one error starting with `prefix`, then
// closed.
void expectFailed(const Events& events, const std::string& prefix, std::vector<std::string> before = {})
{
    before.push_back("error");
    before.push_back("closed");
    EXPECT_EQ(events.log(), before);
    const auto errors = events.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
}

std::uint16_t closedPort()
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Makes `certificate` a trusted root for the sockets opened while it exists (OpenSSL reads
// SSL_CERT_FILE each time it loads the default verify paths).
class TrustedCertificate
{
public:
    explicit TrustedCertificate(const TestCertificate& certificate)
        : path_(std::filesystem::temp_directory_path() /
                ("ws-test-ca-" + std::to_string(::getpid()) + ".pem"))
    {
        std::ofstream(path_) << certificate.certificatePem;
        if (const char* previous = std::getenv("SSL_CERT_FILE"))
            previous_ = previous;
        ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    }

    ~TrustedCertificate()
    {
        if (previous_)
            ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove(path_);
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

// Collects the library's log lines and checks, after each test, that none shows the query
// (error texts are checked by Events).
class WebSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InitLogger(LogLevel::Verbose, [lines = lines_](LogLevel, std::string line) {
            std::lock_guard lock(lines->mutex);
            lines->text.push_back(std::move(line));
        });
    }

    void TearDown() override
    {
        InitLogger(LogLevel::None);
        std::lock_guard lock(lines_->mutex);
        for (const auto& line : lines_->text)
            EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }

    bool logged(const std::string& part) const
    {
        std::lock_guard lock(lines_->mutex);
        return std::any_of(lines_->text.begin(), lines_->text.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    struct Lines
    {
        std::mutex mutex;
        std::vector<std::string> text;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST(WebSocketUrl, SplitsTheUrlsItCanUse)
{
    struct Case
    {
        const char* url;
        bool secure;
        const char* host;
        std::uint16_t port;
        const char* path;
        const char* query;
        const char* hostHeader;
    };
    const Case cases[] = {
        {"ws://example.com", false, "example.com", 80, "/", "", "example.com"},
        {"wss://example.com", true, "example.com", 443, "/", "", "example.com"},
        {"wss://Signal.example:8443/peerjs?key=k&id=i", true, "Signal.example", 8443, "/peerjs", "key=k&id=i",
         "Signal.example:8443"},
        {"WSS://127.0.0.1:443/a/b#fragment", true, "127.0.0.1", 443, "/a/b", "", "127.0.0.1"},
        {"ws://[::1]:9000?x=1", false, "::1", 9000, "/", "x=1", "[::1]:9000"},
        {"ws://host:80/p?a=b?c", false, "host", 80, "/p", "a=b?c", "host"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        const auto url = impl::parseWebSocketUrl(c.url);
        EXPECT_EQ(url.secure, c.secure);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.query, c.query);
        EXPECT_EQ(url.hostHeader(), c.hostHeader);
        EXPECT_EQ(url.target(), url.query.empty() ? url.path : url.path + "?" + url.query);
        if (!url.query.empty())
            EXPECT_EQ(url.redacted().find(url.query), std::string::npos);
    }
    EXPECT_TRUE(impl::parseWebSocketUrl("ws://10.0.0.1/").hostIsAddress);
    EXPECT_TRUE(impl::parseWebSocketUrl("ws://[::1]/").hostIsAddress);
    EXPECT_FALSE(impl::parseWebSocketUrl("ws://localhost/").hostIsAddress);
}

TEST_F(WebSocketTest, OpenThrowsForUrlsItCannotUseAndStaysUnopened)
{
    const std::string query = "?token=" + std::string(kSecret);
    const std::string bad[] = {
        "ftp://host/" + query,          "http://host/" + query,   "host/path" + query,
        "ws://" + query,                "ws://:80/" + query,      "ws://host:0/" + query,
        "ws://host:65536/" + query,     "ws://host:12ab/" + query, "ws://host:/" + query,
        "ws://user:pw@host/" + query,   "ws://ho st/" + query,    "ws://host/pa th" + query,
        "ws://[::1/" + query,           "ws://[zz]/" + query,     "ws://host/" + query + "\r\nX-Injected: 1",
    };
    WsTestServer server;
    for (const auto& url : bad)
    {
        SCOPED_TRACE(url);
        Client client;
        auto& [events, ws] = client;
        try
        {
            ws.open(url);
            ADD_FAILURE() << "open did not throw";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos) << e.what();
        }
        EXPECT_EQ(ws.readyState(), WebSocket::State::Closed);
        // The refused URL leaves the socket as new: a good one still opens it.
        ws.open(server.url("/" + kQuery));
        EXPECT_TRUE(events.waitFor("open"));
        EXPECT_TRUE(events.errors().empty());
    }
}

TEST_F(WebSocketTest, OpensOnceAndSendsOnlyWhileOpen)
{
    WsTestServer server;
    Client client;
    auto& [events, ws] = client;
    EXPECT_TRUE(ws.isClosed());
    EXPECT_FALSE(ws.send(std::string("early")));
    ws.open(server.url("/" + kQuery));
    const auto afterOpen = ws.readyState();
    EXPECT_TRUE(afterOpen == WebSocket::State::Connecting || afterOpen == WebSocket::State::Open);
    EXPECT_THROW(ws.open(server.url("/" + kQuery)), std::logic_error);
    ASSERT_TRUE(events.waitFor("open"));
    EXPECT_TRUE(ws.send(std::string("now")));
    ASSERT_TRUE(events.waitForMessages(1));
    ws.close();
    ASSERT_TRUE(events.waitFor("closed"));
    EXPECT_FALSE(ws.send(std::string("late")));
    EXPECT_EQ(events.log(), (std::vector<std::string>{"open", "text:now", "closed"}));
}

TEST_F(WebSocketTest, EchoesTextAndBinaryFramesInOrder)
{
    const auto certificate = TestCertificate::generate("IP:127.0.0.1");
    for (bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WsTestServer server({Mode::Echo, tls ? &certificate : nullptr});
        Client client(withoutVerification());
        auto& [events, ws] = client;
        ws.open(server.url("/peerjs" + kQuery));
        ASSERT_TRUE(events.waitFor("open"));
        EXPECT_TRUE(ws.isOpen());
        EXPECT_EQ(ws.remoteAddress(), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(ws.path(), "/peerjs");
        EXPECT_EQ(server.lastTarget(), "/peerjs" + kQuery);

        binary large(100000);
        for (size_t i = 0; i < large.size(); ++i)
            large[i] = static_cast<byte>(i * 7);
        const std::vector<message_variant> sent = {
            std::string("hello"),
            bytes({0x00, 0xff, 0x80, 0xc3}),  // not UTF-8: fine as binary
            std::string(),
            binary(),
            std::string("gr\xc3\xbc\xc3\x9f\x65 \xe2\x99\xaa"),
            large,
        };
        for (const auto& message : sent)
            EXPECT_TRUE(ws.send(message));
        ASSERT_TRUE(events.waitForMessages(sent.size()));
        EXPECT_EQ(events.messages(), sent);

        ws.close();
        // On loopback the peer's reply can beat us here: closing, or closed already.
        const auto afterClose = ws.readyState();
        EXPECT_TRUE(afterClose == WebSocket::State::Closing || afterClose == WebSocket::State::Closed);
        ASSERT_TRUE(events.waitFor("closed"));
        EXPECT_TRUE(ws.isClosed());
        EXPECT_TRUE(server.waitUntil([&] { return !server.closeCodesReceived().empty(); }, 2s));
        EXPECT_EQ(server.closeCodesReceived(), std::vector<int>{1000});

        std::vector<std::string> expected = {"open"};
        for (const auto& message : sent)
            expected.push_back(describe(message));
        expected.push_back("closed");
        EXPECT_EQ(events.log(), expected);
        const auto threads = events.threads();
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
        EXPECT_TRUE(events.allOnIoThread());
    }
    EXPECT_TRUE(logged("WebSocket: open"));
}

TEST_F(WebSocketTest, CallbacksNeverRunInsideTheCallsThatCauseThem)
{
    WsTestServer server;
    Events events;
    WebSocket ws;
    std::atomic<bool> insideCall{false};
    std::atomic<bool> ranInsideCall{false};
    ws.onOpen([&] {
        events.add("open");
        insideCall = true;
        EXPECT_TRUE(ws.send(std::string("from open")));
        ws.close();
        insideCall = false;
    });
    ws.onMessage([&](message_variant message) {
        ranInsideCall = ranInsideCall || insideCall;
        events.add(describe(message));
    });
    ws.onError([&](std::string) { events.add("error"); });
    ws.onClosed([&] {
        ranInsideCall = ranInsideCall || insideCall;
        events.add("closed");
    });
    ws.open(server.url("/" + kQuery));
    ASSERT_TRUE(events.waitFor("closed"));
    EXPECT_FALSE(ranInsideCall.load());
    // What was queued before close() still goes out before the close frame; the echo that
    // comes back while closing is dropped, as a browser does.
    EXPECT_EQ(events.log(), (std::vector<std::string>{"open", "closed"}));
    EXPECT_TRUE(server.waitUntil([&] { return !server.closeCodesReceived().empty(); }, 2s));
    EXPECT_EQ(server.messagesReceived(), std::vector<message_variant>{std::string("from open")});
    EXPECT_EQ(server.closeCodesReceived(), std::vector<int>{1000});
}

TEST_F(WebSocketTest, MessageAboveTheCapIsDroppedAndTheSocketStaysOpen)
{
    struct Case
    {
        optional<size_t> cap;
        size_t size;
        bool accepted;
    };
    const Case cases[] = {
        {1000, 1000, true},
        {1000, 1001, false},
        {std::nullopt, 256 * 1024, true},
        {std::nullopt, 256 * 1024 + 1, false},
        {std::nullopt, 10 * 1024 * 1024, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.size));
        WsTestServer server;
        WebSocketConfiguration config;
        config.maxMessageSize = c.cap;
        Client client(config);
        auto& [events, ws] = client;
        const size_t cap = c.cap.value_or(256 * 1024);
        EXPECT_EQ(ws.maxMessageSize(), cap);
        ws.open(server.url("/" + kQuery));
        ASSERT_TRUE(events.waitFor("open"));
        // Both kinds of frame; a small message after each shows the connection still reads.
        ws.send(binary(c.size));
        ws.send(std::string(c.size, 'x'));
        ws.send(std::string("after"));
        ASSERT_TRUE(events.waitForMessages(c.accepted ? 3 : 1));
        EXPECT_TRUE(ws.isOpen());
        EXPECT_TRUE(events.errors().empty());
        EXPECT_EQ(events.log().back(), "text:after");
        const std::string warning = "WebSocket: dropped a received message of " + std::to_string(c.size) +
                                    " bytes (limit " + std::to_string(cap) + " bytes)";
        EXPECT_EQ(logged(warning), !c.accepted);
        EXPECT_TRUE(server.closeCodesReceived().empty());
    }
}

TEST_F(WebSocketTest, TextFrameThatIsNotUtf8IsAnError)
{
    WsTestServer server;
    Client client;
    auto& [events, ws] = client;
    ws.open(server.url("/" + kQuery));
    ASSERT_TRUE(events.waitFor("open"));
    server.push(bytes({0xff, 0xfe}));
    server.push(std::string("\xff\xfe"));
    ASSERT_TRUE(events.waitFor("closed"));
    expectFailed(events, "WebSocket protocol error", {"open", "binary:2"});
}

TEST_F(WebSocketTest, FailedOpeningReportsErrorThenClosedOnce)
{
    const auto certificate = TestCertificate::generate("IP:127.0.0.1");
    struct Case
    {
        const char* name;
        optional<Mode> mode;  // no server: a refused port
        bool tls;
        bool clientTls;
        const char* error;  // what the error text starts with
    };
    const Case cases[] = {
        {"refused port", std::nullopt, false, false, "TCP connection failed: "},
        {"stalled TCP", Mode::Silent, false, false, "Connection timed out"},
        {"stalled TLS", Mode::Silent, true, true, "Connection timed out"},
        {"upgrade declined", Mode::Reject, false, false, "WebSocket handshake failed: HTTP 404"},
        {"TLS to a plain server", Mode::Echo, false, true, "TLS handshake failed: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::optional<WsTestServer> server;
        if (c.mode)
            server.emplace(WsTestServer::Options{*c.mode, c.tls ? &certificate : nullptr});
        WebSocketConfiguration config = withoutVerification();
        config.connectionTimeout = 300ms;
        Client client(config);
        auto& [events, ws] = client;
        const auto port = server ? server->port() : closedPort();
        const auto start = std::chrono::steady_clock::now();
        ws.open((c.clientTls ? "wss" : "ws") + std::string("://127.0.0.1:") + std::to_string(port) + "/peerjs" +
                kQuery);
        ASSERT_TRUE(events.waitFor("closed", 3s));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (std::string(c.error) == "Connection timed out")
        {
            EXPECT_GE(elapsed, 250ms);
            EXPECT_EQ(events.errors(), std::vector<std::string>{c.error});
        }
        EXPECT_LT(elapsed, 2500ms);
        std::this_thread::sleep_for(100ms);
        expectFailed(events, c.error);
        EXPECT_TRUE(ws.isClosed());
        EXPECT_TRUE(logged(c.error));
    }
}

TEST_F(WebSocketTest, CloseWhileOpeningGivesClosedWithoutError)
{
    WsTestServer server({Mode::Silent});
    Client client;
    auto& [events, ws] = client;
    ws.open(server.url("/" + kQuery));
    ws.close();
    ASSERT_TRUE(events.waitFor("closed", 2s));
    EXPECT_EQ(events.log(), std::vector<std::string>{"closed"});
}

TEST_F(WebSocketTest, TlsVerifiesTheChainAndTheHostName)
{
    const auto forThisHost = TestCertificate::generate("IP:127.0.0.1,DNS:localhost");
    const auto forOtherHost = TestCertificate::generate("DNS:other.example");
    struct Case
    {
        const char* name;
        const TestCertificate* certificate;
        bool trusted;
        const char* host;
        bool verify;
        const char* errorPart;  // nullptr: it opens
        const char* serverName;
    };
    const Case cases[] = {
        {"self-signed, untrusted", &forThisHost, false, "127.0.0.1", true, "certificate verify failed", ""},
        {"self-signed, verification off", &forThisHost, false, "127.0.0.1", false, nullptr, ""},
        {"trusted, address matches", &forThisHost, true, "127.0.0.1", true, nullptr, ""},
        {"trusted, name matches", &forThisHost, true, "localhost", true, nullptr, "localhost"},
        {"trusted, address does not match", &forOtherHost, true, "127.0.0.1", true, "IP address mismatch", ""},
        {"trusted, name does not match", &forOtherHost, true, "localhost", true, "hostname mismatch", "localhost"},
        {"wrong name, verification off", &forOtherHost, false, "localhost", false, nullptr, "localhost"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WsTestServer server({Mode::Echo, c.certificate});
        std::optional<TrustedCertificate> trust;
        if (c.trusted)
            trust.emplace(*c.certificate);
        WebSocketConfiguration config;
        config.disableTlsVerification = !c.verify;
        Client client(config);
        auto& [events, ws] = client;
        ws.open("wss://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/" + kQuery);
        if (!c.errorPart)
        {
            ASSERT_TRUE(events.waitFor("open"));
            EXPECT_EQ(server.lastServerName(), c.serverName);
            continue;
        }
        ASSERT_TRUE(events.waitFor("closed"));
        expectFailed(events, "TLS handshake failed: ");
        EXPECT_NE(events.errors().front().find(c.errorPart), std::string::npos) << events.errors().front();
    }
}

TEST_F(WebSocketTest, ClosingFromEitherSide)
{
    enum class Closer
    {
        Client,
        ClientForce,
        Server,
        ServerDrops
    };
    struct Case
    {
        const char* name;
        Closer closer;
        bool error;
        optional<std::vector<int>> serverSees;  // close codes from the client, when it matters
    };
    const Case cases[] = {
        {"client closes", Closer::Client, false, std::vector<int>{1000}},
        {"client forces", Closer::ClientForce, false, std::vector<int>{}},
        {"server closes", Closer::Server, false, std::nullopt},
        {"server drops the connection", Closer::ServerDrops, true, std::vector<int>{}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WsTestServer server;
        Client client;
        auto& [events, ws] = client;
        ws.open(server.url("/" + kQuery));
        ASSERT_TRUE(events.waitFor("open"));
        switch (c.closer)
        {
        case Closer::Client:
            ws.close();
            break;
        case Closer::ClientForce:
            ws.forceClose();
            break;
        case Closer::Server:
            server.closeAll();
            break;
        case Closer::ServerDrops:
            server.dropAll();
            break;
        }
        ASSERT_TRUE(events.waitFor("closed"));
        const std::vector<std::string> expected =
            c.error ? std::vector<std::string>{"open", "error", "closed"} : std::vector<std::string>{"open", "closed"};
        EXPECT_EQ(events.log(), expected);
        EXPECT_TRUE(ws.isClosed());
        if (!c.serverSees)
            continue;
        if (!c.serverSees->empty())
            EXPECT_TRUE(server.waitUntil([&] { return !server.closeCodesReceived().empty(); }, 2s));
        EXPECT_EQ(server.closeCodesReceived(), *c.serverSees);
    }
}

TEST_F(WebSocketTest, HandleCanBeDestroyedInsideItsOwnCallbacks)
{
    for (const std::string when : {"open", "message", "error", "closed"})
    {
        SCOPED_TRACE(when);
        const bool reachesServer = when == "open" || when == "message";
        WsTestServer server;
        Events events;
        auto holder = std::make_unique<WebSocket>();
        std::promise<void> opened;
        std::shared_future<void> openReturned = opened.get_future().share();
        std::promise<void> destroyed;
        // Runs `record`, and destroys the handle when `event` is the chosen one.
        auto step = [&](const std::string& event) {
            events.add(event);
            if (event != when)
                return;
            openReturned.wait();
            holder.reset();
            destroyed.set_value();
        };
        holder->onOpen([&] {
            holder->send(std::string("ping me"));
            step("open");
        });
        holder->onMessage([&](message_variant) { step("message"); });
        holder->onError([&](std::string) { step("error"); });
        holder->onClosed([&] { step("closed"); });
        const std::string url = reachesServer ? server.url("/" + kQuery)
                                              : "ws://127.0.0.1:" + std::to_string(closedPort()) + "/" + kQuery;
        holder->open(url);
        opened.set_value();
        ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
        const auto seen = events.log();
        EXPECT_EQ(seen.back(), when);
        if (reachesServer)
            EXPECT_TRUE(server.waitUntil([&] { return !server.closeCodesReceived().empty(); }, 2s));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(events.log(), seen);
    }
}

TEST_F(WebSocketTest, NoCallbackRunsAfterTheHandleIsDestroyed)
{
    WsTestServer server;
    std::atomic<bool> inCallback{false};
    std::atomic<int> received{0};
    std::promise<void> opened;
    auto ws = std::make_unique<WebSocket>();
    ws->onOpen([&] { opened.set_value(); });
    ws->onMessage([&](message_variant) {
        inCallback = true;
        std::this_thread::sleep_for(2ms);
        ++received;
        inCallback = false;
    });
    ws->open(server.url("/" + kQuery));
    ASSERT_EQ(opened.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 300; ++i)
        ws->send(std::string("m") + std::to_string(i));
    ASSERT_TRUE(WsTestServer::waitUntil([&] { return received.load() >= 20; }, 5s));
    ws.reset();
    EXPECT_FALSE(inCallback.load());
    const int atDestruction = received.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received.load(), atDestruction);
    EXPECT_LT(atDestruction, 300);
}

TEST_F(WebSocketTest, ConcurrentSendsAllArriveInEachThreadsOrder)
{
    constexpr int threads = 4;
    constexpr int perThread = 250;
    WsTestServer server;
    Client client;
    auto& [events, ws] = client;
    ws.open(server.url("/" + kQuery));
    ASSERT_TRUE(events.waitFor("open"));

    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int n = 0; n < perThread; ++n)
                if (!ws.send(std::to_string(t) + ":" + std::to_string(n)))
                    ++refused;
        });
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(events.waitForMessages(threads * perThread));

    std::vector<int> next(threads, 0);
    for (const auto& message : events.messages())
    {
        const auto& text = std::get<std::string>(message);
        const auto colon = text.find(':');
        const int t = std::stoi(text.substr(0, colon));
        EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[t]) << text;
        next[t] = std::stoi(text.substr(colon + 1)) + 1;
    }
    EXPECT_EQ(next, std::vector<int>(threads, perThread));
}

TEST_F(WebSocketTest, PingsKeepAnIdleConnectionAlive)
{
    WsTestServer pingedServer;
    WsTestServer quietServer;
    WebSocketConfiguration config;
    config.pingInterval = 50ms;
    Client pinged(config);
    config.pingInterval = 0ms;
    Client quiet(config);
    pinged.ws.open(pingedServer.url("/" + kQuery));
    quiet.ws.open(quietServer.url("/" + kQuery));
    ASSERT_TRUE(pinged.events.waitFor("open"));
    ASSERT_TRUE(quiet.events.waitFor("open"));
    // Answered pings, several times the allowance of unanswered ones.
    EXPECT_TRUE(pingedServer.waitUntil([&] { return pingedServer.pingsReceived() >= 6; }, 3s));
    EXPECT_TRUE(pinged.ws.isOpen());
    EXPECT_EQ(pinged.events.log(), std::vector<std::string>{"open"});
    EXPECT_EQ(quietServer.pingsReceived(), 0);
}

TEST_F(WebSocketTest, UnansweredPingsCloseTheSocket)
{
    WsTestServer server({Mode::NoPong});
    WebSocketConfiguration config;
    config.pingInterval = 50ms;
    config.maxOutstandingPings = 2;
    Client client(config);
    auto& [events, ws] = client;
    ws.open(server.url("/" + kQuery));
    ASSERT_TRUE(events.waitFor("open"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(events.waitFor("closed", 3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    expectFailed(events, "Ping timed out", {"open"});
}

}  // namespace
}  // namespace rtc
