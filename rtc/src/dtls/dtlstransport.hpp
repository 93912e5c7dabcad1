#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/eventloop.hpp"
#include "common/transport.hpp"
#include "dtls/certificate.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace rtc::impl {

enum class SrtpProfile
{
    Aes128CmSha1_80,
    AeadAes128Gcm
};

size_t srtpMasterKeyLength(SrtpProfile profile);
size_t srtpMasterSaltLength(SrtpProfile profile);

// The DTLS-SRTP master keys and salts of both directions; wiped when destroyed.
struct SrtpKeyingMaterial
{
    SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
    binary clientKey;
    binary clientSalt;
    binary serverKey;
    binary serverSalt;

    SrtpKeyingMaterial() = default;
    SrtpKeyingMaterial(const SrtpKeyingMaterial&) = default;
    SrtpKeyingMaterial(SrtpKeyingMaterial&&) = default;
    SrtpKeyingMaterial& operator=(const SrtpKeyingMaterial&) = default;
    SrtpKeyingMaterial& operator=(SrtpKeyingMaterial&&) = default;
    ~SrtpKeyingMaterial();
};

// What a datagram from ICE carries, by its first byte.
enum class DatagramKind
{
    Dtls,
    Rtp,  // RTP or RTCP, protected
    Other
};
DatagramKind classifyDatagram(const byte* data, size_t size);

// A memory BIO hands out a whole flight at once: cut it back into records and pack those into
// datagrams within the MTU (a record larger than the MTU goes alone, a torn tail as it is).
std::vector<binary> packDtlsRecords(const byte* data, size_t size, size_t mtu);

enum class DtlsRole
{
    Client,
    Server
};
// The role our `a=setup` gives us against the peer's: "active" makes us the client, "passive"
// the server, and an "actpass" of ours takes the opposite of the answer. None when the pair
// does not decide it.
std::optional<DtlsRole> dtlsRoleFromSetup(std::string_view local, std::string_view remote);

// DTLS 1.2 over one lower transport (ICE). The peer is accepted only when its certificate's
// SHA-256 fingerprint is the one from its SDP. Protected RTP/RTCP sharing the lower transport
// goes around DTLS through onSrtpPacket and sendSrtpPacket.
class DtlsTransport final : public Transport, public std::enable_shared_from_this<DtlsTransport>
{
public:
    struct Config
    {
        DtlsRole role = DtlsRole::Client;
        std::shared_ptr<const Certificate> certificate;
        std::string remoteFingerprint;  // the hex of the peer's `a=fingerprint:sha-256`
        // From the moment the lower transport connects; long enough for the retransmissions
        // that a handshake under heavy loss needs.
        std::chrono::milliseconds handshakeTimeout{20000};
        size_t mtu = 1200;
    };
    using PacketCallback = std::function<void(const byte* data, size_t size)>;

    // Throws std::runtime_error when OpenSSL cannot be set up.
    DtlsTransport(std::shared_ptr<Transport> lower, Config config);
    ~DtlsTransport() override;
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Takes over the lower transport's callbacks and begins the handshake; call it on an object
    // owned by a shared_ptr, before the lower transport can deliver. Datagrams wait while the
    // lower transport is not connected.
    void start() override;
    // A datagram the lower transport delivered before start() took it over.
    void injectDatagram(const byte* data, size_t size) { handleDatagram(data, size); }
    // Sends close_notify when connected; ends Closed.
    void stop() override;
    // Application data, once Connected.
    bool send(const byte* data, size_t size) override;

    DtlsRole role() const { return config_.role; }
    std::optional<SrtpProfile> srtpProfile() const;
    std::optional<SrtpKeyingMaterial> exportSrtpKeyingMaterial() const;

    void onSrtpPacket(PacketCallback callback) { srtpPacket_ = std::move(callback); }
    // A packet already protected by SRTP, straight to the lower transport.
    bool sendSrtpPacket(const byte* data, size_t size);
    // The lower transport's own state changes, passed on after DTLS has acted on them.
    void onLowerStateChange(StateCallback callback) { lowerState_ = std::move(callback); }

private:
    static int verifyCallback(int preverified, X509_STORE_CTX* store);
    bool verifyPeer(X509* certificate);

    void handleLowerState(State state);
    void handleDatagram(const byte* data, size_t size);
    void handleDtls(const byte* data, size_t size);
    void advanceHandshake();
    void completeHandshake();
    void readApplicationData();
    void flushOutput(int copies = 1);
    void sendDatagram(binary datagram);
    void flushPending();
    void armRetransmitTimer();
    void handleRetransmitTimer();
    void armHandshakeTimeout();
    void handleHandshakeTimeout();
    void cancelTimers();
    void fail(const std::string& reason);

    struct SslFree
    {
        void operator()(SSL_CTX* ctx) const;
        void operator()(SSL* ssl) const;
    };

    std::shared_ptr<Transport> lower_;
    Config config_;
    std::unique_ptr<SSL_CTX, SslFree> context_;
    std::unique_ptr<SSL, SslFree> session_;
    SSL* ssl_ = nullptr;  // session_, for the many OpenSSL calls
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    bool started_ = false;
    bool peerVerified_ = false;
    bool handshakeDone_ = false;
    std::deque<binary> pending_;
    EventLoop::TimerId retransmitTimer_ = 0;
    EventLoop::TimerId handshakeTimer_ = 0;
    binary readBuffer_;
    PacketCallback srtpPacket_;
    StateCallback lowerState_;
};

}  // namespace rtc::impl
