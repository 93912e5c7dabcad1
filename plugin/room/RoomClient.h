#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "room/PresenceEntry.h"
#include "room/RoomOptions.h"
#include "room/RoomStatus.h"

namespace rtc {
struct Configuration;
}

namespace lumbrane {

class DataLink;
class MediaLink;
class ReceiveLink;
class SignalingClient;

// The member side of a room: registers under a random peer id, keeps one data link to the
// host, calls every listener that the host's member lists name and, while listening,
// answers the calls placed to it.
class RoomClient
{
public:
    using Status = RoomClientStatus;

    RoomClient();
    ~RoomClient();
    RoomClient(const RoomClient&) = delete;
    RoomClient& operator=(const RoomClient&) = delete;

    // Set by the owner before the first join; an empty one is skipped. None may call back
    // into the client.
    std::function<void(Status, const std::string&)> onStatus;
    std::function<void(int)> onListenerCount;
    std::function<void(const std::string&, const nlohmann::json&)> onRemoteStreamStarted;
    std::function<void(const std::string&, const float*, int)> onRemoteAudio;
    std::function<void(const std::string&)> onRemoteStreamEnded;
    // Everything arrives over the host link, so file messages and chunks come with the
    // host's peer id as their sender.
    std::function<void(const std::string&, const nlohmann::json&)> onFileMessage;
    std::function<void(const std::string&, const nlohmann::json::binary_t&)> onFileChunk;
    // The peer id of a member that went: the host's when the host link closes or is
    // replaced (everything relayed through it ends too), another member's when a member list
    // no longer names it. Called without the mutex, on the networking library's threads;
    // never from leave.
    std::function<void(const std::string&)> onMemberLeft;

    // Leaves any current room first; the outcome arrives through onStatus.
    void join(const RoomOptions& options);
    // Reports nothing and ends idle.
    void leave();

    // The engine's sender thread, once per encoded frame: the packet goes to every outgoing
    // call. Links retired by their own handlers are destroyed here too.
    void sendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t timestamp);

    void send(const nlohmann::json& message);
    void sendBinary(const std::uint8_t* data, std::size_t size);
    std::size_t bufferedAmount();

    void setListen(bool on);
    std::vector<PresenceEntry> getPresence();

    std::atomic<int> status{0};
    std::atomic<int> listenerCount{0};

private:
    void reportMembersLeft(const std::vector<std::string>& peerIds) const;

    // Handlers carry the session they were installed in; one from an earlier session (a
    // late run racing leave) finds a newer number and does nothing.
    using Session = std::uint64_t;
    // Links taken out under the mutex, destroyed once it is released.
    struct DroppedLinks;

    void onSignalingOpen(Session mine);
    void onSignalingMessage(Session mine, const nlohmann::json& message);
    void onSignalingError(Session mine, const std::string& text);
    void onSignalingClosed(Session mine);
    void onHostLinkOpen(Session mine, DataLink* link);
    void onHostMessage(Session mine, DataLink* link, const nlohmann::json& message);
    void onHostLinkBinary(Session mine, DataLink* link, const nlohmann::json::binary_t& bytes);
    void onHostLinkClosed(Session mine, DataLink* link);
    void onMediaLinkClosed(Session mine, const std::string& peerId, MediaLink* link);
    void onReceiveLinkOpen(Session mine, const std::string& connectionId);
    void onReceiveLinkAudio(Session mine, const std::string& connectionId, const float* samples, int frames);
    void onReceiveLinkClosed(Session mine, const std::string& connectionId);

    // Everything below runs with the mutex held.
    // A new host link in place of `previous`, which the caller destroys after the lock.
    void openHostLink(Session mine, std::unique_ptr<DataLink>& previous);
    bool isCurrentHostLink(Session mine, const DataLink* link) const;
    bool hostChannelOpen() const;
    std::string ownPeerId() const;
    void handlePeerList(const nlohmann::json& message, DroppedLinks& dropped);
    // The members the last list named and this one does not (never this client or the host).
    std::vector<std::string> membersMissingFrom(const nlohmann::json& peerList) const;
    void updateListeners(const std::set<std::string>& listeners, DroppedLinks& dropped);
    void acceptMediaOffer(const nlohmann::json& message, DroppedLinks& dropped);
    void dropPeer(const std::string& peerId, DroppedLinks& dropped);
    void reportListenerCount();
    void reportStreamEnded(const std::string& connectionId);
    void sendPeerInfo();
    void sendStreamStart();
    void setStatus(Status value, const std::string& text);
    rtc::Configuration makeRtcConfiguration() const;

    RoomOptions options;
    std::string streamId;
    std::string hostPeerId;
    std::unique_ptr<SignalingClient> signaling;
    std::unique_ptr<DataLink> hostLink;
    // One loss report per host link, though a link may report its end twice.
    bool hostLossReported = false;
    std::map<std::string, std::unique_ptr<MediaLink>> mediaLinks;
    std::map<std::string, std::unique_ptr<ReceiveLink>> receiveLinks;
    std::vector<std::unique_ptr<MediaLink>> retiredMediaLinks;
    std::vector<std::unique_ptr<ReceiveLink>> retiredReceiveLinks;
    // Streams whose start is being reported without the mutex; an end meanwhile waits for it,
    // so the engine never hears of a start after the end.
    std::set<std::string> startsInFlight;
    std::set<std::string> endsHeldBack;
    nlohmann::json lastPeerList;

    mutable std::mutex mutex;
    // Written under the mutex, read without it by the handlers that must not take it.
    std::atomic<Session> session{0};
};

}  // namespace lumbrane
