#include "room/RoomHost.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "net/DataLink.h"
#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/MediaLink.h"
#include "net/RandomId.h"
#include "net/ReceiveLink.h"
#include "net/RoomCode.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "room/CallConfig.h"
#include "room/RoomProtocol.h"

namespace lumbrane {

namespace {

constexpr const char* logPrefix = "host: ";

template <typename Link>
void moveAll(std::map<std::string, std::unique_ptr<Link>>& from, std::vector<std::unique_ptr<Link>>& to)
{
    for (auto& [id, link] : from)
        to.push_back(std::move(link));
    from.clear();
}

// Closing a link drops what its channel still queues, and leave has just queued
// "audio-stream-stop" on every one: give them a moment to take it.
constexpr auto stopDrainTimeout = std::chrono::milliseconds(100);

void waitForSends(const std::vector<std::unique_ptr<DataLink>>& links)
{
    const auto deadline = std::chrono::steady_clock::now() + stopDrainTimeout;
    const auto busy = [&] {
        return std::any_of(links.begin(), links.end(), [](const auto& link) { return link->bufferedAmount() > 0; });
    };
    while (busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// What every offer must carry: the sender, the connection it names and an SDP text.
struct OfferParts
{
    std::string src;
    std::string connectionId;
    std::string sdp;
};

std::optional<OfferParts> readOfferParts(const nlohmann::json& message, const nlohmann::json& payload)
{
    const auto sdp = readSdp(payload);
    OfferParts parts{readSource(message), readConnectionId(payload), sdp.value_or("")};
    if (parts.src.empty() || parts.connectionId.empty() || !sdp)
        return std::nullopt;
    return parts;
}

// The size a value takes as JSON text, for naming it in a warning.
size_t jsonTextSize(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

}  // namespace

RoomHost::Departures::Departures(RoomHost& host) : host(host) {}

RoomHost::Departures::~Departures()
{
    calls.clear();
    for (const auto& member : members)
        if (host.onMemberLeft)
            host.onMemberLeft(member);
}

RoomHost::RoomHost() = default;

RoomHost::~RoomHost() { leave(); }

void RoomHost::create(const RoomOptions& createOptions)
{
    leave();
    std::lock_guard lock(mutex);
    options = createOptions;
    currentCode = options.roomCode.empty() ? generateRoomCode() : options.roomCode;
    hostPeerId = "lumbrane-" + currentCode;
    streamId = "as_" + randomId(8);
    setStatus(Status::connecting, "Contacting signaling server");

    signaling = std::make_unique<SignalingClient>();
    SignalingClient* client = signaling.get();
    client->onOpen = [this, client] { onSignalingOpen(client); };
    client->onMessage = [this, client](const nlohmann::json& message) { onSignalingMessage(client, message); };
    client->onError = [this](const std::string& text) { onSignalingError(text); };
    client->onClosed = [this] { onSignalingClosed(); };

    SignalingClient::Options signalingOptions;
    signalingOptions.url = options.serverUrl;
    signalingOptions.key = options.key;
    signalingOptions.id = hostPeerId;
    signalingOptions.insecure = options.skipTlsVerify;
    Log::info(std::string(logPrefix) + "creating room '" + currentCode + "' (peer " + hostPeerId + ", stream '" +
              options.streamName + "')");
    client->connect(signalingOptions);
}

void RoomHost::leave()
{
    std::vector<std::unique_ptr<DataLink>> data;
    std::vector<std::unique_ptr<MediaLink>> media;
    std::vector<std::unique_ptr<ReceiveLink>> receive;
    std::vector<std::unique_ptr<DataLink>> retiredData;
    std::vector<std::unique_ptr<MediaLink>> retiredMedia;
    std::vector<std::unique_ptr<ReceiveLink>> retiredReceive;
    std::unique_ptr<SignalingClient> client;
    {
        std::lock_guard lock(mutex);
        const auto stop = streamStopMessage(streamId);
        for (auto& [id, link] : dataLinks)
            if (link->isOpen())
                link->send(stop);

        moveAll(dataLinks, data);
        moveAll(mediaLinks, media);
        for (auto& [id, live] : receiveLive)
            live->store(false);
        receiveLive.clear();
        moveAll(receiveLinks, receive);
        startingStreams.clear();
        retiredData.swap(retiredDataLinks);
        retiredMedia.swap(retiredMediaLinks);
        retiredReceive.swap(retiredReceiveLinks);
        client = std::move(signaling);
        nicknames.clear();
        peerMeta.clear();
        pendingSince.clear();

        listenerCount.store(0);
        peerCount.store(0);
        status.store(static_cast<int>(Status::idle));
    }
    waitForSends(data);
    data.clear();
    media.clear();
    receive.clear();
    if (client)
        client->disconnect();
    retiredReceive.clear();
    retiredMedia.clear();
    retiredData.clear();
    client.reset();
}

void RoomHost::onSignalingOpen(SignalingClient* client)
{
    std::lock_guard lock(mutex);
    if (signaling.get() != client)
        return;
    setStatus(Status::hosting, "Hosting '" + currentCode + "' — waiting for peers");
}

void RoomHost::onSignalingError(const std::string& text)
{
    if (text.find("is taken") != std::string::npos)
        setStatusFrom({Status::connecting, Status::hosting, Status::error}, Status::error,
                      "That code is taken — click Create Room again");
    else
        setStatusFrom({Status::connecting, Status::hosting, Status::error}, Status::error, "Signaling error: " + text);
}

void RoomHost::onSignalingClosed()
{
    setStatusFrom({Status::connecting, Status::hosting}, Status::error, "Signaling connection lost");
}

void RoomHost::onSignalingMessage(SignalingClient* client, const nlohmann::json& message)
{
    // Declared before the lock, so they are destroyed after it is released.
    std::unique_ptr<DataLink> refusedData;
    std::unique_ptr<ReceiveLink> refusedCall;
    Departures gone(*this);

    std::lock_guard lock(mutex);
    if (signaling.get() != client)
        return;
    for (auto& [id, link] : dataLinks)
        if (link->matches(message))
            return link->handleSignal(message);
    for (auto& [id, link] : mediaLinks)
        if (link->matches(message))
            return link->handleSignal(message);
    for (auto& [id, link] : receiveLinks)
        if (link->matches(message))
            return link->handleSignal(message);

    const std::string type = readStringOr(message, "type", "");
    if (type == "OFFER")
    {
        const auto* payload = readPayload(message);
        if (!payload)
            return;
        const std::string kind = readOfferKind(*payload);
        if (kind == "data")
            refusedData = acceptDataOffer(message, gone);
        else if (kind == "media" && options.listen)
            refusedCall = acceptMediaOffer(message);
    }
    else if (type == "LEAVE" || type == "EXPIRE")
    {
        const std::string src = readSource(message);
        if (!src.empty() && dataLinks.count(src))
            peerLeft(src, gone);
    }
}

std::unique_ptr<DataLink> RoomHost::acceptDataOffer(const nlohmann::json& message, Departures& gone)
{
    const auto& payload = *readPayload(message);
    const auto offer = readOfferParts(message, payload);
    if (!offer)
        return nullptr;
    const std::string& src = offer->src;
    dropUnopenedLinks(gone);
    if (!dataLinks.count(src) && dataLinks.size() >= maxMembers)
    {
        Log::warn(std::string(logPrefix) + "room is full (" + std::to_string(maxMembers) +
                  " members): refusing the data offer of peer " + src);
        return nullptr;
    }
    if (!dataLinks.count(src) && pendingSince.size() >= maxPendingLinks)
    {
        Log::warn(std::string(logPrefix) + std::to_string(maxPendingLinks) +
                  " links are still opening: refusing the data offer of peer " + src);
        return nullptr;
    }

    auto link = std::make_unique<DataLink>();
    DataLink* raw = link.get();
    link->onOpen = [this, src, raw] { onPeerLinkOpen(src, raw); };
    link->onMessage = [this, src](const nlohmann::json& value) { onPeerMessage(src, value); };
    link->onBinary = [this, src](const nlohmann::json::binary_t& bytes) { onPeerBinary(src, bytes); };
    link->onClosed = [this, src, raw] { onPeerLinkClosed(src, raw); };

    DataLink::AcceptConfig config;
    config.rtcConfig = makeRtcConfiguration();
    config.peerId = src;
    config.connectionId = offer->connectionId;
    config.sdp = offer->sdp;
    config.serialization = readSerialization(payload);
    if (!link->accept(signaling.get(), config))
        return link;

    // A member's old link goes only once its replacement was taken: a refused replacement
    // must not cost the member the link it has.
    auto& slot = dataLinks[src];
    if (slot)
    {
        retiredDataLinks.push_back(std::move(slot));
        // What came over the old link ends with it.
        gone.members.push_back(src);
    }
    slot = std::move(link);
    pendingSince[src] = Clock::now();
    reportPeerCount();
    return nullptr;
}

void RoomHost::dropUnopenedLinks(Departures& gone)
{
    const auto now = Clock::now();
    std::vector<std::string> late;
    for (const auto& [id, since] : pendingSince)
        if (now - since >= pendingLinkTimeout)
            late.push_back(id);
    for (const auto& id : late)
    {
        Log::warn(std::string(logPrefix) + "peer " + id + " did not connect within " +
                  std::to_string(pendingLinkTimeout.count()) + " s; dropped");
        peerLeft(id, gone);
    }
}

bool RoomHost::isCurrentLink(const std::string& peerId, const DataLink* link) const
{
    const auto it = dataLinks.find(peerId);
    return it != dataLinks.end() && it->second.get() == link;
}

void RoomHost::onPeerLinkOpen(const std::string& peerId, DataLink* link)
{
    std::lock_guard lock(mutex);
    if (!isCurrentLink(peerId, link))
        return;
    pendingSince.erase(peerId);
    Log::info(std::string(logPrefix) + "peer " + peerId + " joined");
    greetPeer(*link);
    broadcastPeerList();
    broadcastStreamStart();
    updateListeners();
    setStatus(Status::hosting, occupancyText());
}

void RoomHost::greetPeer(DataLink& link)
{
    link.send(nicknameMessage(options.nickname));
    link.send(peerInfoMessage(options));
}

void RoomHost::broadcastPeerList()
{
    const auto list = peerListMessage(nicknames, peerMeta, options.nickname, hostPeerId, selfPeerMeta());
    for (auto& [id, link] : dataLinks)
        if (link->isOpen())
            link->send(list);
}

void RoomHost::broadcastStreamStart()
{
    const auto start = streamStartMessage(options, streamId);
    for (auto& [id, link] : dataLinks)
        if (link->isOpen())
            link->send(start);
}

nlohmann::json RoomHost::selfPeerMeta() const { return pluginPeerMeta(options.listen); }

bool RoomHost::peerRejectsBinary(const std::string& peerId) const
{
    const auto it = peerMeta.find(peerId);
    return it != peerMeta.end() && refusesBinary(it->second);
}

rtc::Configuration RoomHost::makeRtcConfiguration() const { return lumbrane::makeRtcConfiguration(options); }

void RoomHost::relay(const std::string& senderId, const nlohmann::json& value, bool binary)
{
    for (auto& [id, link] : dataLinks)
    {
        if (id == senderId || !link->isOpen() || (binary && peerRejectsBinary(id)))
            continue;
        if (link->trySend(value))
            continue;
        if (binary)
            Log::warn(std::string(logPrefix) + "could not relay a binary value of " +
                      std::to_string(value.get_binary().size()) + " bytes from " + senderId + " to peer " + id);
        else
            Log::warn(std::string(logPrefix) + "could not relay '" + readStringOr(value, "type", "") + "' of " +
                      std::to_string(jsonTextSize(value)) + " bytes from " + senderId + " to peer " + id);
    }
}

void RoomHost::onPeerMessage(const std::string& peerId, const nlohmann::json& message)
{
    if (!message.is_object())
    {
        Log::warn(std::string(logPrefix) + "peer " + peerId + " sent a message that is not an object; dropped");
        return;
    }
    const std::string type = readStringOr(message, "type", "");

    std::lock_guard lock(mutex);
    // A link that outlived its member (retired, or left over from leave) speaks for nobody.
    if (!dataLinks.count(peerId))
    {
        Log::warn(std::string(logPrefix) + "message from " + peerId + ", who is not in the room; dropped");
        return;
    }
    if (!isControlMessageType(type))
        relay(peerId, withSender(message, peerId), false);

    if (type == "sync-heartbeat")
    {
        if (const auto answer = heartbeatAnswer(message))
            dataLinks[peerId]->send(*answer);
    }
    else if (type == "nickname")
    {
        nicknames[peerId] = readNickname(message);
        broadcastPeerList();
    }
    else if (type == "peer-info")
    {
        peerMeta[peerId] = peerMetaFromPeerInfo(message);
        broadcastPeerList();
        updateListeners();
    }
    else if (type == "file-meta" || type == "file-complete")
    {
        // Stamped like a relayed copy, so a member cannot pass its files off as another's.
        if (onFileMessage)
            onFileMessage(peerId, withSender(message, peerId));
    }
}

bool RoomHost::relayBinary(const nlohmann::json::binary_t& bytes, const std::string& senderId)
{
    std::lock_guard lock(mutex);
    if (!dataLinks.count(senderId))
    {
        Log::warn(std::string(logPrefix) + "binary value from " + senderId + ", who is not in the room; dropped");
        return false;
    }
    relay(senderId, nlohmann::json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), true);
    return true;
}

void RoomHost::onPeerBinary(const std::string& peerId, const nlohmann::json::binary_t& bytes)
{
    if (relayBinary(bytes, peerId) && onFileChunk)
        onFileChunk(peerId, bytes);
}

void RoomHost::onPeerLinkClosed(const std::string& peerId, DataLink* link)
{
    Departures gone(*this);
    std::lock_guard lock(mutex);
    if (isCurrentLink(peerId, link))
        peerLeft(peerId, gone);
}

void RoomHost::peerLeft(const std::string& peerId, Departures& gone)
{
    if (auto it = dataLinks.find(peerId); it != dataLinks.end())
    {
        retiredDataLinks.push_back(std::move(it->second));
        dataLinks.erase(it);
    }
    pendingSince.erase(peerId);
    nicknames.erase(peerId);
    peerMeta.erase(peerId);
    gone.members.push_back(peerId);

    if (auto it = mediaLinks.find(peerId); it != mediaLinks.end())
    {
        gone.calls.push_back(std::move(it->second));
        mediaLinks.erase(it);
        reportListenerCount();
    }

    std::vector<std::string> calls;
    for (const auto& [id, link] : receiveLinks)
        if (link->peerId == peerId)
            calls.push_back(id);
    for (const auto& id : calls)
    {
        auto link = takeReceiveLink(id);
        reportStreamEnded(id, link.get());
        retiredReceiveLinks.push_back(std::move(link));
    }

    reportPeerCount();
    Log::info(std::string(logPrefix) + "peer " + peerId + " left (" + std::to_string(dataLinks.size()) + " remain)");
    broadcastPeerList();
    setStatus(Status::hosting, occupancyText());
}

bool RoomHost::isListener(const std::string& peerId) const
{
    if (!dataLinks.count(peerId))
        return false;
    const auto meta = peerMeta.find(peerId);
    return meta == peerMeta.end() || countsAsListening(meta->second);
}

void RoomHost::updateListeners()
{
    for (auto it = mediaLinks.begin(); it != mediaLinks.end();)
    {
        if (isListener(it->first))
        {
            ++it;
            continue;
        }
        retiredMediaLinks.push_back(std::move(it->second));
        it = mediaLinks.erase(it);
    }

    for (const auto& [id, link] : dataLinks)
    {
        if (mediaLinks.size() >= options.maxListeners)
            break;
        if (mediaLinks.count(id) || !isListener(id))
            continue;
        auto call = std::make_unique<MediaLink>();
        MediaLink* raw = call.get();
        call->onClosed = [this, id = id, raw] { onMediaLinkClosed(id, raw); };
        call->call(signaling.get(), outgoingCallConfig(options, streamId, id));
        mediaLinks[id] = std::move(call);
    }
    reportListenerCount();
}

void RoomHost::onMediaLinkClosed(const std::string& peerId, MediaLink* link)
{
    std::lock_guard lock(mutex);
    const auto it = mediaLinks.find(peerId);
    // A late report of a link already replaced must not retire its successor.
    if (it == mediaLinks.end() || it->second.get() != link)
        return;
    retiredMediaLinks.push_back(std::move(it->second));
    mediaLinks.erase(it);
    reportListenerCount();
}

std::unique_ptr<ReceiveLink> RoomHost::acceptMediaOffer(const nlohmann::json& message)
{
    const auto config = incomingCallConfig(options, message);
    if (!config || receiveLinks.count(config->connectionId) || receiveLinks.size() >= options.maxReceiveStreams)
        return nullptr;
    const std::string& connectionId = config->connectionId;
    const std::string& src = config->peerId;
    // Knowing the room code is not membership: only a member's audio is mixed in.
    if (!dataLinks.count(src))
    {
        Log::warn(std::string(logPrefix) + "ignoring an audio call from " + src + ", who is not in the room");
        return nullptr;
    }

    auto link = std::make_unique<ReceiveLink>();
    ReceiveLink* raw = link.get();
    auto live = std::make_shared<std::atomic<bool>>(true);
    link->onOpen = [this, connectionId, raw] { onReceiveLinkOpen(connectionId, raw); };
    link->onAudio = [this, connectionId, live](const float* samples, int frames) {
        onReceiveLinkAudio(connectionId, *live, samples, frames);
    };
    link->onClosed = [this, connectionId, raw] { onReceiveLinkClosed(connectionId, raw); };

    if (!link->answer(signaling.get(), *config))
        return link;
    receiveLinks[connectionId] = std::move(link);
    receiveLive[connectionId] = std::move(live);
    return nullptr;
}

std::unique_ptr<ReceiveLink> RoomHost::takeReceiveLink(const std::string& connectionId)
{
    if (auto it = receiveLive.find(connectionId); it != receiveLive.end())
    {
        it->second->store(false);
        receiveLive.erase(it);
    }
    auto it = receiveLinks.find(connectionId);
    auto link = std::move(it->second);
    receiveLinks.erase(it);
    return link;
}

void RoomHost::reportStreamEnded(const std::string& connectionId, const ReceiveLink* link)
{
    if (auto it = startingStreams.find(link); it != startingStreams.end())
    {
        it->second = true;
        return;
    }
    if (onRemoteStreamEnded)
        onRemoteStreamEnded(connectionId);
}

void RoomHost::onReceiveLinkOpen(const std::string& connectionId, ReceiveLink* link)
{
    nlohmann::json info;
    {
        std::lock_guard lock(mutex);
        const auto it = receiveLinks.find(connectionId);
        if (it == receiveLinks.end() || it->second.get() != link || startingStreams.count(link))
            return;
        info = link->metadata;
        startingStreams[link] = false;
    }
    if (onRemoteStreamStarted)
        onRemoteStreamStarted(connectionId, info);

    std::lock_guard lock(mutex);
    const auto it = startingStreams.find(link);
    // Gone when the room was left meanwhile: leave reports nothing.
    if (it == startingStreams.end())
        return;
    const bool endedMeanwhile = it->second;
    startingStreams.erase(it);
    if (endedMeanwhile && onRemoteStreamEnded)
        onRemoteStreamEnded(connectionId);
}

void RoomHost::onReceiveLinkAudio(const std::string& connectionId, const std::atomic<bool>& live, const float* samples,
                                  int frames)
{
    if (live.load() && onRemoteAudio)
        onRemoteAudio(connectionId, samples, frames);
}

void RoomHost::onReceiveLinkClosed(const std::string& connectionId, ReceiveLink* link)
{
    std::lock_guard lock(mutex);
    const auto it = receiveLinks.find(connectionId);
    if (it == receiveLinks.end() || it->second.get() != link)
        return;
    retiredReceiveLinks.push_back(takeReceiveLink(connectionId));
    reportStreamEnded(connectionId, link);
}

void RoomHost::sendAudio(const std::uint8_t* packet, std::size_t size, std::uint32_t timestamp)
{
    std::vector<std::unique_ptr<ReceiveLink>> receive;
    std::vector<std::unique_ptr<MediaLink>> media;
    std::vector<std::unique_ptr<DataLink>> data;
    Departures gone(*this);
    {
        std::lock_guard lock(mutex);
        if (packet && size > 0)
            for (auto& [id, link] : mediaLinks)
                link->sendFrame(packet, size, timestamp);
        if (!pendingSince.empty())
            dropUnopenedLinks(gone);
        receive.swap(retiredReceiveLinks);
        media.swap(retiredMediaLinks);
        data.swap(retiredDataLinks);
    }
    receive.clear();
    media.clear();
    data.clear();
}

void RoomHost::setListen(bool on)
{
    std::vector<std::unique_ptr<ReceiveLink>> taken;
    std::lock_guard lock(mutex);
    if (on == options.listen)
        return;
    options.listen = on;
    broadcastPeerList();
    if (on)
        return;
    std::vector<std::string> calls;
    for (const auto& [id, link] : receiveLinks)
        calls.push_back(id);
    for (const auto& id : calls)
    {
        auto link = takeReceiveLink(id);
        reportStreamEnded(id, link.get());
        taken.push_back(std::move(link));
    }
}

void RoomHost::send(const nlohmann::json& message)
{
    std::lock_guard lock(mutex);
    for (auto& [id, link] : dataLinks)
        if (link->isOpen())
            link->send(message);
}

void RoomHost::sendBinary(const std::uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mutex);
    for (auto& [id, link] : dataLinks)
        if (link->isOpen() && !peerRejectsBinary(id))
            link->sendBinary(data, size);
}

std::size_t RoomHost::bufferedAmount()
{
    std::lock_guard lock(mutex);
    std::size_t largest = 0;
    for (const auto& [id, link] : dataLinks)
        largest = std::max(largest, link->bufferedAmount());
    return largest;
}

std::vector<PresenceEntry> RoomHost::getPresence()
{
    std::lock_guard lock(mutex);
    std::vector<PresenceEntry> entries;
    entries.push_back({options.nickname, PresenceRole::host, options.listen, true});
    for (const auto& [id, link] : dataLinks)
    {
        const auto name = nicknames.find(id);
        const auto meta = peerMeta.find(id);
        entries.push_back(memberPresence(name == nicknames.end() ? std::string_view() : std::string_view(name->second),
                                         meta == peerMeta.end() ? nullptr : &meta->second));
    }
    return entries;
}

std::string RoomHost::roomCode()
{
    std::lock_guard lock(mutex);
    return currentCode;
}

void RoomHost::reportListenerCount()
{
    listenerCount.store(static_cast<int>(mediaLinks.size()));
    if (onListenerCount)
        onListenerCount(listenerCount.load());
}

void RoomHost::reportPeerCount()
{
    peerCount.store(static_cast<int>(dataLinks.size()));
    if (onPeerCount)
        onPeerCount(peerCount.load());
}

std::string RoomHost::occupancyText() const
{
    if (dataLinks.empty())
        return "Hosting '" + currentCode + "' — waiting for peers";
    return "Hosting '" + currentCode + "' — " + std::to_string(dataLinks.size()) + " in room";
}

void RoomHost::setStatus(Status value, const std::string& text)
{
    setRoomStatus(status, value, logPrefix, text, onStatus);
}

void RoomHost::setStatusFrom(std::initializer_list<Status> from, Status value, const std::string& text)
{
    int current = status.load();
    do
    {
        if (std::find(from.begin(), from.end(), static_cast<Status>(current)) == from.end())
            return;
    } while (!status.compare_exchange_weak(current, static_cast<int>(value)));
    logRoomStatus(logPrefix, static_cast<int>(value), text);
    if (onStatus)
        onStatus(value, text);
}

}  // namespace lumbrane
