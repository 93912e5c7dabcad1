#include "srtp/srtpsession.hpp"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <cstring>

#include <mutex>
#include <stdexcept>
#include <string>

#include "common/logging.hpp"
#include "srtp/srtpcrypto.hpp"

namespace rtc::impl {
namespace {

constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kRtcpHeaderSize = 8;
constexpr size_t kMaxPacketSize = 65535;

static_assert(SrtpSession::kMaxOverhead >= SRTP_MAX_TRAILER_LEN + 4);

void initSrtp()
{
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    std::call_once(once, [] {
        status = srtp_init();
        if (status == srtp_err_status_ok && !installSrtpCrypto())
        {
            RTC_LOG_WARN << "SRTP: using libsrtp's own ciphers";
        }
    });
    if (status != srtp_err_status_ok)
        throw std::runtime_error("SRTP: srtp_init failed with status " + std::to_string(status));
}

const char* describe(srtp_err_status_t status)
{
    switch (status)
    {
    case srtp_err_status_auth_fail:
        return "authentication failed";
    case srtp_err_status_replay_fail:
        return "replayed";
    case srtp_err_status_replay_old:
        return "too old for the replay window";
    case srtp_err_status_bad_param:
        return "malformed";
    default:
        return "rejected";
    }
}

srtp_ctx_t* createSession(SrtpProfile profile, const binary& key, const binary& salt, srtp_ssrc_type_t direction)
{
    srtp_policy_t policy{};
    if (profile == SrtpProfile::AeadAes128Gcm)
    {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    }
    else
    {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    if (key.size() != srtpMasterKeyLength(profile) || salt.size() != srtpMasterSaltLength(profile))
        throw std::invalid_argument("SRTP: keying material of the wrong length");

    // libsrtp wants the master key and salt back to back.
    unsigned char master[SRTP_MAX_KEY_LEN] = {};
    std::memcpy(master, key.data(), key.size());
    std::memcpy(master + key.size(), salt.data(), salt.size());
    policy.key = master;
    policy.ssrc.type = direction;
    policy.window_size = SrtpSession::kReplayWindow;
    policy.allow_repeat_tx = direction == ssrc_any_outbound ? 1 : 0;

    srtp_ctx_t* session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, &policy);
    // libsrtp keeps its own derived keys.
    OPENSSL_cleanse(master, sizeof master);
    if (status != srtp_err_status_ok)
        throw std::runtime_error("SRTP: cannot create the session, status " + std::to_string(status));
    return session;
}

}  // namespace

SrtpSession::SrtpSession(const SrtpKeyingMaterial& keys, DtlsRole localRole)
{
    initSrtp();
    const bool client = localRole == DtlsRole::Client;
    outbound_ = createSession(keys.profile, client ? keys.clientKey : keys.serverKey,
                              client ? keys.clientSalt : keys.serverSalt, ssrc_any_outbound);
    try
    {
        inbound_ = createSession(keys.profile, client ? keys.serverKey : keys.clientKey,
                                 client ? keys.serverSalt : keys.clientSalt, ssrc_any_inbound);
    }
    catch (...)
    {
        srtp_dealloc(outbound_);
        throw;
    }
}

SrtpSession::~SrtpSession()
{
    srtp_dealloc(inbound_);
    srtp_dealloc(outbound_);
}

bool SrtpSession::isRtcp(const byte* data, size_t size)
{
    if (size < 2)
        return false;
    const auto type = std::to_integer<unsigned>(data[1]);
    return type >= 192 && type <= 223;
}

bool SrtpSession::protect(binary& packet)
{
    const bool rtcp = isRtcp(packet.data(), packet.size());
    if (packet.size() < (rtcp ? kRtcpHeaderSize : kRtpHeaderSize) || packet.size() > kMaxPacketSize - kMaxOverhead)
    {
        RTC_LOG_WARN << "SRTP: cannot protect a packet of " << packet.size() << " bytes";
        return false;
    }
    int length = static_cast<int>(packet.size());
    packet.resize(packet.size() + kMaxOverhead);
    const srtp_err_status_t status =
        rtcp ? srtp_protect_rtcp(outbound_, packet.data(), &length) : srtp_protect(outbound_, packet.data(), &length);
    if (status != srtp_err_status_ok)
    {
        packet.resize(packet.size() - kMaxOverhead);
        RTC_LOG_WARN << "SRTP: cannot protect an " << (rtcp ? "RTCP" : "RTP") << " packet: " << describe(status);
        return false;
    }
    packet.resize(static_cast<size_t>(length));
    return true;
}

bool SrtpSession::unprotect(binary& packet)
{
    const bool rtcp = isRtcp(packet.data(), packet.size());
    const bool versionTwo = !packet.empty() && (std::to_integer<unsigned>(packet[0]) >> 6) == 2;
    if (!versionTwo || packet.size() < (rtcp ? kRtcpHeaderSize : kRtpHeaderSize) || packet.size() > kMaxPacketSize)
    {
        RTC_LOG_VERBOSE << "SRTP: dropped a malformed packet of " << packet.size() << " bytes";
        return false;
    }
    int length = static_cast<int>(packet.size());
    const srtp_err_status_t status = rtcp ? srtp_unprotect_rtcp(inbound_, packet.data(), &length)
                                          : srtp_unprotect(inbound_, packet.data(), &length);
    if (status != srtp_err_status_ok)
    {
        RTC_LOG_VERBOSE << "SRTP: dropped an " << (rtcp ? "RTCP" : "RTP") << " packet of " << packet.size()
                        << " bytes: " << describe(status);
        return false;
    }
    packet.resize(static_cast<size_t>(length));
    return true;
}

}  // namespace rtc::impl
