#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <rtc/configuration.hpp>
#include <string>
#include <vector>

#include "room/CallBook.h"
#include "room/LinkDisposer.h"
#include "room/PresenceEntry.h"
#include "room/RecentIds.h"
#include "room/RoomCallbacks.h"
#include "room/RoomOptions.h"
#include "room/RoomSession.h"
#include "room/RoomStatus.h"

namespace lumbrane {

class DataLink;
class SignalingClient;

// Hosts one room: registers under "lumbrane-" + code, accepts one data link per member,
// relays the members' messages, broadcasts the member list, calls every listening member
// and answers their calls while it listens.
//
// One mutex guards everything but the callbacks and the three atomics. The audio calls are
// kept in a call book; no link is destroyed while the mutex is held, nor inside the link's
// own callback: links that leave go to the disposer.
class RoomHost : public RoomCallbacks<RoomHostStatus>
{
public:
    using Status = RoomHostStatus;

    // Most members with a data link at a time; further offers are refused.
    static constexpr size_t maxMembers = 64;
    // Of those, most whose link has not opened yet, and how long one may take to open: offers
    // that never connect must not keep real members out until ICE gives up. While places
    // run short, a link whose peer sent no connectivity check soon after our answer is likely
    // nobody who will connect (a candidate through the server proves nothing): it goes
    // sooner, and gives its place to a newer offer when all places are taken. With places
    // to spare it keeps the whole time, for a member on a slow path.
    static constexpr size_t maxPendingLinks = 8;
    static constexpr std::chrono::seconds pendingLinkTimeout{10};
    static constexpr std::chrono::seconds silentLinkTimeout{3};

    RoomHost();
    ~RoomHost();
    RoomHost(const RoomHost&) = delete;
    RoomHost& operator=(const RoomHost&) = delete;

    // Besides the callbacks both rooms share: the number of members with a data link, after
    // every change, under the mutex. onMemberLeft comes when a member's data link closed or
    // was replaced, the server said LEAVE or EXPIRE, or its link did not open in time.
    std::function<void(int)> onPeerCount;

    // How long a room whose signalling socket was lost registers again (keeping its members,
    // links and calls) before it reports "Signaling connection lost". Set before create.
    std::chrono::milliseconds signalingRejoinTime = lumbrane::signalingRejoinTime;
    // Most members at a time (maxMembers; lower only to fill a room in a test). Set before
    // create.
    size_t memberLimit = maxMembers;

    // Message thread. Leaves any current room first; results arrive through the callbacks.
    void create(const RoomOptions& options);
    // Message thread. Sends "audio-stream-stop" over every open channel and tears everything
    // down, reporting nothing. Safe on an idle host.
    void leave();

    // The sender thread: one Opus packet to every outgoing audio link. Never waits for the
    // room's mutex, nor for a link being made or destroyed.
    void sendAudio(const std::uint8_t* packet, std::size_t size, std::uint32_t timestamp);

    // The file transfer's thread.
    void send(const nlohmann::json& message);
    void sendBinary(const std::uint8_t* data, std::size_t size);
    std::size_t bufferedAmount();

    // Message thread.
    void setListen(bool on);
    std::vector<PresenceEntry> getPresence();
    std::string roomCode();

    // Read by the engine without a lock.
    std::atomic<int> status{0};
    std::atomic<int> listenerCount{0};
    std::atomic<int> peerCount{0};

private:
    using Clock = std::chrono::steady_clock;
    // Filled under the mutex by a handler; declared before its lock, so that when it goes
    // the mutex is already released: it reports the members gone.
    struct Departures
    {
        explicit Departures(RoomHost& host);
        ~Departures();
        Departures(const Departures&) = delete;
        Departures& operator=(const Departures&) = delete;

        RoomHost& host;
        std::vector<std::string> members;
    };

