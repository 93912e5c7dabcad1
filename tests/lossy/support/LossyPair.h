/*
 * Joins two libdatachannel peer connections inside one process: a description or candidate from
 * either side is handed straight to the other, so no signalling server is involved. The library's
 * callbacks record progress in the flags, state lists and counters from its own threads, guarded
 * by `mutex` except for the atomic audio count, and `changed` wakes whoever waits. A test builds
 * the pair, calls open() and then traffic(), and compares what was sent with what the answerer
 * counted. The callbacks hold a plain `this`, so the object must outlive them, which the
 * destructor sees to.
 */
#pragma once

// Two of our peer connections for runs on a lossy network (tests/lossy and the loss benchmark).

#include <rtc/rtc.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumbrane::test {

// Two of our connections signalled straight to each other, with a data channel (unless told
// not to) and an Opus track from the offerer; what arrives is counted on the answerer.
struct LossyPair
{
    using Clock = std::chrono::steady_clock;
    using State = rtc::PeerConnection::State;

    std::shared_ptr<rtc::PeerConnection> offerer;
    std::shared_ptr<rtc::PeerConnection> answerer;
    std::shared_ptr<rtc::DataChannel> channel;  // the offerer's end
    std::shared_ptr<rtc::Track> track;          // the offerer's sending track
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;

    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<rtc::DataChannel> remoteChannel;
    std::shared_ptr<rtc::Track> remoteTrack;
    bool channelOpen = false, remoteChannelOpen = false, trackOpen = false;
    std::vector<State> offererStates, answererStates;
    // A default time_point means the side has not failed.
    Clock::time_point offererFailedAt{}, answererFailedAt{};
    int messagesReceived = 0;  // in order; the first one out of order is kept in `disorder`
    std::string disorder;
    std::atomic<int> audioReceived{0};

    static rtc::Configuration config()
    {
        rtc::Configuration c;
        c.enableLoopbackOnly = true;
        return c;
    }

