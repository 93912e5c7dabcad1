#include "room/RoomHost.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "net/DataLink.h"
#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/RoomCode.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "room/RoomProtocol.h"
#include "room/RoomSession.h"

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
    const RoomSession mine = ++session;
    options = createOptions;
    currentCode = options.roomCode.empty() ? generateRoomCode() : options.roomCode;
    hostPeerId = "lumbrane-" + currentCode;
    streamId = newStreamId();
    setStatus(Status::connecting, "Contacting signaling server");

    signaling = makeRoomSignaling(*this, mine);
    calls.begin(signaling.get(), options, streamId);
    Log::info(std::string(logPrefix) + "creating room '" + currentCode + "' (peer " + hostPeerId + ", stream '" +
              options.streamName + "')");
    signaling->connect(roomSignalingOptions(options, hostPeerId, signalingRejoinTime));
}

void RoomHost::leave()
{
    std::vector<std::unique_ptr<DataLink>> data;
    std::unique_ptr<SignalingClient> client;
    {
        std::lock_guard lock(mutex);
        ++session;
        const auto stop = streamStopMessage(streamId);
        for (auto& [id, link] : dataLinks)
            if (link->isOpen())
                link->send(stop);

        moveAll(dataLinks, data);
        calls.clear();
        client = std::move(signaling);
        nicknames.clear();
        peerMeta.clear();
        pendingSince.clear();
        droppedSilent.clear();
        linksOpening.store(false);

        listenerCount.store(0);
        peerCount.store(0);
        status.store(static_cast<int>(Status::idle));
    }
    std::vector<const DataLink*> sending;
    for (const auto& link : data)
        sending.push_back(link.get());
    awaitQueuedSends(sending, leaveSendBound);
    data.clear();
    // Links of this room still being made, or waiting in the disposer, use its signalling
    // client: they go first.
    calls.settle();
    if (client)
        client->disconnect();
    client.reset();
}

void RoomHost::onSignalingOpen(RoomSession mine)
{
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    // Also the return after a lost socket: the members are still here.
    setStatus(Status::hosting, occupancyText());
}

void RoomHost::onSignalingAway(RoomSession mine)
{
    std::lock_guard lock(mutex);
    if (session != mine || status.load() != static_cast<int>(Status::hosting))
        return;
    setStatus(Status::hosting, occupancyText());
}

void RoomHost::onSignalingError(RoomSession mine, const std::string& text)
{
    if (session != mine)
        return;
    if (text.find("is taken") != std::string::npos)
        setStatusFrom({Status::connecting, Status::hosting, Status::error}, Status::error,
                      "That code is taken — click Create Room again");
    else
        setStatusFrom({Status::connecting, Status::hosting, Status::error}, Status::error, "Signaling error: " + text);
}

void RoomHost::onSignalingClosed(RoomSession mine)
{
    if (session != mine)
        return;
    setStatusFrom({Status::connecting, Status::hosting}, Status::error, "Signaling connection lost");
}

void RoomHost::onSignalingMessage(RoomSession mine, const nlohmann::json& message)
{
    // Declared before the lock: the calls it asks for are made, and the members gone are
    // reported, once the lock is released.
    Departures gone(*this);
    CallBook::Builds builds;
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    for (auto& [id, link] : dataLinks)
        if (link->matches(message))
            return link->handleSignal(message);
    if (calls.route(message))
        return;

    const std::string type = readStringOr(message, "type", "");
    if (type == "OFFER")
    {
        const auto* payload = readPayload(message);
        if (!payload)
            return;
        const std::string kind = readOfferKind(*payload);
        if (kind == "data")
            acceptDataOffer(mine, message, gone);
        else if (kind == "media" && options.listen)
            acceptMediaOffer(message, builds);
    }
    else if (type == "LEAVE" || type == "EXPIRE")
    {
        const std::string src = readSource(message);
        if (src.empty() || !dataLinks.count(src))
            return;
        // "EXPIRE" only says that the member's signalling was away when we sent it something:
        // a member whose link is open is still here.
        if (type == "EXPIRE" && !pendingSince.count(src))
        {
            Log::info(std::string(logPrefix) + "a signal to " + src + " expired; its link is open, so it stays");
            return;
        }
        peerLeft(src, gone);
    }
}

