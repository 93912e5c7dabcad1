#include "room/RoomClient.h"

#include <rtc/configuration.hpp>

#include "net/DataLink.h"
#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/MediaLink.h"
#include "net/RandomId.h"
#include "net/ReceiveLink.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "room/CallConfig.h"
#include "room/RoomProtocol.h"

namespace lumbrane {

// Declared before the lock in a handler, so its links are destroyed after the lock is gone.
struct RoomClient::DroppedLinks
{
    std::vector<std::unique_ptr<MediaLink>> media;
    std::vector<std::unique_ptr<ReceiveLink>> receive;

    template <typename Link>
    static void takeAll(std::vector<std::unique_ptr<Link>>& from, std::vector<std::unique_ptr<Link>>& to)
    {
        for (auto& link : from)
            to.push_back(std::move(link));
        from.clear();
    }
};

namespace {

std::string joined(const std::set<std::string>& ids)
{
    std::string text;
    for (const auto& id : ids)
    {
        if (!text.empty())
            text += ", ";
        text += id;
    }
    return text;
}

}  // namespace

RoomClient::RoomClient() = default;

RoomClient::~RoomClient() { leave(); }

void RoomClient::join(const RoomOptions& next)
{
    leave();
    std::lock_guard lock(mutex);
    const Session mine = ++session;
    options = next;
    hostPeerId = "lumbrane-" + options.roomCode;
    streamId = "as_" + randomId(8);
    setStatus(Status::connecting, "Contacting signaling server");

    signaling = std::make_unique<SignalingClient>();
    signaling->onOpen = [this, mine] { onSignalingOpen(mine); };
    signaling->onMessage = [this, mine](const nlohmann::json& message) { onSignalingMessage(mine, message); };
    signaling->onError = [this, mine](const std::string& text) { onSignalingError(mine, text); };
    signaling->onClosed = [this, mine] { onSignalingClosed(mine); };

    SignalingClient::Options signalingOptions;
    signalingOptions.url = options.serverUrl;
    signalingOptions.key = options.key;
    signalingOptions.id = "lmveltor-" + randomId(12);
    signalingOptions.insecure = options.skipTlsVerify;
    Log::info("room: joining '" + options.roomCode + "' (host peer " + hostPeerId + ", stream '" +
              options.streamName + "')");
    // A refused URL is reported from inside connect; onSignalingError takes no mutex for that.
    signaling->connect(signalingOptions);
}

void RoomClient::leave()
{
    std::map<std::string, std::unique_ptr<MediaLink>> media;
    std::map<std::string, std::unique_ptr<ReceiveLink>> receive;
    std::vector<std::unique_ptr<MediaLink>> retiredMedia;
    std::vector<std::unique_ptr<ReceiveLink>> retiredReceive;
    std::unique_ptr<DataLink> host;
    std::unique_ptr<SignalingClient> oldSignaling;
    {
        std::lock_guard lock(mutex);
        ++session;
        if (hostChannelOpen())
            hostLink->send(streamStopMessage(streamId));
        media.swap(mediaLinks);
        receive.swap(receiveLinks);
        retiredMedia.swap(retiredMediaLinks);
        retiredReceive.swap(retiredReceiveLinks);
        host = std::move(hostLink);
        oldSignaling = std::move(signaling);
        hostLossReported = false;
        startsInFlight.clear();
        endsHeldBack.clear();
        listenerCount = 0;
        status = static_cast<int>(Status::idle);
        lastPeerList = nullptr;
    }
    // Each destruction waits for a handler of that object still running elsewhere.
    media.clear();
    receive.clear();
    host.reset();
    if (oldSignaling)
        oldSignaling->disconnect();
    retiredReceive.clear();
    retiredMedia.clear();
    oldSignaling.reset();
    // A mutex-free handler that passed its session check just before the leave may have
    // stored an error since; nothing of the old room can run any more.
    status = static_cast<int>(Status::idle);
}

void RoomClient::sendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t timestamp)
{
    std::vector<std::unique_ptr<MediaLink>> media;
    std::vector<std::unique_ptr<ReceiveLink>> receive;
    {
        std::lock_guard lock(mutex);
        for (auto& [peerId, link] : mediaLinks)
            link->sendFrame(data, size, timestamp);
        // Swapping hands over the retired links without allocating.
        media.swap(retiredMediaLinks);
        receive.swap(retiredReceiveLinks);
    }
}

void RoomClient::send(const nlohmann::json& message)
{
    std::lock_guard lock(mutex);
    if (hostChannelOpen())
        hostLink->send(message);
}

