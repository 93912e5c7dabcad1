#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <rtc/peerconnection.hpp>
#include <rtc/rtcpsrreporter.hpp>
#include <rtc/rtppacketizationconfig.hpp>

namespace lumbrane {

class SignalingClient;

// One outgoing audio call to one listener, placed like a PeerJS media call: a peer connection
// of its own with one send-only Opus track. It never reconnects and never destroys itself;
// trouble is reported through onClosed, possibly twice for one link.
class MediaLink
{
public:
    struct Config
    {
        rtc::Configuration rtcConfig;
        std::string peerId;
        nlohmann::json metadata = nlohmann::json::object();
        std::uint8_t payloadType = 111;
        // 0 draws a random one.
        std::uint32_t ssrc = 0;
        std::string cname = "lumbrane-veltor";
        std::string msid = "lumbrane-audio";
    };

    MediaLink() = default;
    ~MediaLink();
    MediaLink(const MediaLink&) = delete;
    MediaLink& operator=(const MediaLink&) = delete;

    void call(SignalingClient* signalingClient, const Config& config);

    // One Opus packet and its timestamp in 48 kHz samples from the sender's start. Runs on the
    // audio sender thread under the room's mutex: nothing but the track's send allocates, and
    // it takes no lock and logs nothing. Discarded unless the track is open.
    void sendFrame(const std::uint8_t* data, std::size_t size, std::uint32_t timestamp);

    bool matches(const nlohmann::json& message) const;
    void handleSignal(const nlohmann::json& message);
    void close();

    // A packet at `timestamp` brings a sender report when it lies more than one second of the
    // clock after the last reported one (the difference taken modulo 2^32).
    static bool senderReportDue(std::uint32_t timestamp, std::uint32_t lastReported,
                                const rtc::RtpPacketizationConfig& config);

    std::function<void()> onOpen;
    std::function<void()> onClosed;

    SignalingClient* signaling = nullptr;
    std::string peerId;
    std::string connectionId;
    nlohmann::json metadata;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;
    std::shared_ptr<rtc::RtcpSrReporter> srReporter;
    std::uint32_t timestampBase = 0;

private:
    std::string prefix() const { return "media[" + connectionId + "]: "; }
    void onLocalDescription(const rtc::Description& description);
    void onLocalCandidate(const rtc::Candidate& candidate);
    void onStateChange(rtc::PeerConnection::State state);
    void onTrackOpen();
    void onTrackClosed();
};

}  // namespace lumbrane
