/*
 * Keeps a room's outgoing calls to listeners and its answered incoming calls, from planning to
 * retirement. Under the room's mutex a place is booked with a live token and its plan is added to
 * a Builds; when that object is destroyed, the links are made without the mutex, then installed
 * under it if their tokens are still raised. Link callbacks carry the same token, so reports from
 * a retired link change nothing. Audio goes through a separate sender list with its own mutex. To
 * shut down, call clear under the room's mutex, then settle without it.
 */
#include "room/CallBook.h"

#include "net/JsonRead.h"
#include "net/Log.h"
#include "room/CallConfig.h"
#include "room/LinkDisposer.h"

namespace lumbrane {

CallBook::Builds::~Builds()
{
    // build locks the room's mutex, so a Builds must be destroyed after its owner has released
    // that mutex. Without any plan, book is null and nothing happens.
    if (book)
        book->build(*this);
}

CallBook::CallBook(std::mutex& roomMutex, LinkDisposer& disposer, const CallReports& reports,
                   std::atomic<int>& listenerCount, std::string logPrefix)
    : roomMutex_(roomMutex),
      disposer_(disposer),
      reports_(reports),
      listenerCount_(listenerCount),
      logPrefix_(std::move(logPrefix))
{
}

void CallBook::begin(SignalingClient* signaling, const RoomOptions& options, const std::string& streamId)
{
    // Kept as a bare pointer and copied into each Builds, so the client must outlive the builds in
    // flight; settle waits for those.
    signaling_ = signaling;
    options_ = options;
    streamId_ = streamId;
}

void CallBook::clear()
{
    std::vector<std::unique_ptr<MediaLink>> gone;
    for (auto& [peerId, entry] : calls_)
    {
        // Entries whose link is still being built have only this token to tell build that their
        // place is gone.
        entry.live->store(false);
        gone.push_back(std::move(entry.link));
    }
    calls_.clear();
    // The sender lets go of the calls before they are handed on.
    publishSenders();
    for (auto& link : gone)
        disposer_.dispose(std::move(link));
    for (auto& [connectionId, entry] : answers_)
    {
        entry.live->store(false);
        disposer_.dispose(std::move(entry.link));
    }
    answers_.clear();
    wanted_.clear();
    heldSignals_.clear();
    // Emptying this set tells an onAnswerOpen that is busy reporting a start to stay silent
    // afterwards. buildsInFlight_ is left alone, since running builds still count themselves down.
    startsInFlight_.clear();
    endsHeldBack_.clear();
    signaling_ = nullptr;
    listenerCount_.store(0);
}

void CallBook::settle()
{
    {
        // The wait comes before the drain because a build that ends late hands its unwanted links
        // to the disposer, and these must be drained too.
        std::unique_lock lock(roomMutex_);
        built_.wait(lock, [this] { return buildsInFlight_ == 0; });
    }
    disposer_.drain();
}

void CallBook::callListeners(const std::set<std::string>& listeners, Builds& builds)
{
    wanted_ = listeners;
    for (auto it = calls_.begin(); it != calls_.end();)
    {
        // Taken before retireCall erases the entry, which would invalidate the iterator.
        const auto next = std::next(it);
        if (!wanted_.count(it->first))
            retireCall(it);
        it = next;
    }
    for (const auto& peerId : wanted_)
    {
        // Places still being built count as well. With maxListeners 2 and a, b and c wanted, a and
        // b are called and c waits for a later update.
        if (calls_.size() >= options_.maxListeners)
            break;
        if (!calls_.count(peerId))
            place(peerId, builds);
    }
    reportListenerCount();
}

void CallBook::hangUp(const std::string& peerId)
{
    // The peer stays in wanted_, so a later callListeners can call it again; dropPeer removes it
    // from there first.
    const auto it = calls_.find(peerId);
    if (it == calls_.end())
        return;
    retireCall(it);
    reportListenerCount();
}

void CallBook::dropPeer(const std::string& peerId)
{
    wanted_.erase(peerId);
    hangUp(peerId);
    for (auto it = answers_.begin(); it != answers_.end();)
    {
        const auto next = std::next(it);
        if (it->second.peerId == peerId)
        {
            // Copied because retireAnswer destroys the map key that the report needs.
            const std::string connectionId = it->first;
            retireAnswer(it);
            reportEnded(connectionId);
        }
        it = next;
    }
}

void CallBook::dropUnopened(const std::string& peerId)
{
    if (const auto it = calls_.find(peerId); it != calls_.end() && !it->second.opened)
        hangUp(peerId);
    for (auto it = answers_.begin(); it != answers_.end();)
    {
        const auto next = std::next(it);
        if (it->second.peerId == peerId && !it->second.started)
        {
            const std::string connectionId = it->first;
            retireAnswer(it);
            reportEnded(connectionId);
        }
        it = next;
    }
}

void CallBook::answer(const nlohmann::json& offer, Builds& builds)
{
    auto config = incomingCallConfig(options_, offer);
    if (!config)
    {
        Log::warn(logPrefix_ + "ignoring a media offer without src, connectionId or sdp");
        return;
    }
    const std::string connectionId = config->connectionId;
    if (answers_.count(connectionId) || !signaling_)
        return;
    if (answers_.size() >= options_.maxReceiveStreams)
    {
        Log::info(logPrefix_ + "ignoring a call from " + config->peerId + ": " + std::to_string(answers_.size()) +
                  " calls answered already");
        return;
    }
    auto live = std::make_shared<std::atomic<bool>>(true);
    // Booked before the link exists, so that a repeated offer is recognised and the place counts
    // towards the limit while the link is built.
    answers_[connectionId] = AnswerEntry{nullptr, live, config->peerId, config->metadata, false};
    enlist(builds);
    builds.answers.push_back({connectionId, std::move(live), std::move(*config)});
}

void CallBook::endAnswers()
{
    while (!answers_.empty())
    {
        const std::string connectionId = answers_.begin()->first;
        retireAnswer(answers_.begin());
        reportEnded(connectionId);
    }
}

bool CallBook::route(const nlohmann::json& message)
{
    // Entries without a link are still being built and cannot match; their signals go to the held
    // list below.
    for (auto& [peerId, entry] : calls_)
        if (entry.link && entry.link->matches(message))
        {
            entry.link->handleSignal(message);
            return true;
        }
    for (auto& [connectionId, entry] : answers_)
        if (entry.link && entry.link->matches(message))
        {
            entry.link->handleSignal(message);
            return true;
        }
    if (buildsInFlight_ == 0)
        return false;
    const std::string type = readStringOr(message, "type", "");
    if (type != "ANSWER" && type != "CANDIDATE")
        return false;
    // The link it is meant for may still be in the making: its offer or answer can go out,
    // and be replied to, before the link is installed.
    if (heldSignals_.size() >= maxHeldSignals)
        heldSignals_.erase(heldSignals_.begin());
    heldSignals_.push_back(message);
    return true;
}

void CallBook::sendAudio(const std::uint8_t* packet, std::size_t size, std::uint32_t timestamp)
{
    // Sender thread: no allocation; the list mutex is held elsewhere only for a swap.
    if (!packet || size == 0)
        return;
    // Held for the whole loop: publishSenders cannot swap the list until the last frame is sent,
    // so no link in it is destroyed during use.
    std::lock_guard lock(sendMutex_);
    for (MediaLink* link : senders_)
        link->sendFrame(packet, size, timestamp);
}

void CallBook::place(const std::string& peerId, Builds& builds)
{
    if (!signaling_)
        return;
    auto live = std::make_shared<std::atomic<bool>>(true);
    // The callers make sure that no entry exists for this peer; assigning over one would drop its
    // link without the sender list or the disposer knowing.
    calls_[peerId] = CallEntry{nullptr, live, false};
    enlist(builds);
    builds.calls.push_back({peerId, std::move(live), outgoingCallConfig(options_, streamId_, peerId)});
}

void CallBook::enlist(Builds& builds)
{
    // Counts a Builds once, however many plans it gets: three listeners placed in one update raise
    // buildsInFlight_ by 1.
    if (builds.book)
        return;
    builds.book = this;
    builds.signaling = signaling_;
    ++buildsInFlight_;
}

void CallBook::build(Builds& builds)
{
    // Without the room's mutex: each peer connection takes milliseconds to make.
    std::vector<std::unique_ptr<MediaLink>> calls;
    for (const auto& planned : builds.calls)
    {
        auto link = std::make_unique<MediaLink>();
        // The callbacks capture copies, because they can run long after the plans are destroyed.
        const std::string peerId = planned.peerId;
        const Token live = planned.live;
        link->onOpen = [this, peerId, live] { onCallOpen(peerId, live); };
        link->onClosed = [this, peerId, live] { onCallClosed(peerId, live); };
        // Kept whatever the call does: a call that fails ends through onClosed.
        link->call(builds.signaling, planned.config);
        calls.push_back(std::move(link));
    }
    std::vector<std::unique_ptr<ReceiveLink>> answers;
    std::vector<bool> answered;
    for (const auto& planned : builds.answers)
    {
        auto link = std::make_unique<ReceiveLink>();
        const std::string connectionId = planned.connectionId;
        const Token live = planned.live;
        link->onOpen = [this, connectionId, live] { onAnswerOpen(connectionId, live); };
        link->onAudio = [this, connectionId, live](const float* samples, int frames) {
            onAnswerAudio(connectionId, live, samples, frames);
        };
        link->onClosed = [this, connectionId, live] { onAnswerClosed(connectionId, live); };
        answered.push_back(link->answer(builds.signaling, planned.config));
        answers.push_back(std::move(link));
    }

    // Installing and counting down share one lock, so settle cannot see zero before the links have
    // found their place or gone to the disposer.
    std::lock_guard lock(roomMutex_);
    install(builds, calls, answers, answered);
    builds.book = nullptr;
    if (--buildsInFlight_ == 0)
    {
        // With no build left, the remaining signals have no link to wait for.
        heldSignals_.clear();
        built_.notify_all();
    }
}

void CallBook::install(Builds& builds, std::vector<std::unique_ptr<MediaLink>>& calls,
                       std::vector<std::unique_ptr<ReceiveLink>>& answers, std::vector<bool>& answered)
{
    // A lowered token means the place was given up meanwhile (the peer went, the room was
    // left); the finished link then goes straight to the disposer.
    bool installedCall = false;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        const auto& planned = builds.calls[i];
        if (!planned.live->load())
        {
            disposer_.dispose(std::move(calls[i]));
            continue;
        }
        // A raised token proves that this is the entry it was booked with. If a peer is hung up
        // and called again during a build, the first token is down and its link is disposed of,
        // while the second link fills the new entry.
        auto& entry = calls_.at(planned.peerId);
        entry.link = std::move(calls[i]);
        replayHeldSignals(*entry.link);
        installedCall = true;
    }
    if (installedCall)
        publishSenders();

