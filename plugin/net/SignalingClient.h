#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
// answers and candidates. It never reconnects by itself.
class SignalingClient
{
public:
    struct Options
    {
        std::string url = builtInServerUrl();
        std::string key = builtInApiKey();
        std::string id;
        bool insecure = false;
    };

    static constexpr const char* protocolVersion = "1.5.4";
    static constexpr std::chrono::seconds heartbeatInterval{5};
    static constexpr const char* heartbeatText = R"({"type":"HEARTBEAT"})";

    SignalingClient() = default;
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Set by the owner before connect; an empty one is skipped. They run on the networking
    // library's threads with no lock of the client held, and never after disconnect returns.
    std::function<void()> onOpen;
    std::function<void(const nlohmann::json&)> onMessage;
    std::function<void(const std::string&)> onError;
    std::function<void()> onClosed;

    // The id registered under; written only by connect.
    std::string peerId;

    // Returns at once; the outcome arrives through the callbacks. A URL the socket refuses
    // is reported through onError from inside this call.
    void connect(const Options& options);
    void send(const std::string& type, const std::string& dst, const nlohmann::json& payload);
    void disconnect();

    bool isRegistered() const { return registered.load(); }

    // What the socket hands over for each received message; callable directly so that
    // broker messages can be fed without a server.
    void handleMessage(const rtc::message_variant& message);

private:
    void onSocketOpen();
    void onSocketMessage(const rtc::message_variant& message);
    void onSocketError(const std::string& error);
    void onSocketClosed();

    void handleOpen();
    void heartbeatLoop();
    void stopHeartbeat();
    std::shared_ptr<rtc::WebSocket> currentSocket() const;
    std::string withoutSecrets(std::string text) const;

    mutable std::mutex socketMutex;
    std::shared_ptr<rtc::WebSocket> socket;
    std::atomic<bool> registered{false};
    std::atomic<bool> stopping{false};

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
