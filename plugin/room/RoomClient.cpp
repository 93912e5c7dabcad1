#include "room/RoomClient.h"

#include <rtc/configuration.hpp>
#include <rtc/peerconnection.hpp>

#include "net/DataLink.h"
#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/RandomId.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "room/RoomHost.h"
#include "room/RoomProtocol.h"
#include "room/RoomSession.h"

namespace lumbrane {

static_assert(RoomClient::hostLinkTimeout > RoomHost::pendingLinkTimeout,
              "a member must not give up on a link that the host still lets open");

namespace {

std::chrono::steady_clock::rep ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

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
    const RoomSession mine = ++session;
    options = next;
    hostPeerId = "lumbrane-" + options.roomCode;
    streamId = newStreamId();
    setStatus(Status::connecting, "Contacting signaling server");

    signaling = makeRoomSignaling(*this, mine);
    calls.begin(signaling.get(), options, streamId);
    Log::info("room: joining '" + options.roomCode + "' (host peer " + hostPeerId + ", stream '" +
              options.streamName + "')");
    // A refused URL is reported from inside connect; onSignalingError takes no mutex for that.
    signaling->connect(roomSignalingOptions(options, "lmveltor-" + randomId(12), signalingRejoinTime));
}

void RoomClient::leave()
{
    std::unique_ptr<DataLink> host;
    std::unique_ptr<SignalingClient> oldSignaling;
    {
        std::lock_guard lock(mutex);
        ++session;
        if (hostChannelOpen())
            hostLink->send(streamStopMessage(streamId));
        calls.clear();
        host = std::move(hostLink);
        oldSignaling = std::move(signaling);
        hostLossReported = false;
        hostLinkDeadline = 0;
        listenerCount = 0;
        status = static_cast<int>(Status::idle);
        lastPeerList = nullptr;
    }
    // Each destruction waits for a handler of that object still running elsewhere. Links of
    // this room still being made, or waiting in the disposer, use its signalling client.
    if (host)
        awaitQueuedSends({host.get()}, leaveSendBound);
    host.reset();
    calls.settle();
    if (oldSignaling)
        oldSignaling->disconnect();
    oldSignaling.reset();
    // A mutex-free handler that passed its session check just before the leave may have
    // stored an error since; nothing of the old room can run any more.
    status = static_cast<int>(Status::idle);
}

void RoomClient::sendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t timestamp)
{
    calls.sendAudio(data, size, timestamp);
    const auto deadline = hostLinkDeadline.load();
    if (deadline == 0 || ticksNow() < deadline)
        return;
    // Only when the mutex is free: the sender never waits for it, and tries again next frame.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock())
        giveUpOnHostLink();
}

void RoomClient::giveUpOnHostLink()
{
    const auto deadline = hostLinkDeadline.load();
    if (deadline == 0 || ticksNow() < deadline)
        return;
    hostLinkDeadline = 0;
    if (!hostLink || hostLink->isOpen() || status != static_cast<int>(Status::connecting))
        return;
    // A host that answered and still did not connect is not a room that is full.
    const bool answered = hostLink->pc && hostLink->pc->remoteDescription().has_value();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(hostLinkTime).count();
    Log::warn("room: the link to " + hostPeerId + " did not open within " + std::to_string(seconds) + " s (" +
              (answered ? "answered" : "no answer") + "); giving up");
    // Let go, so that a late answer cannot open a link the user was told had failed.
    disposer.dispose(std::move(hostLink));
    setStatus(Status::error, answered ? "Could not connect to the host: the connection did not open in time"
                                      : "No answer from the room host — the room may be full");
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
    std::lock_guard lock(mutex);
    if (options.listen == on)
        return;
    options.listen = on;
    sendPeerInfo();
    if (!on)
        calls.endAnswers();
}

std::vector<PresenceEntry> RoomClient::getPresence()
{
    std::lock_guard lock(mutex);
    std::vector<PresenceEntry> entries{{options.nickname, PresenceRole::plugin, options.listen, true}};
    for (auto& member : peerListPresence(lastPeerList, ownPeerId()))
        entries.push_back(std::move(member));
    return entries;
}

void RoomClient::onSignalingOpen(RoomSession mine)
{
    std::vector<std::string> gone;
    {
        std::unique_ptr<DataLink> previous;
        std::lock_guard lock(mutex);
        if (session != mine || !signaling)
            return;
        // Back after a lost socket: an open host link never needed the server.
        if (hostChannelOpen() && !hostLossReported)
        {
            setStatus(Status::connected, "Connected to room");
            return;
        }
        openHostLink(mine, previous);
        if (previous)
            gone.push_back(hostPeerId);
        // `previous` is destroyed after the lock is released (declared before it).
    }
    reportMembersLeft(gone);
}

void RoomClient::openHostLink(RoomSession mine, std::unique_ptr<DataLink>& previous)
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
    hostLinkDeadline = ticksNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(hostLinkTime).count();
    hostLink->open(signaling.get(), {makeRtcConfiguration(), hostPeerId, "binary"});
}