    for (size_t i = 0; i < answers.size(); ++i)
    {
        const auto& planned = builds.answers[i];
        if (!planned.live->load())
        {
            disposer_.dispose(std::move(answers[i]));
            continue;
        }
        const auto it = answers_.find(planned.connectionId);
        if (!answered[i])
        {
            // A refused offer leaves nothing behind.
            it->second.live->store(false);
            answers_.erase(it);
            disposer_.dispose(std::move(answers[i]));
            continue;
        }
        it->second.link = std::move(answers[i]);
        replayHeldSignals(*it->second.link);
    }
}

template <typename Link>
void CallBook::replayHeldSignals(Link& link)
{
    // Keeps the order of arrival. From an answer for a, a candidate for b and a candidate for a,
    // link a gets the first and third, and the second stays for b.
    for (auto it = heldSignals_.begin(); it != heldSignals_.end();)
    {
        if (!link.matches(*it))
        {
            ++it;
            continue;
        }
        link.handleSignal(*it);
        it = heldSignals_.erase(it);
    }
}

void CallBook::retireCall(std::map<std::string, CallEntry>::iterator it)
{
    // Lowered first, so the close of this call is not taken by onCallClosed for a lost one and
    // answered with a new call.
    it->second.live->store(false);
    auto link = std::move(it->second.link);
    calls_.erase(it);
    // The sender must be done with the link before the disposer may destroy it.
    if (link)
        publishSenders();
    disposer_.dispose(std::move(link));
}

