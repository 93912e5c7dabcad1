#include "net/SignalingClient.h"

#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/RandomId.h"

namespace lumbrane {

namespace {

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string textOf(const nlohmann::json& value, const char* key, const std::string& fallback)
{
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::string percentEncode(const std::string& text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text)
    {
        if (isUnreserved(c))
        {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
    return out;
}

std::string buildSignalingUrl(const std::string& serverUrl, const std::string& key,
                              const std::string& peerId, const std::string& token)
{
    std::string url = serverUrl;
    if (url.find('?') == std::string::npos)
        url += '?';
    else if (url.back() != '?' && url.back() != '&')
        url += '&';
    url += "key=" + percentEncode(key);
    url += "&id=" + percentEncode(peerId);
    url += "&token=" + percentEncode(token);
    url += "&version=";
    url += SignalingClient::protocolVersion;
    return url;
}

SignalingClient::~SignalingClient() { disconnect(); }

void SignalingClient::connect(const Options& options)
{
    installRtcLogForwarder();
    disconnect();

    peerId = options.id;
    {
        std::lock_guard lock(heartbeatThreadMutex);
        stopping = false;
    }

    const std::string token = randomId(16);
    serverUrl = options.url;
    openedUrl = buildSignalingUrl(options.url, options.key, peerId, token);
    keyQuery = options.key.empty() ? std::string() : "key=" + percentEncode(options.key);

    rtc::WebSocketConfiguration config;
    config.disableTlsVerification = options.insecure;
    if (options.insecure)
        Log::warn("TLS certificate verification DISABLED (troubleshooting mode)");

    std::shared_ptr<rtc::WebSocket> ws;
    try
    {
        ws = std::make_shared<rtc::WebSocket>(config);
        Log::info("signaling: connecting to " + options.url + " as " + peerId);
        ws->onOpen([this] { onSocketOpen(); });
        ws->onMessage([this](rtc::message_variant message) { onSocketMessage(message); });
        ws->onError([this](std::string error) { onSocketError(error); });
        ws->onClosed([this] { onSocketClosed(); });
        {
            std::lock_guard lock(socketMutex);
            socket = ws;
        }
        ws->open(openedUrl);
    }
    catch (const std::exception& e)
    {
        {
            std::lock_guard lock(socketMutex);
            socket.reset();
        }
        if (ws)
            ws->resetCallbacks();
        const std::string shownUrl = serverUrl.substr(0, serverUrl.find('?'));
        const std::string text = "cannot open " + shownUrl + ": " + withoutSecrets(e.what());
        Log::error("signaling: " + text);
        if (onError)
            onError(text);
    }
}

void SignalingClient::disconnect()
{
    {
        std::lock_guard lock(heartbeatThreadMutex);
        stopping = true;
    }
    std::shared_ptr<rtc::WebSocket> ws;
    {
        std::lock_guard lock(socketMutex);
        ws = std::move(socket);
    }
    // Waits for a socket callback running on another thread, so none can follow.
    if (ws)
        ws->resetCallbacks();
    {
        std::lock_guard lock(heartbeatThreadMutex);
        stopHeartbeat();
    }
    registered = false;
    if (ws)
    {
        try
        {
            ws->close();
        }
        catch (...)
        {
        }
    }
}

void SignalingClient::send(const std::string& type, const std::string& dst,
                           const nlohmann::json& payload)
{
    const auto dropped = [&] {
        Log::warn("signaling: dropping " + type + " to " + dst + " (socket not open)");
    };
    const auto ws = currentSocket();
    if (!ws || !registered)
    {
        dropped();
        return;
    }
    Log::debug("signaling: send " + type + " to " + dst);
    try
    {
        const nlohmann::json message = {{"type", type}, {"dst", dst}, {"payload", payload}};
        if (!ws->send(message.dump()))
            dropped();
    }
    catch (const std::exception& e)
    {
        Log::error(std::string("signaling: send failed: ") + e.what());
        if (onError && !stopping)
            onError(e.what());
    }
}

void SignalingClient::handleMessage(const rtc::message_variant& message)
{
    const auto* text = std::get_if<std::string>(&message);
    if (!text)
    {
        Log::warn("signaling: ignoring binary message");
        return;
    }
    // Every later copy or dump of the value recurses once per level.
    if (jsonNestedDeeperThan(*text))
    {
        Log::warn("signaling: dropping a message of " + std::to_string(text->size()) + " bytes nested deeper than "
                  + std::to_string(maxJsonDepth) + " levels");
        return;
    }
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded())
    {
        Log::warn("signaling: ignoring message that is not JSON");
        return;
    }
    if (!parsed.is_object())
    {
        Log::warn("signaling: ignoring message that is not a JSON object");
        return;
    }

    const std::string type = textOf(parsed, "type", "");
    if (type == "OPEN")
    {
        handleOpen();
        return;
    }
    // The server answers a taken id with "ID-TAKEN"; the room must hear of it as an error.
    if (type == "ERROR" || type == "ID-TAKEN")
    {
        std::string reason = "signaling error";
        const auto payload = parsed.find("payload");
        if (payload != parsed.end() && payload->is_object())
            reason = textOf(*payload, "msg", reason);
        Log::error("signaling: broker ERROR: " + reason);
        if (onError && !stopping)
            onError(reason);
        return;
    }
    Log::debug("signaling: recv " + type + " from " + textOf(parsed, "src", "?"));
    if (onMessage && !stopping)
        onMessage(parsed);
}

void SignalingClient::handleOpen()
{
    {
        std::lock_guard lock(heartbeatThreadMutex);
        // A late "OPEN" racing disconnect starts nothing.
        if (stopping)
            return;
        Log::info("signaling: registered with broker (OPEN)");
        registered = true;
        stopHeartbeat();
        {
            std::lock_guard quitLock(heartbeatMutex);
            heartbeatQuit = false;
        }
        heartbeatThread = std::thread([this] { heartbeatLoop(); });
    }
    if (onOpen)
        onOpen();
}

void SignalingClient::heartbeatLoop()
{
    std::unique_lock lock(heartbeatMutex);
    const auto ending = [this] { return stopping.load() || heartbeatQuit; };
    while (!ending())
    {
        const auto due = std::chrono::steady_clock::now() + heartbeatInterval;
        if (heartbeatWake.wait_until(lock, due, ending))
            return;
        const auto ws = currentSocket();
        if (!ws || !registered)
            continue;
        try
        {
            ws->send(std::string(heartbeatText));
        }
        catch (...)
        {
        }
    }
}

// Called with heartbeatThreadMutex held.
void SignalingClient::stopHeartbeat()
{
    if (!heartbeatThread.joinable())
        return;
    {
        std::lock_guard lock(heartbeatMutex);
        heartbeatQuit = true;
    }
    heartbeatWake.notify_all();
    heartbeatThread.join();
}

void SignalingClient::onSocketOpen()
{
    Log::info("signaling: websocket open, waiting for OPEN registration");
}

void SignalingClient::onSocketMessage(const rtc::message_variant& message)
{
    handleMessage(message);
}

void SignalingClient::onSocketError(const std::string& error)
{
    const std::string text = withoutSecrets(error);
    Log::error("signaling: websocket error: " + text);
    if (onError && !stopping)
        onError(text);
}

void SignalingClient::onSocketClosed()
{
    Log::warn("signaling: websocket closed");
    registered = false;
    if (onClosed && !stopping)
        onClosed();
}

std::shared_ptr<rtc::WebSocket> SignalingClient::currentSocket() const
{
    std::lock_guard lock(socketMutex);
    return socket;
}

// A library error may quote the URL it opened; the log and the room never show the key.
std::string SignalingClient::withoutSecrets(std::string text) const
{
    replaceAll(text, openedUrl, serverUrl.substr(0, serverUrl.find('?')));
    replaceAll(text, keyQuery, "key=***");
    return text;
}

}  // namespace lumbrane