void RoomClient::onSignalingMessage(RoomSession mine, const nlohmann::json& message)
{
    // Declared before the lock: a call it asks for is made once the lock is released.
    CallBook::Builds builds;
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    if (hostLink && hostLink->matches(message))
    {
        hostLink->handleSignal(message);
        return;
    }
    if (calls.route(message))
        return;

    const std::string type = readStringOr(message, "type", "");
    if (type == "OFFER")
    {
        const auto* payload = readPayload(message);
        if (options.listen && payload && readOfferKind(*payload) == "media")
            calls.answer(message, builds);
        return;
    }
    if (type != "LEAVE" && type != "EXPIRE")
        return;
    const std::string src = readSource(message);
    if (src.empty())
        return;
    // "EXPIRE" says only that the peer's signalling was away when we sent it something: its
    // calls that carry audio need no server.
    if (type == "EXPIRE")
        calls.dropUnopened(src);
    else
        calls.dropPeer(src);
    if (type == "EXPIRE" && src == hostPeerId && status == static_cast<int>(Status::connecting) && hostLink)
    {
        // The server could not hand our offer to the host's id: nobody hosts this code.
        hostLinkDeadline = 0;
        setStatus(Status::error, "No room '" + options.roomCode + "' on this server");
    }
}

void RoomClient::onSignalingError(RoomSession mine, const std::string& text)
{
    if (session != mine)
        return;
    setStatus(Status::error, "Signaling error: " + text);
}

void RoomClient::onSignalingClosed(RoomSession mine)
{
    if (session != mine)
        return;
    const int now = status;
    if (now == static_cast<int>(Status::connecting) || now == static_cast<int>(Status::connected))
        setStatus(Status::error, "Signaling connection lost");
}

void RoomClient::onSignalingAway(RoomSession mine)
{
    std::lock_guard lock(mutex);
    if (session != mine)
        return;
    const int now = status;
    if (now == static_cast<int>(Status::connected))
        setStatus(Status::connected, "Connected to room — reconnecting to the signaling server");
    else if (now == static_cast<int>(Status::connecting))
        setStatus(Status::connecting, "Reconnecting to the signaling server");
}

void RoomClient::onHostLinkOpen(RoomSession mine, DataLink* link)
{
    std::lock_guard lock(mutex);
    if (!isCurrentHostLink(mine, link))
        return;
    hostLinkDeadline = 0;
    setStatus(Status::connected, "Connected to room");
    hostLink->send(nicknameMessage(options.nickname));
    sendPeerInfo();
    sendStreamStart();
}

void RoomClient::onHostMessage(RoomSession mine, DataLink* link, const nlohmann::json& message)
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
        // Declared before the lock: the calls it asks for are made once it is released.
        CallBook::Builds builds;
        std::lock_guard lock(mutex);
        if (!isCurrentHostLink(mine, link))
            return;
        if (type == "peer-list")
        {
            gone = membersMissingFrom(message);
            handlePeerList(message, builds);
        }
        else if (const auto answer = heartbeatAnswer(message))
        {
            hostLink->send(*answer);
        }
    }
    reportMembersLeft(gone);
}

void RoomClient::onHostLinkBinary(RoomSession mine, DataLink* link, const nlohmann::json::binary_t& bytes)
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

void RoomClient::onHostLinkClosed(RoomSession mine, DataLink* link)
{
    std::string host;
    std::string text = "Lost connection to room host";
    {
        std::lock_guard lock(mutex);
        if (!isCurrentHostLink(mine, link) || hostLossReported)
            return;
        hostLossReported = true;
        hostLinkDeadline = 0;
        host = hostPeerId;
        // A link that never opened never reached the room: say why it could not.
        if (!link->wasOpened())
        {
            const auto cause = link->failureCause();
            text = "Could not connect to the host: " + (cause.empty() ? "the host closed the connection" : cause);
        }
    }
    setStatus(Status::error, text);
    reportMembersLeft({host});
}

bool RoomClient::isCurrentHostLink(RoomSession mine, const DataLink* link) const
{
    return session == mine && hostLink && hostLink.get() == link;
}

bool RoomClient::hostChannelOpen() const { return hostLink && hostLink->isOpen(); }

std::string RoomClient::ownPeerId() const { return signaling ? signaling->peerId : std::string(); }

void RoomClient::handlePeerList(const nlohmann::json& message, CallBook::Builds& builds)
{
    // One critical section from reading the list to the calls it plans; a leave that comes
    // before they are made waits for them and then drops them.
    const auto listeners = parsePeerList(message, ownPeerId(), hostPeerId);
    lastPeerList = message;
    Log::info("room: peer-list -> " + std::to_string(listeners.size()) + " listener(s): [" + joined(listeners) +
              "]");
    updateListeners(listeners, builds);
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

void RoomClient::updateListeners(const std::set<std::string>& listeners, CallBook::Builds& builds)
{
    calls.callListeners(listeners, builds);
    sendStreamStart();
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