void CallBook::retireAnswer(std::map<std::string, AnswerEntry>::iterator it)
{
    // No sender list to update here: it holds outgoing calls only.
    it->second.live->store(false);
    disposer_.dispose(std::move(it->second.link));
    answers_.erase(it);
}

void CallBook::publishSenders()
{
    // Filled before sendMutex_ is taken, so the sender thread waits for a swap and not for an
    // allocation.
    std::vector<MediaLink*> next;
    next.reserve(calls_.size());
    for (const auto& [peerId, entry] : calls_)
        if (entry.link)
            next.push_back(entry.link.get());
    {
        std::lock_guard lock(sendMutex_);
        senders_.swap(next);
    }
    // The old list is freed here, after the sender may use the new one.
}

void CallBook::reportListenerCount()
{
    // Counts booked places, including calls not yet built or opened. onCallClosed comes here with
    // the room's mutex held, so the receiver must not lock it.
    listenerCount_.store(static_cast<int>(calls_.size()));
    if (reports_.onListenerCount)
        reports_.onListenerCount(listenerCount_.load());
}

void CallBook::reportEnded(const std::string& connectionId)
{
    // The start is reported without the mutex, so an end can arrive meanwhile. It is kept until
    // onAnswerOpen has finished, so that the end never overtakes the start.
    if (startsInFlight_.count(connectionId))
    {
        endsHeldBack_.insert(connectionId);
        return;
    }
    if (reports_.onRemoteStreamEnded)
        reports_.onRemoteStreamEnded(connectionId);
}

