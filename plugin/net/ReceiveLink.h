#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rtc/peerconnection.hpp>

#include "net/IncomingAudio.h"

namespace lumbrane {

class SignalingClient;

// Answers one audio call placed to us (a PeerJS media OFFER) and turns its RTP into decoded
// 48 kHz stereo frames through IncomingAudio: sequence order, a frame made up for every lost
// packet, then the decoded one; a timer conceals a frame whose packet is overdue (once the
// receive slot that takes the frames runs short, when that slot names its gauge), so a run of
// losses keeps the stream going. It never destroys itself; trouble is reported through onClosed,
// possibly twice for one link.
class ReceiveLink
{
public:
    struct Config
    {
        rtc::Configuration rtcConfig;
        std::string peerId;
        std::string connectionId;
        std::string sdp;
        nlohmann::json metadata = nlohmann::json::object();
    };

    static constexpr int maxFrameSamples = IncomingAudio::maxFrameSamples;
    static constexpr int channels = IncomingAudio::channels;

    ReceiveLink() = default;
    ~ReceiveLink();
    ReceiveLink(const ReceiveLink&) = delete;
    ReceiveLink& operator=(const ReceiveLink&) = delete;

    // False when the offer was refused; the owner then destroys the link.
    bool answer(SignalingClient* signalingClient, const Config& config);

    bool matches(const nlohmann::json& message) const;
    void handleSignal(const nlohmann::json& message);
    void close();

    // The track's message handler: one received packet in, frames out through onAudio, on
    // the thread that delivers the track's messages. Callable directly to feed packets.
    // close stops the timer before anything else, so no frame follows it (nor a held packet).
    void onRtpPacket(const rtc::binary& packet);

    // The clock, in ms, that a gap's wait is measured on; a steady clock unless a test sets one.
    // Set before packets arrive.
    void setClock(double (*clockMs)()) { clock = clockMs; }

    // For tests of a jittering network: every link then holds each arriving packet back
    // holdMs() (called on the delivering thread) before it takes it in, on its timer.
    // Null ends the holding; links hold at most maxHeldBack packets.
    static void setPacketHoldForTests(double (*holdMs)());
    static constexpr std::size_t maxHeldBack = 256;

    // The audio track taken for this call, once it arrived.
    std::shared_ptr<rtc::Track> heldTrack() const;

    std::function<void()> onOpen;
    // Interleaved stereo samples and the samples per channel; valid only during the call. Called
    // on the thread delivering packets or on the link's timer, never on both at once. Set before
    // answer.
    std::function<void(const float*, int)> onAudio;
    std::function<void()> onClosed;

    SignalingClient* signaling = nullptr;
    std::string peerId;
    std::string connectionId;
    nlohmann::json metadata;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    // Ordering, concealment and decoding: the thread delivering packets and the link's timer
    // share it under audioMutex; read it directly only while neither runs.
    IncomingAudio audio;

private:
    std::string prefix() const { return "recv[" + connectionId + "]: "; }
    void onLocalAnswer(const rtc::Description& description);
    void onLocalCandidate(const rtc::Candidate& candidate);
    void onStateChange(rtc::PeerConnection::State state);
    void onTrack(std::shared_ptr<rtc::Track> incoming);
    void onTrackOpen();
    void onTrackClosed();

    double now() const;
    // A received packet, once any hold is over: ordering, concealment and decoding.
    void takePacket(const rtc::binary& packet);
    // The held-back packets due by now, in due order; under timerMutex.
    std::vector<rtc::binary> takeDueHeldBack();
    void startTimer();
    void stopTimer();
    void runTimer();

    double (*clock)() = nullptr;
    mutable std::mutex trackMutex;
    std::mutex audioMutex;
    std::mutex timerMutex;
    std::condition_variable timerWake;
    bool timerStopping = false;
    std::thread timer;
    // Packets a test hold keeps back, by the link-clock time they are due.
    std::multimap<double, rtc::binary> heldBack;
    // The Opus payload type that our answer kept for the track; -1 until it arrived.
    std::atomic<int> opusPayloadType{-1};
};

}  // namespace lumbrane