void RoomHost::acceptDataOffer(RoomSession mine, const nlohmann::json& message, Departures& gone)
{
    const auto& payload = *readPayload(message);
    const auto offer = readOfferParts(message, payload);
    if (!offer)
        return;
    const std::string& src = offer->src;
    dropUnopenedLinks(gone);
    if (!dataLinks.count(src) && dataLinks.size() >= memberLimit)
    {
        Log::warn(std::string(logPrefix) + "room is full (" + std::to_string(memberLimit) +
                  " members): refusing the data offer of peer " + src);
        return;
    }
    if (!dataLinks.count(src) && pendingSince.size() >= maxPendingLinks && !dropOldestSilentLink(gone))
    {
        Log::warn(std::string(logPrefix) + std::to_string(maxPendingLinks) +
                  " links are still opening: refusing the data offer of peer " + src);
        return;
    }

    auto link = std::make_unique<DataLink>();
    DataLink* raw = link.get();
    link->onOpen = [this, mine, src, raw] { onPeerLinkOpen(mine, src, raw); };
    link->onMessage = [this, mine, src](const nlohmann::json& value) { onPeerMessage(mine, src, value); };
    link->onBinary = [this, mine, src](const nlohmann::json::binary_t& bytes) { onPeerBinary(mine, src, bytes); };
    link->onClosed = [this, mine, src, raw] { onPeerLinkClosed(mine, src, raw); };

    DataLink::AcceptConfig config;
    config.rtcConfig = makeRtcConfiguration();
    config.peerId = src;
    config.connectionId = offer->connectionId;
    config.sdp = offer->sdp;
    config.serialization = readSerialization(payload);
    if (!link->accept(signaling.get(), config))
    {
        disposer.dispose(std::move(link));
        return;
    }

    // A member's old link goes only once its replacement was taken: a refused replacement
    // must not cost the member the link it has.
    auto& slot = dataLinks[src];
    if (slot)
    {
        disposer.dispose(std::move(slot));
        // What came over the old link ends with it. A member that comes back under its peer
        // id no longer hears our old call; the new link's open calls it again.
        gone.members.push_back(src);
        calls.hangUp(src);
    }
    slot = std::move(link);
    // Offering again does not buy a peer that never connected more time.
    pendingSince.try_emplace(src, Clock::now());
    linksOpening.store(true);
    reportPeerCount();
}

void RoomHost::dropUnopenedLinks(Departures& gone)
{
    const auto now = Clock::now();
    // Decided once for the whole look: the floods this answers fill every place at once.
    const bool crowded = placesShort();
    std::vector<std::string> late, silent;
    for (const auto& [id, since] : pendingSince)
    {
        if (now - since >= pendingLinkTimeout)
            late.push_back(id);
        else if (crowded && now - since >= silentLinkTimeout && !dataLinks.at(id)->heardFrom())
            silent.push_back(id);
    }
    for (const auto& id : late)
    {
        Log::warn(std::string(logPrefix) + "peer " + id + " did not connect within " +
                  std::to_string(pendingLinkTimeout.count()) + " s; dropped");
        peerLeft(id, gone);
    }
    for (const auto& id : silent)
    {
        Log::warn(std::string(logPrefix) + "peer " + id + " sent no connectivity check within " +
                  std::to_string(silentLinkTimeout.count()) + " s; dropped");
        droppedSilent.add(id);
        peerLeft(id, gone);
    }
}

bool RoomHost::placesShort() const
{
    return pendingSince.size() >= maxPendingLinks || dataLinks.size() >= memberLimit;
}

bool RoomHost::dropOldestSilentLink(Departures& gone)
{
    const std::string* oldest = nullptr;
    Clock::time_point oldestSince{};
    for (const bool onlyDroppedBefore : {true, false})
    {
        for (const auto& [id, since] : pendingSince)
            if (!dataLinks.at(id)->heardFrom() && (!onlyDroppedBefore || droppedSilent.contains(id)) &&
                (!oldest || since < oldestSince))
            {
                oldest = &id;
                oldestSince = since;
            }
        if (oldest)
            break;
    }
    if (!oldest)
        return false;
    const std::string id = *oldest;
    Log::warn(std::string(logPrefix) + "peer " + id + " has sent no connectivity check yet; dropped for a newer offer");
    droppedSilent.add(id);
    peerLeft(id, gone);
    return true;
}

bool RoomHost::isCurrentLink(RoomSession mine, const std::string& peerId, const DataLink* link) const
{
    if (session != mine)
        return false;
    const auto it = dataLinks.find(peerId);
    return it != dataLinks.end() && it->second.get() == link;
}

void RoomHost::onPeerLinkOpen(RoomSession mine, const std::string& peerId, DataLink* link)
{
    CallBook::Builds builds;
    std::lock_guard lock(mutex);
    if (!isCurrentLink(mine, peerId, link))
        return;
    pendingSince.erase(peerId);
    linksOpening.store(!pendingSince.empty());
    Log::info(std::string(logPrefix) + "peer " + peerId + " joined");
    greetPeer(*link);
    broadcastPeerList();
    broadcastStreamStart();
    updateListeners(builds);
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

void RoomHost::onPeerMessage(RoomSession mine, const std::string& peerId, const nlohmann::json& message)
{
    if (!message.is_object())
    {
        Log::warn(std::string(logPrefix) + "peer " + peerId + " sent a message that is not an object; dropped");
        return;
    }
    const std::string type = readStringOr(message, "type", "");

    CallBook::Builds builds;
    std::lock_guard lock(mutex);
    // A link that outlived its member (retired, or left over from leave) speaks for nobody.
    if (session != mine || !dataLinks.count(peerId))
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
        updateListeners(builds);
    }
    else if (type == "file-meta" || type == "file-complete")
    {
        // Stamped like a relayed copy, so a member cannot pass its files off as another's.
        if (onFileMessage)
            onFileMessage(peerId, withSender(message, peerId));
    }
}