void CallBook::onCallOpen(const std::string& peerId, const Token& live)
{
    std::lock_guard lock(roomMutex_);
    if (live->load())
        calls_.at(peerId).opened = true;
}

void CallBook::onCallClosed(const std::string& peerId, const Token& live)
{
    // Declared before the lock so that it is destroyed after it: the mutex is free when the
    // destructor builds the new call.
    Builds builds;
    std::lock_guard lock(roomMutex_);
    if (!live->load())
        return;
    const auto it = calls_.find(peerId);
    // Read now, since retireCall erases the entry.
    const bool carriedAudio = it->second.opened;
    retireCall(it);
    // A listener that comes back under its peer id ends our old call only once it is gone;
    // it still listens, so it is called again. A call that never opened waits for the next
    // update instead, so an unreachable peer is not called over and over.
    if (carriedAudio && wanted_.count(peerId) && calls_.size() < options_.maxListeners)
    {
        Log::info(logPrefix_ + "calling " + peerId + " again: its call ended while it listens");
        place(peerId, builds);
    }
    reportListenerCount();
}

void CallBook::onAnswerOpen(const std::string& connectionId, const Token& live)
{
    nlohmann::json info;
    {
        std::lock_guard lock(roomMutex_);
        if (!live->load())
            return;
        auto& entry = answers_.at(connectionId);
        if (entry.started)
            return;
        entry.started = true;
        info = entry.metadata;
        // If the call closes during the report below, reportEnded finds this id and puts it into
        // endsHeldBack_; the code after the report then sends the end.
        startsInFlight_.insert(connectionId);
    }
    if (reports_.onRemoteStreamStarted)
        reports_.onRemoteStreamStarted(connectionId, info);

    std::lock_guard lock(roomMutex_);
    // Gone when the room was left meanwhile: leave reports nothing.
    if (!startsInFlight_.erase(connectionId))
        return;
    if (endsHeldBack_.erase(connectionId) && reports_.onRemoteStreamEnded)
        reports_.onRemoteStreamEnded(connectionId);
}

void CallBook::onAnswerAudio(const std::string& connectionId, const Token& live, const float* samples, int frames)
{
    // The token alone decides, so audio does not wait for the room's mutex.
    if (live->load() && reports_.onRemoteAudio)
        reports_.onRemoteAudio(connectionId, samples, frames);
}

void CallBook::onAnswerClosed(const std::string& connectionId, const Token& live)
{
    std::lock_guard lock(roomMutex_);
    if (!live->load())
        return;
    // The raised token guarantees that the entry exists, so find cannot miss.
    retireAnswer(answers_.find(connectionId));
    reportEnded(connectionId);
}

}  // namespace lumbrane
