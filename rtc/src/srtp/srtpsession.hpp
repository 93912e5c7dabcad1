#pragma once

#include <memory>

#include "dtls/dtlstransport.hpp"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rtc::impl {

// SRTP and SRTCP for one bundled, rtcp-muxed connection, keyed from DTLS-SRTP. Outbound uses
// our half of the keying material and inbound the peer's, each in its own libsrtp session.
class SrtpSession
{
public:
    // Room protect() may need past the end of a packet.
    static constexpr size_t kMaxOverhead = 16 + 128 + 4;
    // Reordering tolerated on receipt, in packets: seconds of audio even at 5 ms frames.
    static constexpr unsigned long kReplayWindow = 1024;

    // Throws std::runtime_error when libsrtp refuses the keys.
    SrtpSession(const SrtpKeyingMaterial& keys, DtlsRole localRole);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // RTCP (rtcp-mux) by its packet type in the second byte, 192-223.
    static bool isRtcp(const byte* data, size_t size);

    // In place; `packet` grows by the authentication tag (and the SRTCP index). Sending the
    // same packet again, as a NACK answer does, is allowed.
    bool protect(binary& packet);
    // In place; false for a packet that fails authentication, is replayed or is malformed (its
    // bytes are then undefined: an AEAD cipher may already have decrypted them).
    bool unprotect(binary& packet);

private:
    srtp_ctx_t* inbound_ = nullptr;
    srtp_ctx_t* outbound_ = nullptr;
};

}  // namespace rtc::impl