void RoomClient::sendBinary(const std::uint8_t* data, std::size_t size)
{
    std::lock_guard lock(mutex);
    if (hostChannelOpen())
        hostLink->sendBinary(data, size);
}

std::size_t RoomClient::bufferedAmount()
{
    std::lock_guard lock(mutex);
    return hostLink ? hostLink->bufferedAmount() : 0;
}

void RoomClient::setListen(bool on)
{
    DroppedLinks dropped;
    std::lock_guard lock(mutex);
    if (options.listen == on)
        return;
    options.listen = on;
    sendPeerInfo();
    if (on)
        return;
    for (auto& [connectionId, link] : receiveLinks)
    {
        reportStreamEnded(connectionId);
        dropped.receive.push_back(std::move(link));
    }
    receiveLinks.clear();
}

std::vector<PresenceEntry> RoomClient::getPresence()
{
    std::lock_guard lock(mutex);
    std::vector<PresenceEntry> entries{{options.nickname, PresenceRole::plugin, options.listen, true}};
    for (auto& member : peerListPresence(lastPeerList, ownPeerId()))
        entries.push_back(std::move(member));
    return entries;
}

void RoomClient::onSignalingOpen(Session mine)
{
    std::vector<std::string> gone;
    {
        std::unique_ptr<DataLink> previous;
        std::lock_guard lock(mutex);
        if (session != mine || !signaling)
            return;
        openHostLink(mine, previous);
        if (previous)
            gone.push_back(hostPeerId);
        // `previous` is destroyed after the lock is released (declared before it).
    }
    reportMembersLeft(gone);
}

void RoomClient::openHostLink(Session mine, std::unique_ptr<DataLink>& previous)
{
    setStatus(Status::connecting, "Connecting to room host");

    auto link = std::make_unique<DataLink>();
    DataLink* raw = link.get();
    raw->onOpen = [this, mine, raw] { onHostLinkOpen(mine, raw); };
    raw->onMessage = [this, mine, raw](const nlohmann::json& message) { onHostMessage(mine, raw, message); };
    raw->onBinary = [this, mine, raw](const nlohmann::json::binary_t& bytes) { onHostLinkBinary(mine, raw, bytes); };
    raw->onClosed = [this, mine, raw] { onHostLinkClosed(mine, raw); };
    previous = std::move(hostLink);
    hostLink = std::move(link);
    hostLossReported = false;
    hostLink->open(signaling.get(), {makeRtcConfiguration(), hostPeerId, "binary"});
}

void RoomClient::onSignalingMessage(Session mine, const nlohmann::json& message)
{
    DroppedLinks dropped;
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    if (hostLink && hostLink->matches(message))
    {
        hostLink->handleSignal(message);
        return;
    }
    for (auto& [peerId, link] : mediaLinks)
        if (link->matches(message))
        {
            link->handleSignal(message);
            return;
        }
    for (auto& [connectionId, link] : receiveLinks)
        if (link->matches(message))
        {
            link->handleSignal(message);
            return;
        }

    const std::string type = readStringOr(message, "type", "");
    if (type == "OFFER")
    {
        const auto* payload = readPayload(message);
        if (options.listen && payload && readOfferKind(*payload) == "media")
            acceptMediaOffer(message, dropped);
        return;
    }
    if (type != "LEAVE" && type != "EXPIRE")
        return;
    const std::string src = readSource(message);
    if (src.empty())
        return;
    dropPeer(src, dropped);
    if (type == "EXPIRE" && src == hostPeerId && status == static_cast<int>(Status::connecting) && hostLink)
    {
        // The server could not hand our offer to the host's id: nobody hosts this code.
        setStatus(Status::error, "No room '" + options.roomCode + "' on this server");
    }
}

void RoomClient::onSignalingError(Session mine, const std::string& text)
{
    if (session != mine)
        return;
    setStatus(Status::error, "Signaling error: " + text);
}

void RoomClient::onSignalingClosed(Session mine)
{
    if (session != mine)
        return;
    const int now = status;
    if (now == static_cast<int>(Status::connecting) || now == static_cast<int>(Status::connected))
        setStatus(Status::error, "Signaling connection lost");
}

void RoomClient::onHostLinkOpen(Session mine, DataLink* link)
{
    std::lock_guard lock(mutex);
    if (!isCurrentHostLink(mine, link))
        return;
    setStatus(Status::connected, "Connected to room");
    hostLink->send(nicknameMessage(options.nickname));
    sendPeerInfo();
    sendStreamStart();
}

