#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "room/CallBook.h"
#include "room/LinkDisposer.h"
#include "room/PresenceEntry.h"
#include "room/RoomCallbacks.h"
#include "room/RoomOptions.h"
#include "room/RoomSession.h"
#include "room/RoomStatus.h"

namespace rtc {
struct Configuration;
}

namespace lumbrane {

class DataLink;
class SignalingClient;

// The member side of a room: registers under a random peer id, keeps one data link to the
// host, calls every listener that the host's member lists name and, while listening,
// answers the calls placed to it.
class RoomClient : public RoomCallbacks<RoomClientStatus>
{
public:
    using Status = RoomClientStatus;

    RoomClient();
    ~RoomClient();
    RoomClient(const RoomClient&) = delete;
    RoomClient& operator=(const RoomClient&) = delete;

    // onMemberLeft comes with the host's peer id when the host link closes or is replaced
    // (everything relayed through it ends too), with another member's when a member list no
    // longer names it.

    // How long a client whose signalling socket was lost registers again (keeping its host
    // link and calls) before it reports "Signaling connection lost". Set before join.
    std::chrono::milliseconds signalingRejoinTime = lumbrane::signalingRejoinTime;

    // How long a join waits for its link to the host to open before it gives up and says so:
    // a host whose room is full refuses the offer without a word. Longer than the host lets a
    // link take to open, so that a member on a slow path is never given up first.
    static constexpr std::chrono::seconds hostLinkTimeout{15};
    // Shorter only to keep a test brief. Set before join.
    std::chrono::milliseconds hostLinkTime = hostLinkTimeout;

    // Leaves any current room first; the outcome arrives through onStatus.
    void join(const RoomOptions& options);
    // Reports nothing and ends idle.
    void leave();

    // The engine's sender thread, once per encoded frame: the packet goes to every outgoing
    // call. Never waits for the room's mutex, nor for a link being made or destroyed. A join
    // whose host link is past hostLinkTime gives up from here, as the host drops its links
    // that never open.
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
    template <typename Room>
    friend std::unique_ptr<SignalingClient> makeRoomSignaling(Room& room, RoomSession mine);
    void onSignalingOpen(RoomSession mine);
    void onSignalingMessage(RoomSession mine, const nlohmann::json& message);
    void onSignalingError(RoomSession mine, const std::string& text);
    void onSignalingClosed(RoomSession mine);
    void onSignalingAway(RoomSession mine);
    void onHostLinkOpen(RoomSession mine, DataLink* link);
    void onHostMessage(RoomSession mine, DataLink* link, const nlohmann::json& message);
    void onHostLinkBinary(RoomSession mine, DataLink* link, const nlohmann::json::binary_t& bytes);
    void onHostLinkClosed(RoomSession mine, DataLink* link);

    // Everything below runs with the mutex held.
    // A new host link in place of `previous`, which the caller destroys after the lock.
    void openHostLink(RoomSession mine, std::unique_ptr<DataLink>& previous);
    bool isCurrentHostLink(RoomSession mine, const DataLink* link) const;
    bool hostChannelOpen() const;
    std::string ownPeerId() const;
    void handlePeerList(const nlohmann::json& message, CallBook::Builds& builds);
    // The members the last list named and this one does not (never this client or the host).
    std::vector<std::string> membersMissingFrom(const nlohmann::json& peerList) const;
    void updateListeners(const std::set<std::string>& listeners, CallBook::Builds& builds);
    // The host link has not opened within hostLinkTime: let it go and report why.
    void giveUpOnHostLink();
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
    // When the opening host link is given up, in steady-clock ticks; 0 while there is none to
    // wait for. Written under the mutex, read without it by the sender thread.
    std::atomic<std::chrono::steady_clock::rep> hostLinkDeadline{0};
    nlohmann::json lastPeerList;

    mutable std::mutex mutex;
    // Written under the mutex, read without it by the handlers that must not take it.
    std::atomic<RoomSession> session{0};
    LinkDisposer disposer;
    CallBook calls{mutex, disposer, *this, listenerCount, "room: "};
};

}  // namespace lumbrane
