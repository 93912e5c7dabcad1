#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/MediaLink.h"
#include "net/ReceiveLink.h"
#include "room/RoomCallbacks.h"
#include "room/RoomOptions.h"

namespace lumbrane {

class LinkDisposer;
class SignalingClient;

// A room's audio calls: one outgoing call per listener (by peer id) and the calls it
// answered (by connection id). Shared by the host and the client.
//
// The book lives under its room's mutex: every operation below but `sendAudio`, `settle`
// and the building of a `Builds` expects that mutex held. Links are built without it (a
// peer connection takes milliseconds) and installed under it; until then their entry holds
// the place, counts towards the limits and keeps signals that arrive for it. The sender
// thread reaches only installed calls, through a list of its own guarded by a mutex that
// everyone else holds just to swap that list. Links that leave the book go to the room's
// disposer, never destroyed here.
//
// Each link's handlers carry its token, lowered (under the mutex) the moment the link leaves
// the book: a handler of a link that is gone, or of an earlier room, finds it lowered and
// does nothing. Decoded audio checks it without the mutex.
class CallBook
{
public:
    using Token = std::shared_ptr<std::atomic<bool>>;

    // Links that an operation asked for. Declared before the room's lock: when it goes out of
    // scope, after the lock is released, it builds them and installs them under the lock.
    class Builds
    {
    public:
        Builds() = default;
        ~Builds();
        Builds(const Builds&) = delete;
        Builds& operator=(const Builds&) = delete;

    private:
        friend class CallBook;
        struct Call
        {
            std::string peerId;
            Token live;
            MediaLink::Config config;
        };
        struct Answer
        {
            std::string connectionId;
            Token live;
            ReceiveLink::Config config;
        };
        CallBook* book = nullptr;
        SignalingClient* signaling = nullptr;
        std::vector<Call> calls;
        std::vector<Answer> answers;
    };

    // Most signals kept for links still being built; older ones are dropped beyond it.
    static constexpr size_t maxHeldSignals = 256;

    CallBook(std::mutex& roomMutex, LinkDisposer& disposer, const CallReports& reports,
             std::atomic<int>& listenerCount, std::string logPrefix);
    CallBook(const CallBook&) = delete;
    CallBook& operator=(const CallBook&) = delete;

    // A new room: the signalling client every link uses, the options and the stream id of
    // the outgoing calls.
    void begin(SignalingClient* signaling, const RoomOptions& options, const std::string& streamId);
    // Everything leaves the book, reporting nothing; the links go to the disposer.
    void clear();

    // Calls exactly these peers: calls to others go, the missing ones are placed in
    // ascending id while fewer than the limit exist. Reports the count.
    void callListeners(const std::set<std::string>& listeners, Builds& builds);
    // Ends the peer's call, if any; it is placed again at the next update.
    void hangUp(const std::string& peerId);
    // The peer is gone: its call ends (the count is reported when it had one), then each of
    // its answered calls, in connection-id order, reported ended.
    void dropPeer(const std::string& peerId);
    // The peer's signalling was away when a signal reached for it: what it had not yet
    // connected cannot now, what carries audio goes on.
    void dropUnopened(const std::string& peerId);

    // Answers a media "OFFER" within the limit; one repeating a known connection id, or
    // without a sender, connection id or SDP text, is ignored.
    void answer(const nlohmann::json& offer, Builds& builds);
    // Every answered call ends, reported in connection-id order.
    void endAnswers();

    // An "ANSWER" or "CANDIDATE" goes to the call it names; true when the book took it.
    bool route(const nlohmann::json& message);

    size_t callCount() const { return calls_.size(); }
    size_t answerCount() const { return answers_.size(); }

    // Without the room's mutex. After clear: returns once no link of the old room is being
    // built and the disposer has destroyed every link handed to it.
    void settle();

    // The sender thread: one packet to every installed call, in ascending peer id. Takes
    // only the sender's list mutex and allocates nothing.
    void sendAudio(const std::uint8_t* packet, std::size_t size, std::uint32_t timestamp);

private:
    struct CallEntry
    {
        std::unique_ptr<MediaLink> link;  // null while it is being built
        Token live;
        bool opened = false;
    };
    struct AnswerEntry
    {
        std::unique_ptr<ReceiveLink> link;  // null while it is being built
        Token live;
        std::string peerId;
        nlohmann::json metadata;
        bool started = false;
    };

    void place(const std::string& peerId, Builds& builds);
    void enlist(Builds& builds);
    void build(Builds& builds);
    void install(Builds& builds, std::vector<std::unique_ptr<MediaLink>>& calls,
                 std::vector<std::unique_ptr<ReceiveLink>>& answers, std::vector<bool>& answered);
    template <typename Link>
    void replayHeldSignals(Link& link);
    void retireCall(std::map<std::string, CallEntry>::iterator it);
    void retireAnswer(std::map<std::string, AnswerEntry>::iterator it);
    void publishSenders();
    void reportListenerCount();
    void reportEnded(const std::string& connectionId);

    void onCallOpen(const std::string& peerId, const Token& live);
    void onCallClosed(const std::string& peerId, const Token& live);
    void onAnswerOpen(const std::string& connectionId, const Token& live);
    void onAnswerAudio(const std::string& connectionId, const Token& live, const float* samples, int frames);
    void onAnswerClosed(const std::string& connectionId, const Token& live);

    std::mutex& roomMutex_;
    LinkDisposer& disposer_;
    const CallReports& reports_;
    std::atomic<int>& listenerCount_;
    const std::string logPrefix_;

    SignalingClient* signaling_ = nullptr;
    RoomOptions options_;
    std::string streamId_;
    // The peers the room wants called; a call that carried audio and ends while its peer is
    // still here is placed again at once.
    std::set<std::string> wanted_;
    std::map<std::string, CallEntry> calls_;
    std::map<std::string, AnswerEntry> answers_;
    std::vector<nlohmann::json> heldSignals_;
    // Builds between their planning and their install; leave waits for none to remain.
    int buildsInFlight_ = 0;
    std::condition_variable built_;
    // Streams whose start is being reported without the mutex, and those whose end came
    // meanwhile: that end is reported after the start, by the same thread.
    std::set<std::string> startsInFlight_;
    std::set<std::string> endsHeldBack_;

    std::mutex sendMutex_;
    std::vector<MediaLink*> senders_;
};

}  // namespace lumbrane
