#pragma once

#include <memory>

#include "common/transport.hpp"
#include "dtls/dtlstransport.hpp"
#include "srtp/srtpsession.hpp"

namespace rtc::impl {

// Media over a connected DTLS transport: plain RTP/RTCP down through send(), protected with
// the keys of that handshake; what the peer sends comes up unprotected. Failed or tampered
// packets are dropped.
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

    std::shared_ptr<DtlsTransport> dtls_;
    std::unique_ptr<SrtpSession> session_;
    std::optional<SrtpProfile> profile_;
    binary outgoing_;
    binary incoming_;
};

}  // namespace rtc::impl