    template <typename Room>
    friend std::unique_ptr<SignalingClient> makeRoomSignaling(Room& room, RoomSession mine);
    void onSignalingOpen(RoomSession mine);
    void onSignalingMessage(RoomSession mine, const nlohmann::json& message);
    void onSignalingError(RoomSession mine, const std::string& text);
    void onSignalingClosed(RoomSession mine);
    void onSignalingAway(RoomSession mine);

    void onPeerLinkOpen(RoomSession mine, const std::string& peerId, DataLink* link);
    void onPeerMessage(RoomSession mine, const std::string& peerId, const nlohmann::json& message);
    void onPeerBinary(RoomSession mine, const std::string& peerId, const nlohmann::json::binary_t& bytes);
    void onPeerLinkClosed(RoomSession mine, const std::string& peerId, DataLink* link);

    // Mutex held for all below.
    void acceptDataOffer(RoomSession mine, const nlohmann::json& message, Departures& gone);
    void acceptMediaOffer(const nlohmann::json& message, CallBook::Builds& builds);
    void peerLeft(const std::string& peerId, Departures& gone);
    // Members whose link did not open within pendingLinkTimeout leave; so do those that
    // stayed silent for silentLinkTimeout while places run short.
    void dropUnopenedLinks(Departures& gone);
    // Every place for an opening link, or every member's place, is taken: a further offer
    // would be refused.
    bool placesShort() const;
    // With every place for an opening link taken: the one longest silent leaves, if any; one
    // of a peer that was dropped as silent before goes first.
    bool dropOldestSilentLink(Departures& gone);
    void greetPeer(DataLink& link);
    void broadcastPeerList();
    void broadcastStreamStart();
    void updateListeners(CallBook::Builds& builds);
    // A member whose data link opened that is not a plug-in saying it does not listen.
    bool isListener(const std::string& peerId) const;
    nlohmann::json selfPeerMeta() const;
    bool peerRejectsBinary(const std::string& peerId) const;
    rtc::Configuration makeRtcConfiguration() const;
    bool isCurrentLink(RoomSession mine, const std::string& peerId, const DataLink* link) const;
    // Relays to every member other than the sender that has an open channel (and, for binary
    // values, takes them); a member's channel that refuses the value is named in a warning.
    void relay(const std::string& senderId, const nlohmann::json& value, bool binary);
    // Without the mutex: the sender's bytes to the other members. False when the sender holds
    // no data link, so its bytes must go no further.
    bool relayBinary(RoomSession mine, const nlohmann::json::binary_t& bytes, const std::string& senderId);
    void reportPeerCount();
    void setStatus(Status value, const std::string& text);
    std::string occupancyText() const;

    // Without the mutex (the signalling error handlers): changes the status only while it is
    // one of `from`, so a report racing leave cannot undo its return to idle.
    void setStatusFrom(std::initializer_list<Status> from, Status value, const std::string& text);

    RoomOptions options;
    std::string currentCode;
    std::string hostPeerId;
    std::string streamId;
    std::unique_ptr<SignalingClient> signaling;
    std::map<std::string, std::unique_ptr<DataLink>> dataLinks;
    // Members whose data link has not opened yet, with when the first of their offers since
    // they were last in the room was taken.
    std::map<std::string, Clock::time_point> pendingSince;
    // Peers lately dropped for sending no check. A flood of offers from the same few ids then
    // takes its own places and not those of members offering for the first time, who keep
    // theirs until their checks come, however slow their path.
    RecentIds droppedSilent{256};
    // Whether pendingSince holds anyone: only then does the sender thread look for links past
    // their time, and only when it can take the mutex without waiting.
    std::atomic<bool> linksOpening{false};
    std::map<std::string, std::string> nicknames;
    std::map<std::string, nlohmann::json> peerMeta;
    std::mutex mutex;
    // Written under the mutex, read without it by the handlers that must not take it.
    std::atomic<RoomSession> session{0};
    LinkDisposer disposer;
    CallBook calls{mutex, disposer, *this, listenerCount, "host: "};
};

}  // namespace lumbrane
