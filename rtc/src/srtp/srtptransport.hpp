#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/transport.hpp"
#include "dtls/dtlstransport.hpp"
#include "srtp/srtpsession.hpp"

namespace rtc::impl {

// Media over a connected DTLS transport: plain RTP/RTCP down through send(), protected with
// the keys of that handshake; what the peer sends comes up unprotected. Failed or tampered
// packets are dropped. While nothing else goes out, an empty receiver report goes about once
// a second, so that the peer hears us on a call with no media flowing (ICE takes a peer silent
// for long as gone).
class SrtpTransport final : public Transport, public std::enable_shared_from_this<SrtpTransport>
{
public:
    explicit SrtpTransport(std::shared_ptr<DtlsTransport> dtls);
    ~SrtpTransport() override;
    SrtpTransport(const SrtpTransport&) = delete;
    SrtpTransport& operator=(const SrtpTransport&) = delete;

    // Call once the DTLS transport is Connected: keys the session and takes its media packets.
    // Ends Failed when the handshake negotiated no SRTP profile.
    void start() override;
    void stop() override;
    bool send(const byte* data, size_t size) override;

    std::optional<SrtpProfile> profile() const { return profile_; }

private:
    void handlePacket(const byte* data, size_t size);
    void armKeepalive();
    void keepalive();

    std::shared_ptr<DtlsTransport> dtls_;
    std::unique_ptr<SrtpSession> session_;
    std::optional<SrtpProfile> profile_;
    binary outgoing_;
    binary incoming_;
    EventLoop::TimerId keepaliveTimer_ = 0;
    std::chrono::steady_clock::time_point lastSent_{};
    std::uint32_t keepaliveSsrc_ = 0;
};

}  // namespace rtc::impl
