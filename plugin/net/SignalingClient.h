#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rtc/websocket.hpp>

#include "net/BuiltInConfig.h"

namespace lumbrane {

// RFC 3986 percent-encoding: unreserved characters stay, every other byte becomes %XX.
std::string percentEncode(const std::string& text);

// The URL to open for one registration: the server URL plus the key, id, token and
// protocol version queries (values percent-encoded; "&" when the URL already has a query).
std::string buildSignalingUrl(const std::string& serverUrl, const std::string& key,
                              const std::string& peerId, const std::string& token);

// One registration with a PeerJS signalling server: registers under a peer id, keeps it
// alive with heartbeats, hands broker messages to its owner and sends the links' offers,
// answers and candidates. Unless its owner asks for it (Options::rejoinFor), a lost socket
// is final.
class SignalingClient
{
public:
    struct Options
    {
        std::string url = builtInServerUrl();
        std::string key = builtInApiKey();
        std::string id;
        bool insecure = false;
        // How long a registration the server once accepted is sought again, under the same
        // id and token, after its socket is lost; zero makes the loss final at once.
        std::chrono::milliseconds rejoinFor{0};
    };

    static constexpr const char* protocolVersion = "1.5.4";
    static constexpr std::chrono::seconds heartbeatInterval{5};
    static constexpr const char* heartbeatText = R"({"type":"HEARTBEAT"})";
    // Waits between attempts to register again: the first, doubling up to the last, each
    // drawn within a quarter either way so that a room's members do not come back in step.
    static constexpr std::chrono::milliseconds rejoinFirstWait{250};
    static constexpr std::chrono::milliseconds rejoinLongestWait{4000};
    // An attempt that has neither been accepted nor refused by then is given up.
    static constexpr std::chrono::milliseconds rejoinAttemptTime{5000};
    // Signals the links send while the socket is away, sent once it is back.
    static constexpr size_t maxHeldSends = 256;

    SignalingClient() = default;
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Set by the owner before connect; an empty one is skipped. They run on the networking
    // library's threads (or the client's own) with no lock of the client held, and never
    // after disconnect returns. With rejoinFor set, a registered socket that is lost gives
    // onAway, then onOpen once the server has the registration again, or onClosed when the
    // time ran out; errors of the sockets meanwhile are only logged.
    std::function<void()> onOpen;
    std::function<void(const nlohmann::json&)> onMessage;
    std::function<void(const std::string&)> onError;
    std::function<void()> onClosed;
    std::function<void()> onAway;

    // The id registered under; written only by connect.
    std::string peerId;

    // Returns at once; the outcome arrives through the callbacks. A URL the socket refuses
    // is reported through onError from inside this call.
    void connect(const Options& options);
    void send(const std::string& type, const std::string& dst, const nlohmann::json& payload);
    void disconnect();

    bool isRegistered() const { return registered.load(); }
    // Between a lost socket and the registration's return (or the end of rejoinFor).
    bool isAway() const { return away.load(); }

    // What the socket hands over for each received message; callable directly so that
    // broker messages can be fed without a server.
    void handleMessage(const rtc::message_variant& message);

private:
    // Each socket's callbacks carry its number: reports of a socket that was replaced change
    // nothing.
    using SocketNumber = std::uint64_t;
    void onSocketOpen(SocketNumber number);
    void onSocketError(SocketNumber number, const std::string& error);
    void onSocketClosed(SocketNumber number);
    bool isCurrentSocket(SocketNumber number) const;

    // Makes the next socket and opens it; throws what the library throws.
    void openSocket(const rtc::WebSocketConfiguration& config);
    void handleOpen();
    // The registration is back: as the server's "OPEN", or the echo of our probe.
    void rejoined();
    bool isProbeEcho(const nlohmann::json& message) const;
    void rejoinLoop();
    bool rejoinAttempt(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
    void sendHeld();
    void heartbeatLoop();
    void stopHeartbeat();
    std::shared_ptr<rtc::WebSocket> currentSocket() const;
    std::string withoutSecrets(std::string text) const;

    mutable std::mutex socketMutex;
    std::shared_ptr<rtc::WebSocket> socket;
    std::atomic<bool> registered{false};
    std::atomic<bool> stopping{false};
    SocketNumber socketNumber = 0;  // under socketMutex

    // Registering again after a loss. The server keeps a registration whose socket it still
    // thinks open and hands it to a new socket with the same token without a word ("OPEN"
    // comes only for a new registration, another token gets "ID-TAKEN"): a probe that the
    // server sends back to us tells that the registration is ours again.
    std::string token;
    std::chrono::milliseconds rejoinFor{0};
    rtc::WebSocketConfiguration socketConfig;
    std::atomic<bool> everRegistered{false};
    std::atomic<bool> away{false};
    mutable std::mutex rejoinMutex;
    std::condition_variable rejoinWake;
    std::thread rejoinThread;  // started at the first loss, under rejoinMutex
    bool lossPending = false;   // under rejoinMutex
    bool attemptOver = false;   // under rejoinMutex
    std::string probeId;        // under rejoinMutex
    std::vector<std::string> heldSends;  // under rejoinMutex

    // Guards the thread handle: "OPEN" restarts the thread on a network thread while
    // disconnect stops it on the message thread.
    std::mutex heartbeatThreadMutex;
    std::thread heartbeatThread;
    std::mutex heartbeatMutex;
    std::condition_variable heartbeatWake;
    bool heartbeatQuit = false;  // under heartbeatMutex: ends this thread only (restart)

    // For scrubbing socket error texts; written by connect before the socket opens.
    std::string serverUrl;
    std::string openedUrl;
    std::string keyQuery;
};

}  // namespace lumbrane
