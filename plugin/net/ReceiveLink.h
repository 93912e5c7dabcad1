#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rtc/peerconnection.hpp>

#include "net/JitterBuffer.h"
#include "net/OpusDecoderHandle.h"

namespace lumbrane {

class SignalingClient;

// Answers one audio call placed to us (a PeerJS media OFFER) and turns its RTP into decoded
// 48 kHz stereo frames: sequence order through a jitter buffer, up to two concealed frames
// per gap, then the decoded one. It never destroys itself; trouble is reported through
// onClosed, possibly twice for one link.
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

    // The largest Opus frame, 120 ms: what the decoding buffer holds per channel.
    static constexpr int maxFrameSamples = 5760;
    static constexpr int channels = 2;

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
    void onRtpPacket(const rtc::binary& packet);

    // The audio track taken for this call, once it arrived.
    std::shared_ptr<rtc::Track> heldTrack() const;

    std::function<void()> onOpen;
    // Interleaved stereo samples and the samples per channel; valid only during the call.
    std::function<void(const float*, int)> onAudio;
    std::function<void()> onClosed;

    SignalingClient* signaling = nullptr;
    std::string peerId;
    std::string connectionId;
    nlohmann::json metadata;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    JitterBuffer jitter;
    OpusDecoderHandle decoder;
    std::vector<float> pcm;
    int frameSamples = 960;
    bool decoderReady = false;

private:
    std::string prefix() const { return "recv[" + connectionId + "]: "; }
    void onLocalAnswer(const rtc::Description& description);
    void onLocalCandidate(const rtc::Candidate& candidate);
    void onStateChange(rtc::PeerConnection::State state);
    void onTrack(std::shared_ptr<rtc::Track> incoming);
    void onTrackOpen();
    void onTrackClosed();
    void play(const JitterBuffer::Packet& packet);
    void restartStream();

    mutable std::mutex trackMutex;
    // The Opus payload type that our answer kept for the track; -1 until it arrived.
    std::atomic<int> opusPayloadType{-1};
    // The frame size the caller announced, for concealment until a frame was decoded.
    int announcedFrameSamples = 960;
};

}  // namespace lumbrane