void RoomClient::onHostMessage(Session mine, DataLink* link, const nlohmann::json& message)
{
    const std::string type = readStringOr(message, "type", "");
    if (type == "file-meta" || type == "file-complete")
    {
        std::string sender;
        {
            std::lock_guard lock(mutex);
            if (!isCurrentHostLink(mine, link))
                return;
            sender = hostPeerId;
        }
        if (onFileMessage)
            onFileMessage(sender, message);
        return;
    }
    if (type != "sync-heartbeat" && type != "peer-list")
        return;

    std::vector<std::string> gone;
    {
        DroppedLinks dropped;
        std::lock_guard lock(mutex);
        if (!isCurrentHostLink(mine, link))
            return;
        if (type == "peer-list")
        {
            gone = membersMissingFrom(message);
            handlePeerList(message, dropped);
        }
        else if (const auto answer = heartbeatAnswer(message))
        {
            hostLink->send(*answer);
        }
    }
    reportMembersLeft(gone);
}

void RoomClient::onHostLinkBinary(Session mine, DataLink* link, const nlohmann::json::binary_t& bytes)
{
    std::string sender;
    {
        std::lock_guard lock(mutex);
        if (!isCurrentHostLink(mine, link))
            return;
        sender = hostPeerId;
    }
    if (onFileChunk)
        onFileChunk(sender, bytes);
}

void RoomClient::onHostLinkClosed(Session mine, DataLink* link)
{
    std::string host;
    {
        std::lock_guard lock(mutex);
        if (!isCurrentHostLink(mine, link) || hostLossReported)
            return;
        hostLossReported = true;
        host = hostPeerId;
    }
    setStatus(Status::error, "Lost connection to room host");
    reportMembersLeft({host});
}

void RoomClient::onMediaLinkClosed(Session mine, const std::string& peerId, MediaLink* link)
{
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    const auto it = mediaLinks.find(peerId);
    // A link already replaced for this peer must not retire its successor.
    if (it == mediaLinks.end() || it->second.get() != link)
        return;
    retiredMediaLinks.push_back(std::move(it->second));
    mediaLinks.erase(it);
    reportListenerCount();
}

void RoomClient::onReceiveLinkOpen(Session mine, const std::string& connectionId)
{
    nlohmann::json info;
    {
        std::lock_guard lock(mutex);
        const auto it = receiveLinks.find(connectionId);
        if (session != mine || it == receiveLinks.end() || startsInFlight.count(connectionId))
            return;
        info = it->second->metadata;
        startsInFlight.insert(connectionId);
    }
    if (onRemoteStreamStarted)
        onRemoteStreamStarted(connectionId, info);
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    startsInFlight.erase(connectionId);
    if (endsHeldBack.erase(connectionId) && onRemoteStreamEnded)
        onRemoteStreamEnded(connectionId);
}

void RoomClient::onReceiveLinkAudio(Session mine, const std::string& connectionId, const float* samples, int frames)
{
    if (session != mine)
        return;
    if (onRemoteAudio)
        onRemoteAudio(connectionId, samples, frames);
}

void RoomClient::onReceiveLinkClosed(Session mine, const std::string& connectionId)
{
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    const auto it = receiveLinks.find(connectionId);
    if (it == receiveLinks.end())
        return;
    retiredReceiveLinks.push_back(std::move(it->second));
    receiveLinks.erase(it);
    reportStreamEnded(connectionId);
}

bool RoomClient::isCurrentHostLink(Session mine, const DataLink* link) const
{
    return session == mine && hostLink && hostLink.get() == link;
}

bool RoomClient::hostChannelOpen() const { return hostLink && hostLink->isOpen(); }

std::string RoomClient::ownPeerId() const { return signaling ? signaling->peerId : std::string(); }

void RoomClient::handlePeerList(const nlohmann::json& message, DroppedLinks& dropped)
{
    // One critical section from reading the list to the calls it asks for, so a leave
    // cannot come in between and find calls placed after it.
    const auto listeners = parsePeerList(message, ownPeerId(), hostPeerId);
    lastPeerList = message;
    Log::info("room: peer-list -> " + std::to_string(listeners.size()) + " listener(s): [" + joined(listeners) +
              "]");
    updateListeners(listeners, dropped);
}