    explicit LossyPair(bool withChannel = true)
        : offerer(std::make_shared<rtc::PeerConnection>(config())),
          answerer(std::make_shared<rtc::PeerConnection>(config()))
    {
        // Each connection's callbacks refer to the other one weakly; shared pointers here would
        // form a cycle that keeps both connections alive.
        std::weak_ptr<rtc::PeerConnection> o = offerer, a = answerer;
        offerer->onLocalDescription([a](rtc::Description d) {
            if (auto peer = a.lock())
                peer->setRemoteDescription(d);
        });
        offerer->onLocalCandidate([a](rtc::Candidate c) {
            if (auto peer = a.lock())
                peer->addRemoteCandidate(c);
        });
        answerer->onLocalDescription([o](rtc::Description d) {
            if (auto peer = o.lock())
                peer->setRemoteDescription(d);
        });
        answerer->onLocalCandidate([o](rtc::Candidate c) {
            if (auto peer = o.lock())
                peer->addRemoteCandidate(c);
        });
        offerer->onStateChange([this](State s) { noteState(offererStates, offererFailedAt, s); });
        answerer->onStateChange([this](State s) { noteState(answererStates, answererFailedAt, s); });

        answerer->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
            dc->onOpen([this] { mark(remoteChannelOpen); });
            dc->onMessage(nullptr, [this](std::string text) {
                std::lock_guard lock(mutex);
                // Messages carry their own number, so the count is also the next text expected.
                // With 3 received, "3" makes it 4; a "5" after that sets disorder to "message 5
                // where 4 was due", and from then on the count stands still.
                if (disorder.empty() && text == std::to_string(messagesReceived))
                    ++messagesReceived;
                else if (disorder.empty())
                    disorder = "message " + text + " where " + std::to_string(messagesReceived) + " was due";
                changed.notify_all();
            });
            std::lock_guard lock(mutex);
            remoteChannel = dc;
            // Covers a channel that is already open at this point, without relying on its onOpen
            // callback.
            if (dc->isOpen())
                remoteChannelOpen = true;
            changed.notify_all();
        });
        answerer->onTrack([this](std::shared_ptr<rtc::Track> t) {
            t->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
            // Counted without `mutex` and without a notify, so a waitUntil() on this count is
            // rechecked only when something else signals or the time runs out.
            t->onMessage([this](rtc::binary) { ++audioReceived; }, nullptr);
            std::lock_guard lock(mutex);
            remoteTrack = t;
        });

        rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec(111);
        // The SSRC and payload type 111 announced here have to match those given to the
        // packetizer's config below, or the packets would not belong to the described track.
        audio.addSSRC(0x0badcafe, "lossy", "lossy-audio", "lossy");
        // The track comes before the channel because creating a data channel can start the
        // negotiation at once, and a track added later would miss that first offer.
        track = offerer->addTrack(audio);
        rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(0x0badcafe, "lossy", 111, 48000);
        track->setMediaHandler(std::make_shared<rtc::OpusRtpPacketizer>(rtpConfig));
        track->onOpen([this] { mark(trackOpen); });

        // Without a channel both channel flags start out true, which leaves open() waiting for the
        // track alone.
        if (withChannel)
        {
            channel = offerer->createDataChannel("lossy");
            channel->onOpen([this] { mark(channelOpen); });
        }
        else
            channelOpen = remoteChannelOpen = true;
    }

    // Callbacks are taken off before the connections are closed, so that closing does not report
    // into an object whose members are about to go.
    ~LossyPair()
    {
        if (channel)
            channel->resetCallbacks();
        track->resetCallbacks();
        {
            std::lock_guard lock(mutex);
            if (remoteChannel)
                remoteChannel->resetCallbacks();
            if (remoteTrack)
                remoteTrack->resetCallbacks();
        }
        offerer->resetCallbacks();
        answerer->resetCallbacks();
        offerer->close();
        answerer->close();
    }

    // The flag is one of the members guarded by `mutex`; setting it under the lock means a waiter
    // cannot miss the change between its check and its sleep.
    void mark(bool& flag)
    {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    }

    void noteState(std::vector<State>& states, Clock::time_point& failedAt, State s)
    {
        std::lock_guard lock(mutex);
        states.push_back(s);
        // The time of the first failure is kept; a later one does not overwrite it.
        if (s == State::Failed && failedAt == Clock::time_point{})
            failedAt = Clock::now();
        changed.notify_all();
    }

    // The predicate runs with `mutex` held, so it reads members directly and must not call
    // anyFailed(), which would lock the same mutex again. The result is the predicate's last
    // value.
    template <class Predicate>
    bool waitUntil(std::chrono::milliseconds timeout, Predicate done)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }

    bool anyFailed()
    {
        std::lock_guard lock(mutex);
        return offererFailedAt != Clock::time_point{} || answererFailedAt != Clock::time_point{};
    }

    // Offer to everything open.
    bool open(std::chrono::milliseconds timeout)
    {
        offerer->setLocalDescription();
        // A failure also ends the wait, to save the rest of the timeout; the anyFailed() check
        // afterwards turns that case into false.
        return waitUntil(timeout, [&] {
            return (channelOpen && remoteChannelOpen && trackOpen) || offererFailedAt != Clock::time_point{} ||
                   answererFailedAt != Clock::time_point{};
        }) && !anyFailed();
    }

    // One channel message and one 20 ms Opus frame every 20 ms for `duration`, or until a side
    // fails.
    struct Sent
    {
        int messages = 0, frames = 0;
    };
    // Needs a pair built with a channel. One second gives about 50 messages and 50 frames.
    Sent traffic(std::chrono::milliseconds duration)
    {
        Sent sent;
        const auto start = Clock::now();
        auto next = start;
        while (Clock::now() - start < duration && !anyFailed())
        {
            // False only says the message waits in the buffer; it is still sent.
            channel->send(std::to_string(sent.messages++));
            // 20 ms at 48 kHz is 960 samples, so frame 2 is stamped 1920.
            rtpConfig->timestamp = 960u * static_cast<uint32_t>(sent.frames++);
            // The payload is filler and not decodable Opus; the answerer just counts packets.
            track->send(rtc::binary(120, std::byte{0x55}));
            // Advancing from the start time, not from now, keeps a late round from shifting the
            // ones after it.
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
        return sent;
    }
};

}  // namespace lumbrane::test
