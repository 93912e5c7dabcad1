#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace rtc::impl {
class IceTransport;
}

namespace lumbrane {
class SignalingClient;
}

namespace lumbrane::test {

// A peer that offers a data link and does ICE for real (its checks carry the credentials of the
// host's answer) but never answers DTLS: to the host, a link that is there and never opens.
class IceOnlyPeer
{
public:
    // Sends the OFFER (the SDP of `offerSdp` with this peer's own ICE credentials) through
    // `signaling` at once.
    IceOnlyPeer(SignalingClient& signaling, std::string hostId, const std::string& offerSdp);
    ~IceOnlyPeer();
    IceOnlyPeer(const IceOnlyPeer&) = delete;
    IceOnlyPeer& operator=(const IceOnlyPeer&) = delete;

    const std::string& connectionId() const { return connectionId_; }
    // An ANSWER or CANDIDATE from the host for this connection; anything else is ignored.
    void handle(const nlohmann::json& message);
    bool iceConnected() const { return connected_.load(); }

private:
    SignalingClient& signaling_;
    std::string hostId_;
    std::string connectionId_;
    std::atomic<bool> connected_{false};
    std::unique_ptr<rtc::impl::IceTransport> ice_;
};

}  // namespace lumbrane::test