std::vector<std::string> RoomClient::membersMissingFrom(const nlohmann::json& peerList) const
{
    std::vector<std::string> missing;
    const auto* before = readObject(lastPeerList, "peers");
    if (!before)
        return missing;
    const auto* now = readObject(peerList, "peers");
    const std::string self = ownPeerId();
    for (const auto& [id, name] : before->items())
        if (id != self && id != hostPeerId && (!now || !now->contains(id)))
            missing.push_back(id);
    return missing;
}

void RoomClient::reportMembersLeft(const std::vector<std::string>& peerIds) const
{
    for (const auto& id : peerIds)
        if (onMemberLeft)
            onMemberLeft(id);
}

void RoomClient::updateListeners(const std::set<std::string>& listeners, DroppedLinks& dropped)
{
    DroppedLinks::takeAll(retiredMediaLinks, dropped.media);
    DroppedLinks::takeAll(retiredReceiveLinks, dropped.receive);
    for (auto it = mediaLinks.begin(); it != mediaLinks.end();)
    {
        if (listeners.count(it->first))
        {
            ++it;
            continue;
        }
        dropped.media.push_back(std::move(it->second));
        it = mediaLinks.erase(it);
    }

    const Session mine = session;
    for (const auto& peerId : listeners)
    {
        if (mediaLinks.size() >= options.maxListeners)
            break;
        if (mediaLinks.count(peerId))
            continue;
        auto link = std::make_unique<MediaLink>();
        MediaLink* raw = link.get();
        raw->onClosed = [this, mine, peerId, raw] { onMediaLinkClosed(mine, peerId, raw); };
        // Kept whatever the call does: a call that fails ends through onClosed.
        mediaLinks[peerId] = std::move(link);
        raw->call(signaling.get(), outgoingCallConfig(options, streamId, peerId));
    }
    reportListenerCount();
    sendStreamStart();
}

void RoomClient::acceptMediaOffer(const nlohmann::json& message, DroppedLinks& dropped)
{
    const auto config = incomingCallConfig(options, message);
    if (!config)
    {
        Log::warn("room: ignoring a media offer without src, connectionId or sdp");
        return;
    }
    const std::string& connectionId = config->connectionId;
    if (receiveLinks.count(connectionId))
        return;
    if (receiveLinks.size() >= options.maxReceiveStreams)
    {
        Log::info("room: ignoring a call from " + config->peerId + ": " + std::to_string(receiveLinks.size()) +
                  " calls answered already");
        return;
    }

    auto link = std::make_unique<ReceiveLink>();
    const Session mine = session;
    link->onOpen = [this, mine, connectionId] { onReceiveLinkOpen(mine, connectionId); };
    link->onAudio = [this, mine, connectionId](const float* samples, int frames) {
        onReceiveLinkAudio(mine, connectionId, samples, frames);
    };
    link->onClosed = [this, mine, connectionId] { onReceiveLinkClosed(mine, connectionId); };
    if (link->answer(signaling.get(), *config))
        receiveLinks[connectionId] = std::move(link);
    else
        dropped.receive.push_back(std::move(link));
}

void RoomClient::dropPeer(const std::string& peerId, DroppedLinks& dropped)
{
    if (const auto it = mediaLinks.find(peerId); it != mediaLinks.end())
    {
        dropped.media.push_back(std::move(it->second));
        mediaLinks.erase(it);
        reportListenerCount();
    }
    for (auto it = receiveLinks.begin(); it != receiveLinks.end();)
    {
        if (it->second->peerId != peerId)
        {
            ++it;
            continue;
        }
        reportStreamEnded(it->first);
        dropped.receive.push_back(std::move(it->second));
        it = receiveLinks.erase(it);
    }
}

void RoomClient::reportListenerCount()
{
    listenerCount = static_cast<int>(mediaLinks.size());
    if (onListenerCount)
        onListenerCount(listenerCount);
}

void RoomClient::reportStreamEnded(const std::string& connectionId)
{
    if (startsInFlight.count(connectionId))
    {
        endsHeldBack.insert(connectionId);
        return;
    }
    if (onRemoteStreamEnded)
        onRemoteStreamEnded(connectionId);
}

void RoomClient::sendPeerInfo()
{
    if (hostChannelOpen())
        hostLink->send(peerInfoMessage(options));
}

void RoomClient::sendStreamStart()
{
    if (hostChannelOpen())
        hostLink->send(streamStartMessage(options, streamId));
}

void RoomClient::setStatus(Status value, const std::string& text)
{
    setRoomStatus(status, value, "room: ", text, onStatus);
}

rtc::Configuration RoomClient::makeRtcConfiguration() const { return lumbrane::makeRtcConfiguration(options); }

}  // namespace lumbrane
