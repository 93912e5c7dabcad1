/*
 * Keeps a registration with a signaling server over a WebSocket and carries JSON messages both
 * ways. The server's OPEN message, not the opening of the socket, marks the client registered and
 * starts the heartbeat thread. When a registered socket is lost and rejoinFor is not zero, a
 * second thread opens new sockets with the same id and token, while send queues messages until
 * OPEN or the echo of a probe shows that the registration is back. Sockets are numbered, so that
 * callbacks of a replaced one are ignored. disconnect ends both threads before it closes the
 * socket.
 */
#include "net/SignalingClient.h"

#include <algorithm>
#include <random>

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
    // An empty search text matches at every position, so the loop below would never end; keyQuery
    // is empty when no key is set.
    if (from.empty())
        return;
    // The search goes on behind the inserted text, so a replacement that contains the search text
    // is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// No callback of the socket runs after this returns; errors of the close are no news.
void shutSilently(const std::shared_ptr<rtc::WebSocket>& ws)
{
    if (!ws)
        return;
    ws->resetCallbacks();
    try
    {
        ws->close();
    }
    catch (...)
    {
    }
}

// A missing key and a value that is not a string both give the fallback; get alone would throw on
// the wrong type.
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
    // Unsigned, so that a byte above 0x7F gives valid indices into hex: 0xE9 becomes "%E9". A
    // multibyte character is encoded byte by byte.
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
    // The server URL may bring its own query: one that ends in "?a=1" gets "&" before the key, one
    // that ends in "?" or "&" gets nothing.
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
    // The fields below are written without a lock, so the threads and socket callbacks of an
    // earlier connect, which read them, must have ended first.
    disconnect();

    peerId = options.id;
    {
        std::lock_guard lock(heartbeatThreadMutex);
        stopping = false;
    }

    // Kept for every later registration of this connection: with it the server hands us back
    // a registration it still holds.
    token = randomId(16);
    rejoinFor = options.rejoinFor;
    // Until the first OPEN of this connection a closed socket is final, whatever rejoinFor says.
    everRegistered = false;
    away = false;
    {
        std::lock_guard lock(rejoinMutex);
        lossPending = false;
        attemptOver = false;
        probeId.clear();
        heldSends.clear();
    }
    serverUrl = options.url;
    openedUrl = buildSignalingUrl(options.url, options.key, peerId, token);
    // Encoded just as in the URL, so that withoutSecrets also finds the key in an error that
    // quotes only a part of the URL.
    keyQuery = options.key.empty() ? std::string() : "key=" + percentEncode(options.key);

    rtc::WebSocketConfiguration config;
    config.disableTlsVerification = options.insecure;
    socketConfig = config;
    if (options.insecure)
        Log::warn("TLS certificate verification DISABLED (troubleshooting mode)");

    try
    {
        Log::info("signaling: connecting to " + options.url + " as " + peerId);
        openSocket(config);
    }
    catch (const std::exception& e)
    {
        // openSocket stores the socket before it opens it, so a failed open leaves one here. It is
        // taken out and its callbacks are cut, so that none follows the report below. There is
        // none when the constructor itself threw.
        std::shared_ptr<rtc::WebSocket> ws;
        {
            std::lock_guard lock(socketMutex);
            ws = std::move(socket);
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

// Replaces the current socket. The number is raised and the old socket taken out in one locked
// step; until the new one is stored, isCurrentSocket is false for every number. Handlers are set
// and the socket is stored before open, so that its first callback already counts as current. What
// the library throws goes to the caller: connect reports it, rejoinAttempt counts a failed try.
void SignalingClient::openSocket(const rtc::WebSocketConfiguration& config)
{
    auto ws = std::make_shared<rtc::WebSocket>(config);
    std::shared_ptr<rtc::WebSocket> old;
    SocketNumber number = 0;
    {
        std::lock_guard lock(socketMutex);
        number = ++socketNumber;
        old = std::move(socket);
    }
    // Waits for a callback of the old socket running elsewhere; none takes socketMutex long.
    shutSilently(old);
    ws->onOpen([this, number] { onSocketOpen(number); });
    ws->onMessage([this, number](rtc::message_variant message) {
        if (isCurrentSocket(number))
            handleMessage(message);
    });
    ws->onError([this, number](std::string error) { onSocketError(number, error); });
    ws->onClosed([this, number] { onSocketClosed(number); });
    {
        std::lock_guard lock(socketMutex);
        socket = ws;
    }
    ws->open(openedUrl);
}

// Does no harm when nothing is connected, as in the first connect. It must not run on the rejoin
// thread, which calls onClosed when its time is up, because it would then join itself.
void SignalingClient::disconnect()
{
    {
        std::lock_guard lock(heartbeatThreadMutex);
        stopping = true;
    }
    // First the thread that makes new sockets, so that the one taken below is the last.
    std::thread rejoiner;
    {
        // stopping is already set here, so an onSocketClosed that gets this lock later starts no
        // thread, and rejoinLoop cannot miss the wake between its check and its sleep. The join
        // comes after the lock is released, since the loop needs it to leave.
        std::lock_guard lock(rejoinMutex);
        rejoiner = std::move(rejoinThread);
        heldSends.clear();
    }
    rejoinWake.notify_all();
    if (rejoiner.joinable())
        rejoiner.join();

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
    away = false;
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

// A registered client sends at once, one that is away queues the text for sendHeld, and any other
// drops it with a warning. away is read under rejoinMutex, where sendHeld clears it, so no text
// enters the queue just after sendHeld has emptied it.
void SignalingClient::send(const std::string& type, const std::string& dst,
                           const nlohmann::json& payload)
{
    const auto dropped = [&] {
        Log::warn("signaling: dropping " + type + " to " + dst + " (socket not open)");
    };
    if (!registered)
    {
        // While the socket is away the links' signals wait for its return.
        std::unique_lock lock(rejoinMutex);
        if (away)
        {
            std::string text;
            try
            {
                // Serialized now and not on the return, so that a payload that cannot be dumped,
                // such as one with invalid UTF-8, is reported during the call that brought it.
                text = nlohmann::json{{"type", type}, {"dst", dst}, {"payload", payload}}.dump();
            }
            catch (const std::exception& e)
            {
                // Released before onError runs: a handler that calls send would need this mutex
                // again.
                lock.unlock();
                Log::error(std::string("signaling: send failed: ") + e.what());
                if (onError && !stopping)
                    onError(e.what());
                return;
            }
            if (heldSends.size() >= maxHeldSends)
            {
                heldSends.erase(heldSends.begin());
                Log::warn("signaling: more than " + std::to_string(maxHeldSends) +
                          " signals wait for the server; dropping the oldest");
            }
            heldSends.push_back(std::move(text));
            return;
        }
    }
    const auto ws = currentSocket();
    // registered is read again because it is set before sendHeld clears away: a send that waited
    // for the lock meanwhile finds it true and goes out directly.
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

// Sorts a message by its type. OPEN completes a registration, ERROR and ID-TAKEN are reported, the
// echo of our probe ends the time away, and whatever is left goes to onMessage, unknown types
// included.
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
    // The last argument turns a syntax error into a discarded value instead of an exception.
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
        // While away, a refusal is one failed attempt: the server closes the socket next.
        if (onError && !stopping && !away)
            onError(reason);
        return;
    }
    // The echo is typed CANDIDATE like a link's own signal, so it must be caught before onMessage.
    // One that arrives after OPEN has already ended the time away is swallowed.
    if (isProbeEcho(parsed))
    {
        if (away)
            rejoined();
        return;
    }
    Log::debug("signaling: recv " + type + " from " + textOf(parsed, "src", "?"));
    if (onMessage && !stopping)
        onMessage(parsed);
}

// stopping is checked and the thread started under one hold of the mutex where disconnect sets
// stopping, so disconnect either finds the thread to join or keeps it from starting.
void SignalingClient::handleOpen()
{
    {
        std::lock_guard lock(heartbeatThreadMutex);
        // A late "OPEN" racing disconnect starts nothing.
        if (stopping)
            return;
        Log::info("signaling: registered with broker (OPEN)");
        registered = true;
        everRegistered = true;
        // After a rejoin the previous heartbeat thread still runs, and assigning over a joinable
        // thread would end the program. heartbeatQuit is cleared only after the join, or the old
        // thread could miss its order to leave.
        stopHeartbeat();
        {
            std::lock_guard quitLock(heartbeatMutex);
            heartbeatQuit = false;
        }
        heartbeatThread = std::thread([this] { heartbeatLoop(); });
    }
    // After the lock is released, since an onOpen handler that calls disconnect would block on it.
    // onOpen runs on every registration, so again after each rejoin.
    sendHeld();
    if (onOpen)
        onOpen();
}

// The second way back from being away, besides OPEN: our probe came back, so the server relays to
// us again. Unlike handleOpen it starts no thread.
void SignalingClient::rejoined()
{
    {
        std::lock_guard lock(heartbeatThreadMutex);
        if (stopping)
            return;
        // The heartbeat thread kept running, silent, while the socket was away.
        registered = true;
    }
    Log::info("signaling: the server gave our registration back (same id and token)");
    sendHeld();
    if (onOpen)
        onOpen();
}

bool SignalingClient::isProbeEcho(const nlohmann::json& message) const
{
    // The server stamps "src" with the sender's registered id: only we can send as us.
    if (textOf(message, "src", "") != peerId)
        return false;
    const auto payload = message.find("payload");
    if (payload == message.end() || !payload->is_object())
        return false;
    const std::string probe = textOf(*payload, "probe", "");
    std::lock_guard lock(rejoinMutex);
    // A payload without a probe must not match while none has been sent. Only the newest probe
    // counts, as each new socket replaces probeId.
    return !probe.empty() && probe == probeId;
}

// Needs registered to be true already. away is cleared and the queue taken in one locked step, so
// a concurrent send either lands in held or goes to the socket itself. Held signals keep their
// order among themselves, and the wake ends the rejoin thread's wait.
void SignalingClient::sendHeld()
{
    std::vector<std::string> held;
    {
        std::lock_guard lock(rejoinMutex);
        away = false;
        held.swap(heldSends);
    }
    rejoinWake.notify_all();
    if (held.empty())
        return;
    Log::info("signaling: sending " + std::to_string(held.size()) + " signal(s) held while away");
    if (const auto ws = currentSocket())
        for (auto& text : held)
            ws->send(std::move(text));
}

namespace {

// Varies the wait by a quarter either way, so that clients that lost the same server do not all
// return at once: 1000 ms becomes 750 to 1250 ms.
std::chrono::milliseconds jittered(std::chrono::milliseconds wait)
{
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<long long> spread(wait.count() * 3 / 4, wait.count() * 5 / 4);
    return std::chrono::milliseconds(spread(engine));
}

}  // namespace

// Body of the rejoin thread, which serves one loss after another. It sleeps until onSocketClosed
// marks a loss, then tries with pauses that double up to rejoinLongestWait, until the registration
// is back, disconnect stops it or rejoinFor has passed.
void SignalingClient::rejoinLoop()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(rejoinMutex);
    for (;;)
    {
        rejoinWake.wait(lock, [this] { return stopping.load() || lossPending; });
        if (stopping)
            return;
        lossPending = false;
        const auto deadline = Clock::now() + rejoinFor;
        auto wait = rejoinFirstWait;
        while (away && !stopping)
        {
            // Cut to the time left, so that the last pause ends at the deadline and not behind it.
            const auto pause = std::min<Clock::duration>(jittered(wait), deadline - Clock::now());
            // True when stopped or registered again. The socket of the last attempt stays open
            // during the pause, so a late OPEN still counts.
            if (rejoinWake.wait_for(lock, pause, [this] { return stopping.load() || !away.load(); }))
                break;
            if (Clock::now() >= deadline || rejoinAttempt(lock, deadline))
                break;
            wait = std::min(wait * 2, rejoinLongestWait);
        }
        if (stopping)
            return;
        if (!away)
            continue;

        // Out of time: the loss is final.
        away = false;
        heldSends.clear();
        // shutSilently waits for a running callback, and onSocketClosed may itself be waiting for
        // this mutex; holding it here could block both.
        lock.unlock();
        std::shared_ptr<rtc::WebSocket> ws;
        {
            std::lock_guard socketLock(socketMutex);
            ws = std::move(socket);
        }
        shutSilently(ws);
        Log::warn("signaling: no registration again within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(rejoinFor).count()) +
                  " s; giving up");
        if (onClosed && !stopping)
            onClosed();
        lock.lock();
    }
}

// Makes one try. True tells the loop to end, being registered again or stopping; false asks for
// another pause. The lock is held on entry and on return, but not while openSocket waits for
// callbacks that may need it.
bool SignalingClient::rejoinAttempt(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline)
{
    // Cleared before the new socket exists: its close may come before the wait below begins and
    // must not be wiped then.
    attemptOver = false;
    lock.unlock();
    Log::info("signaling: registering again as " + peerId);
    bool opened = true;
    try
    {
        openSocket(socketConfig);
    }
    catch (const std::exception& e)
    {
        Log::warn(std::string("signaling: cannot open the socket again: ") + withoutSecrets(e.what()));
        opened = false;
    }
    lock.lock();
    if (!opened)
        return false;
    const auto until = std::min(std::chrono::steady_clock::now() + rejoinAttemptTime, deadline);
    // attemptOver is set when the new socket closes, which ends the wait early with false instead
    // of using up rejoinAttemptTime.
    rejoinWake.wait_until(lock, until, [this] { return stopping.load() || !away.load() || attemptOver; });
    return stopping || !away;
}

void SignalingClient::heartbeatLoop()
{
    std::unique_lock lock(heartbeatMutex);
    const auto ending = [this] { return stopping.load() || heartbeatQuit; };
    while (!ending())
    {
        const auto due = std::chrono::steady_clock::now() + heartbeatInterval;
        // True only when the thread must end; a full interval without that gives false and leads
        // to a beat.
        if (heartbeatWake.wait_until(lock, due, ending))
            return;
        const auto ws = currentSocket();
        // The thread lives on without sending while the socket is away, which is why rejoined need
        // not start one.
        if (!ws || !registered)
            continue;
        // A failed beat is not reported here; the socket's closed callback tells of a loss.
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
    // No thread exists before the first OPEN.
    if (!heartbeatThread.joinable())
        return;
    {
        // Set under the loop's own mutex, so that the loop cannot check the flag, miss the wake
        // and sleep on.
        std::lock_guard lock(heartbeatMutex);
        heartbeatQuit = true;
    }
    heartbeatWake.notify_all();
    heartbeatThread.join();
}

bool SignalingClient::isCurrentSocket(SocketNumber number) const
{
    std::lock_guard lock(socketMutex);
    return socket && number == socketNumber;
}

void SignalingClient::onSocketOpen(SocketNumber number)
{
    if (!isCurrentSocket(number))
        return;
    Log::info("signaling: websocket open, waiting for OPEN registration");
    // A first connection waits for OPEN alone; only a return needs the probe.
    if (!away)
        return;
    // A probe to ourselves: the server relays it only once the registration is ours.
    const std::string probe = randomId(16);
    {
        // Stored before it is sent, so that a quick echo finds it.
        std::lock_guard lock(rejoinMutex);
        probeId = probe;
    }
    if (const auto ws = currentSocket())
        ws->send(nlohmann::json{{"dst", peerId}, {"payload", {{"probe", probe}}}, {"type", "CANDIDATE"}}.dump());
}

void SignalingClient::onSocketError(SocketNumber number, const std::string& error)
{
    if (!isCurrentSocket(number))
        return;
    const std::string text = withoutSecrets(error);
    Log::error("signaling: websocket error: " + text);
    // A registration that will be sought again reports no error: the close follows.
    if (rejoinFor.count() > 0 && everRegistered)
        return;
    if (onError && !stopping)
        onError(text);
}

// Decides whether a closed socket is final. Without rejoinFor or an earlier registration it goes
// straight to onClosed. Otherwise the first loss wakes the rejoin thread and calls onAway, while
// the close of a socket opened during the time away only ends that attempt.
void SignalingClient::onSocketClosed(SocketNumber number)
{
    if (!isCurrentSocket(number))
        return;
    Log::warn("signaling: websocket closed");
    registered = false;
    if (stopping)
        return;
    if (rejoinFor.count() == 0 || !everRegistered)
    {
        if (onClosed)
            onClosed();
        return;
    }
    bool firstLoss = false;
    {
        std::lock_guard lock(rejoinMutex);
        // Checked under the lock that disconnect takes to collect the thread.
        if (stopping)
            return;
        // exchange returns the former state: false means a new loss with a fresh deadline, true
        // means that a rejoin is already under way.
        firstLoss = !away.exchange(true);
        if (firstLoss)
            lossPending = true;
        else
            attemptOver = true;
        // Started on the first loss and kept for later ones, until disconnect collects it.
        if (!rejoinThread.joinable())
            rejoinThread = std::thread([this] { rejoinLoop(); });
    }
    rejoinWake.notify_all();
    if (firstLoss)
    {
        Log::warn("signaling: lost the server; registering again as " + peerId + " for up to " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(rejoinFor).count()) + " s");
        if (onAway)
            onAway();
    }
}

// The shared copy keeps the socket alive while a caller sends, even if it is replaced meanwhile,
// and no lock is held during the send.
std::shared_ptr<rtc::WebSocket> SignalingClient::currentSocket() const
{
    std::lock_guard lock(socketMutex);
    return socket;
}

// A library error may quote the URL it opened; the log and the room never show the key.
std::string SignalingClient::withoutSecrets(std::string text) const
{
    // The whole URL goes first, which also takes out the token; with the key already masked, the
    // text would no longer match openedUrl.
    replaceAll(text, openedUrl, serverUrl.substr(0, serverUrl.find('?')));
    replaceAll(text, keyQuery, "key=***");
    return text;
}

}  // namespace lumbrane