bool RoomHost::relayBinary(RoomSession mine, const nlohmann::json::binary_t& bytes, const std::string& senderId)
{
    std::lock_guard lock(mutex);
    if (session != mine || !dataLinks.count(senderId))
    {
        Log::warn(std::string(logPrefix) + "binary value from " + senderId + ", who is not in the room; dropped");
        return false;
    }
    relay(senderId, nlohmann::json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), true);
    return true;
}

void RoomHost::onPeerBinary(RoomSession mine, const std::string& peerId, const nlohmann::json::binary_t& bytes)
{
    if (relayBinary(mine, bytes, peerId) && onFileChunk)
        onFileChunk(peerId, bytes);
}

void RoomHost::onPeerLinkClosed(RoomSession mine, const std::string& peerId, DataLink* link)
{
    Departures gone(*this);
    std::lock_guard lock(mutex);
    if (!isCurrentLink(mine, peerId, link))
        return;
    if (const auto cause = link->failureCause(); !cause.empty())
        Log::info(std::string(logPrefix) + "peer " + peerId +
                  (pendingSince.count(peerId) ? " could not connect: " : " lost its link: ") + cause);
    peerLeft(peerId, gone);
}

void RoomHost::peerLeft(const std::string& peerId, Departures& gone)
{
    // A member whose link never opened was never greeted, listed or counted in the status.
    const bool announced = !pendingSince.count(peerId) || nicknames.count(peerId) || peerMeta.count(peerId);
    if (auto it = dataLinks.find(peerId); it != dataLinks.end())
    {
        disposer.dispose(std::move(it->second));
        dataLinks.erase(it);
    }
    pendingSince.erase(peerId);
    linksOpening.store(!pendingSince.empty());
    nicknames.erase(peerId);
    peerMeta.erase(peerId);
    gone.members.push_back(peerId);
    calls.dropPeer(peerId);

    reportPeerCount();
    Log::info(std::string(logPrefix) + "peer " + peerId + " left (" + std::to_string(dataLinks.size()) + " remain)");
    if (!announced)
        return;
    broadcastPeerList();
    setStatus(Status::hosting, occupancyText());
}

bool RoomHost::isListener(const std::string& peerId) const
{
    // A link still opening may be a fake that would hold one of the calls for nothing.
    if (!dataLinks.count(peerId) || pendingSince.count(peerId))
        return false;
    const auto meta = peerMeta.find(peerId);
    return meta == peerMeta.end() || countsAsListening(meta->second);
}

void RoomHost::updateListeners(CallBook::Builds& builds)
{
    std::set<std::string> listeners;
    for (const auto& [id, link] : dataLinks)
        if (isListener(id))
            listeners.insert(id);
    calls.callListeners(listeners, builds);
}

void RoomHost::acceptMediaOffer(const nlohmann::json& message, CallBook::Builds& builds)
{
    const std::string src = readSource(message);
    // Knowing the room code is not membership: only a member's audio is mixed in, once its
    // data link has opened.
    if (!src.empty() && (!dataLinks.count(src) || pendingSince.count(src)))
    {
        Log::warn(std::string(logPrefix) + "ignoring an audio call from " + src + ", who is not in the room");
        return;
    }
    calls.answer(message, builds);
}

void RoomHost::sendAudio(const std::uint8_t* packet, std::size_t size, std::uint32_t timestamp)
{
    calls.sendAudio(packet, size, timestamp);
    // Links that never open are dropped from here as well, but only when the mutex is free:
    // the sender never waits for it.
    if (!linksOpening.load())
        return;
    Departures gone(*this);
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock())
        dropUnopenedLinks(gone);
}

void RoomHost::setListen(bool on)
{
    std::lock_guard lock(mutex);
    if (on == options.listen)
        return;
    options.listen = on;
    broadcastPeerList();
    if (!on)
        calls.endAnswers();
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

void RoomHost::reportPeerCount()
{
    peerCount.store(static_cast<int>(dataLinks.size()));
    if (onPeerCount)
        onPeerCount(peerCount.load());
}

std::string RoomHost::occupancyText() const
{
    // While the server is away that is the news, whoever comes and goes over their links.
    if (signaling && signaling->isAway())
        return "Hosting '" + currentCode + "' — reconnecting to the signaling server";
    // Links still opening are nobody in the room yet.
    const size_t present = dataLinks.size() - pendingSince.size();
    if (present == 0)
        return "Hosting '" + currentCode + "' — waiting for peers";
    return "Hosting '" + currentCode + "' — " + std::to_string(present) + " in room";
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
