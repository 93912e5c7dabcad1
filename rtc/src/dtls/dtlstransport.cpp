/*
 * Runs a DTLS 1.2 handshake and session over a lower transport, with OpenSSL working on two memory
 * BIOs instead of a socket. An incoming datagram is sorted by its first byte; DTLS goes into in_
 * and drives the handshake or the reading of application data, while RTP goes straight to its
 * callback. Whatever OpenSSL writes to out_ must be moved on by flushOutput(), which cuts it into
 * datagrams and sends or queues them. Two event loop timers drive retransmission and bound the
 * handshake. Closed and Failed are final: the handlers do nothing to the session once either is
 * reached.
 */
#include "dtls/dtlstransport.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/logging.hpp"

namespace rtc::impl {
namespace {

// Type (1 byte), version (2), epoch (2), sequence number (6) and length (2); the length therefore
// sits at bytes 11 and 12.
constexpr size_t kRecordHeaderSize = 13;
constexpr size_t kMaxPendingDatagrams = 64;
constexpr int kCloseNotifyCopies = 3;

// A lost flight is sent again after 100 ms, then after twice the last wait each time, up to
// 60 s (RFC 9147 suggests 100 ms for real-time use; OpenSSL's 1 s start leaves a handshake
// under 20 % loss four tries in its first 10 s). OpenSSL gives up after 12 in a row.
unsigned int retransmitTimeoutUs(SSL*, unsigned int previousUs)
{
    constexpr unsigned int kInitialUs = 100'000;
    constexpr unsigned int kMaxUs = 60'000'000;
    // Zero asks for the first wait. The waits run 100 ms, 200 ms, 400 ms and so on to 51.2 s, then
    // stay at 60 s; doubling the cap still fits in 32 bits.
    return previousUs == 0 ? kInitialUs : std::min(previousUs * 2, kMaxUs);
}
// A datagram holds a handful of records at most; the bound only stops a runaway loop.
constexpr int kMaxRecordsPerDatagram = 64;
// The largest plaintext of one DTLS record. It sizes readBuffer_, so one read takes a whole
// record, and it limits send().
constexpr size_t kMaxPlaintext = 16384;
constexpr char kSrtpProfiles[] = "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM";
constexpr char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";

// The first queued OpenSSL error as text; the queue is cleared. OpenSSL's error strings
// name the failing check, never key material.
std::string openSslError()
{
    // This takes the oldest entry, so callers clear the queue before an OpenSSL operation;
    // otherwise an earlier, unrelated error would be reported.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "no OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

int transportIndex()
{
    // Reserved once per process on first use; every session stores its DtlsTransport pointer under
    // this same index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const char* roleName(DtlsRole role) { return role == DtlsRole::Client ? "client" : "server"; }

void wipe(binary& bytes)
{
    // Unlike a plain memset before a free, OPENSSL_cleanse is not optimised away.
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

std::vector<binary> packDtlsRecords(const byte* data, size_t size, size_t mtu)
{
    std::vector<binary> datagrams;
    binary current;
    size_t offset = 0;
    while (offset < size)
    {
        // Starts as everything that is left, so a tail too short to hold a header is passed on
        // whole.
        size_t recordSize = size - offset;
        if (recordSize >= kRecordHeaderSize)
        {
            const size_t length = (std::to_integer<size_t>(data[offset + 11]) << 8) |
                                  std::to_integer<size_t>(data[offset + 12]);
            // The length field may claim more than is there; the minimum keeps the copy inside the
            // input. A record takes at least one byte, so the loop always advances.
            recordSize = std::min(recordSize, kRecordHeaderSize + length);
        }
        // With an MTU of 1200, records of 500, 600 and 300 bytes become datagrams of 1100 and 300.
        // Checking for an empty datagram first lets an oversized record go alone without an empty
        // one before it.
        if (!current.empty() && current.size() + recordSize > mtu)
            datagrams.push_back(std::exchange(current, {}));
        current.insert(current.end(), data + offset, data + offset + recordSize);
        offset += recordSize;
    }
    if (!current.empty())
        datagrams.push_back(std::move(current));
    return datagrams;
}

// Both profiles use AES-128, hence 16 bytes whatever the argument.
size_t srtpMasterKeyLength(SrtpProfile) { return 16; }

size_t srtpMasterSaltLength(SrtpProfile profile)
{
    return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
}

// Each copy wipes its own buffers; the buffers of a moved-from object are empty and wipe() skips
// them.
SrtpKeyingMaterial::~SrtpKeyingMaterial()
{
    wipe(clientKey);
    wipe(clientSalt);
    wipe(serverKey);
    wipe(serverSalt);
}

DatagramKind classifyDatagram(const byte* data, size_t size)
{
    if (size == 0)
        return DatagramKind::Other;
    const auto first = std::to_integer<unsigned>(data[0]);
    if (first >= 20 && first <= 63)
        return DatagramKind::Dtls;
    // 128 to 191 are the bytes whose top two bits are 10, which is RTP version 2; RTCP starts the
    // same way.
    if (first >= 128 && first <= 191)
        return DatagramKind::Rtp;
    return DatagramKind::Other;
}

std::optional<DtlsRole> dtlsRoleFromSetup(std::string_view local, std::string_view remote)
{
    // A definite local value decides alone, without a look at the remote one.
    if (local == "active")
        return DtlsRole::Client;
    if (local == "passive")
        return DtlsRole::Server;
    // A missing local attribute counts as "actpass". If the remote side is then "actpass" or empty
    // as well, neither end has chosen and the result is none.
    if (local == "actpass" || local.empty())
    {
        if (remote == "active")
            return DtlsRole::Server;
        if (remote == "passive")
            return DtlsRole::Client;
    }
    return std::nullopt;
}

DtlsTransport::DtlsTransport(std::shared_ptr<Transport> lower, Config config)
    : lower_(std::move(lower)), config_(std::move(config)), readBuffer_(kMaxPlaintext)
{
    if (!lower_ || !config_.certificate)
        throw std::invalid_argument("DTLS needs a lower transport and a certificate");

    ERR_clear_error();
    // This method serves both roles; the connect or accept state set at the end of the constructor
    // picks one.
    context_.reset(SSL_CTX_new(DTLS_method()));
    SSL_CTX* ctx = context_.get();
    if (!ctx)
        throw std::runtime_error("DTLS: cannot create the context: " + openSslError());
    // Sessions are never resumed: each connection has its own certificate and fingerprint.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A memory BIO has no path MTU to query, so the configured one is set below. Tickets are off
    // because a resumed handshake carries no certificate, and completeHandshake() insists on one
    // that verifyCallback() has checked.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    // As server, the first flag requests a client certificate and the second fails the handshake
    // if none comes; without them only the client would check its peer.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
    if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, config_.certificate->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, config_.certificate->privateKey()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        throw std::runtime_error("DTLS: cannot set up the context: " + openSslError());
    // Unlike its neighbours this one returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0)
        throw std::runtime_error("DTLS: cannot offer the SRTP profiles: " + openSslError());

    session_.reset(SSL_new(ctx));
    ssl_ = session_.get();
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !in_ || !out_)
    {
        // Until SSL_set_bio() the session does not own the BIOs, so they are freed by hand here;
        // session_ frees the SSL object itself.
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        throw std::runtime_error("DTLS: cannot create the session: " + openSslError());
    }
    // An empty input BIO means "wait for the next datagram", not end of stream.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    // Passes ownership of both BIOs to the session. in_ and out_ stay as plain pointers, valid as
    // long as session_ lives, and must not be freed separately.
    SSL_set_bio(ssl_, in_, out_);
    // verifyCallback() is static and finds its transport through this pointer.
    SSL_set_ex_data(ssl_, transportIndex(), this);
    DTLS_set_link_mtu(ssl_, static_cast<long>(config_.mtu));
    DTLS_set_timer_cb(ssl_, retransmitTimeoutUs);
    if (config_.role == DtlsRole::Client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
}

// Sends nothing: a close_notify to the peer needs stop() while the object is still alive.
DtlsTransport::~DtlsTransport() { cancelTimers(); }

void DtlsTransport::SslFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

// Frees both BIOs too.
void DtlsTransport::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

void DtlsTransport::start()
{
    if (started_)
        return;
    started_ = true;
    // The lower transport keeps these callbacks and this object owns the lower transport; a
    // shared_ptr captured here would form a cycle and neither would be released.
    std::weak_ptr<DtlsTransport> weak = weak_from_this();
    lower_->onReceive([weak](const byte* data, size_t size) {
        if (auto self = weak.lock())
            self->handleDatagram(data, size);
    });
    lower_->onStateChange([weak](State state) {
        if (auto self = weak.lock())
            self->handleLowerState(state);
    });
    RTC_LOG_DEBUG << "DTLS starting as " << roleName(config_.role);
    // Must come before the next steps: neither timer is armed in the Disconnected state.
    changeState(State::Connecting);
    // An already connected lower transport will not announce it again; otherwise
    // handleLowerState() arms the timeout when the connection comes up.
    if (lower_->state() == State::Connected)
        armHandshakeTimeout();
    // As client this produces the first flight; as server it finds no input and waits for the
    // peer's datagram.
    advanceHandshake();
}

void DtlsTransport::stop()
{
    const State current = state();
    // A failed transport stays Failed, so a later stop() does not hide the failure.
    if (current == State::Closed || current == State::Failed)
        return;
    if (handshakeDone_ && current == State::Connected)
    {
        // The alert goes once and is never retransmitted: a few copies make it through loss,
        // so the peer ends too instead of waiting for its consent to run out. Copies after
        // the first are dropped by the peer's replay check.
        ERR_clear_error();
        SSL_shutdown(ssl_);
        flushOutput(kCloseNotifyCopies);
    }
    cancelTimers();
    changeState(State::Closed);
}

bool DtlsTransport::send(const byte* data, size_t size)
{
    // A message has to fit one record, as DTLS does not split application data; the check also
    // keeps the size within the int that SSL_write() takes.
    if (state() != State::Connected || size == 0 || size > kMaxPlaintext)
        return false;
    ERR_clear_error();
    const int written = SSL_write(ssl_, data, static_cast<int>(size));
    flushOutput();
    if (written <= 0)
    {
        RTC_LOG_WARN << "DTLS: cannot send " << size << " bytes: " << openSslError();
        return false;
    }
    // True means the record was encrypted and passed down or queued, not that it arrived;
    // sendDatagram() ignores the result of the lower send().
    return true;
}

std::optional<SrtpProfile> DtlsTransport::srtpProfile() const
{
    if (!handshakeDone_)
        return std::nullopt;
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
    // The peer agreed to no SRTP profile. The DTLS connection still stands and carries application
    // data, but no SRTP keys can be exported.
    if (!profile)
        return std::nullopt;
    switch (profile->id)
    {
    case SRTP_AES128_CM_SHA1_80:
        return SrtpProfile::Aes128CmSha1_80;
    case SRTP_AEAD_AES_128_GCM:
        return SrtpProfile::AeadAes128Gcm;
    default:
        return std::nullopt;
    }
}

std::optional<SrtpKeyingMaterial> DtlsTransport::exportSrtpKeyingMaterial() const
{
    const auto profile = srtpProfile();
    if (!profile)
        return std::nullopt;
    const size_t keyLength = srtpMasterKeyLength(*profile);
    const size_t saltLength = srtpMasterSaltLength(*profile);
    // RFC 5764: client key, server key, client salt, server salt.
    SrtpKeyingMaterial material;
    // For AES-CM this is 2 * (16 + 14) = 60 bytes: keys at 0 and 16, salts at 32 and 46. For GCM
    // it is 2 * (16 + 12) = 56, with the salts at 32 and 44.
    binary block(2 * (keyLength + saltLength));
    ERR_clear_error();
    // The label goes in without its terminating zero, and no context is used; both ends must feed
    // in the same values to derive the same keys.
    if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(block.data()), block.size(),
                                   kSrtpExporterLabel, sizeof kSrtpExporterLabel - 1, nullptr, 0, 0) != 1)
    {
        RTC_LOG_ERROR << "DTLS: cannot export the SRTP keying material: " << openSslError();
        wipe(block);
        return std::nullopt;
    }
    material.profile = *profile;
    auto at = block.begin();
    material.clientKey.assign(at, at + keyLength);
    at += keyLength;
    material.serverKey.assign(at, at + keyLength);
    at += keyLength;
    material.clientSalt.assign(at, at + saltLength);
    at += saltLength;
    material.serverSalt.assign(at, at + saltLength);
    // The block is a second copy of the secrets, and freeing a vector does not clear it.
    wipe(block);
    return material;
}

bool DtlsTransport::sendSrtpPacket(const byte* data, size_t size)
{
    // The lower state is checked too because media skips pending_: a packet that cannot go now is
    // refused rather than sent late.
    if (state() != State::Connected || lower_->state() != State::Connected || size == 0)
        return false;
    return lower_->send(data, size);
}

// The first argument, OpenSSL's own verdict, is ignored because a self-signed certificate fails
// the chain check. OpenSSL can call this more than once for one certificate. Returning 0 aborts
// the handshake.
int DtlsTransport::verifyCallback(int, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transportIndex())) : nullptr;
    if (!self)
        return 0;
    // The certificate is self-signed: its fingerprint is the whole check, chain errors do not
    // matter and only the peer's own (depth 0) certificate is compared.
    if (X509_STORE_CTX_get_error_depth(store) != 0)
        return 1;
    return self->verifyPeer(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

bool DtlsTransport::verifyPeer(X509* certificate)
{
    const std::string actual = sha256Fingerprint(certificate);
    if (config_.remoteFingerprint.empty())
    {
        RTC_LOG_ERROR << "DTLS: no remote fingerprint to check the peer certificate against";
        return false;
    }
    if (!fingerprintsEqual(actual, config_.remoteFingerprint))
    {
        RTC_LOG_ERROR << "DTLS: peer certificate fingerprint mismatch: expected "
                      << config_.remoteFingerprint << ", got " << (actual.empty() ? "none" : actual);
        return false;
    }
    // completeHandshake() requires this flag, so a handshake in which the callback did not run
    // cannot reach Connected.
    peerVerified_ = true;
    return true;
}

void DtlsTransport::handleLowerState(State state)
{
    auto keepAlive = shared_from_this();
    switch (state)
    {
    case State::Connected:
        armHandshakeTimeout();
        // Sends what the handshake produced before the lower transport was up, oldest first.
        flushPending();
        break;
    case State::Failed:
        if (this->state() == State::Connecting || this->state() == State::Connected)
            fail("the lower transport failed");
        break;
    case State::Closed:
        if (this->state() == State::Connecting || this->state() == State::Connected)
        {
            RTC_LOG_DEBUG << "DTLS: the lower transport closed";
            cancelTimers();
            changeState(State::Closed);
        }
        break;
    default:
        // A lower transport that is merely disconnected or connecting leaves the DTLS state alone;
        // sendDatagram() queues meanwhile.
        break;
    }
    if (lowerState_)
        lowerState_(state);
}

void DtlsTransport::handleDatagram(const byte* data, size_t size)
{
    switch (classifyDatagram(data, size))
    {
    case DatagramKind::Dtls:
        handleDtls(data, size);
        break;
    case DatagramKind::Rtp:
        // Before Connected the peer is not yet verified and no keys can be exported, so early
        // media is dropped, not kept.
        if (state() == State::Connected && srtpPacket_)
            srtpPacket_(data, size);
        else
            RTC_LOG_VERBOSE << "DTLS: dropped an RTP/RTCP packet of " << size << " bytes, no SRTP yet";
        break;
    case DatagramKind::Other:
        RTC_LOG_VERBOSE << "DTLS: dropped a datagram of " << size << " bytes, first byte "
                        << (size ? std::to_integer<int>(data[0]) : -1);
        break;
    }
}

void DtlsTransport::handleDtls(const byte* data, size_t size)
{
    if (state() != State::Connecting && state() != State::Connected)
    {
        RTC_LOG_VERBOSE << "DTLS: ignored a record while not running";
        return;
    }
    // The callbacks run below may drop the last owner. injectDatagram() takes no reference of its
    // own, unlike the lambda in start().
    auto keepAlive = shared_from_this();
    // One datagram at a time: OpenSSL reads the whole BIO as one packet.
    (void)BIO_reset(in_);
    BIO_write(in_, data, static_cast<int>(size));
    if (!handshakeDone_)
        advanceHandshake();
    // Not an else branch: the datagram that completes the handshake can also carry application
    // data, which is read right away.
    if (handshakeDone_ && state() == State::Connected)
        readApplicationData();
    (void)BIO_reset(in_);
}

void DtlsTransport::advanceHandshake()
{
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    // Read straight after the call it refers to, since SSL_get_error() also looks at the thread's
    // error queue.
    const int error = SSL_get_error(ssl_, result);
    // Flushed before the result is judged, so that an alert from a failed handshake still goes out
    // to the peer.
    flushOutput();
    if (result == 1)
    {
        completeHandshake();
    }
    else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
    {
        fail("handshake failed: " + openSslError());
        return;
    }
    // Reached after completion too, as the last flight may need repeating. If completeHandshake()
    // failed, this only cancels.
    armRetransmitTimer();
}

void DtlsTransport::completeHandshake()
{
    // This call adds a reference, hence the X509_free() below, which accepts null.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    // Compares the certificate the session ended up with once more, on top of the flag from the
    // callback.
    const bool verified = peerVerified_ && peer && fingerprintsEqual(sha256Fingerprint(peer), config_.remoteFingerprint);
    X509_free(peer);
    if (!verified)
    {
        fail("handshake ended without a checked peer certificate");
        return;
    }
    // Set before the calls below, because srtpProfile() returns none until then and the state
    // callback may already export the SRTP keys.
    handshakeDone_ = true;
    EventLoop::instance().cancel(std::exchange(handshakeTimer_, 0));
    const auto profile = srtpProfile();
    RTC_LOG_INFO << "DTLS connected as " << roleName(config_.role) << ", " << SSL_get_cipher_name(ssl_)
                 << ", SRTP profile "
                 << (!profile ? "none"
                              : *profile == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM"
                                                                       : "SRTP_AES128_CM_SHA1_80");
    changeState(State::Connected);
}

void DtlsTransport::readApplicationData()
{
    // The state is tested on each round because the receive callback may call stop().
    for (int i = 0; i < kMaxRecordsPerDatagram && state() == State::Connected; ++i)
    {
        ERR_clear_error();
        const int read = SSL_read(ssl_, readBuffer_.data(), static_cast<int>(readBuffer_.size()));
        if (read > 0)
        {
            // The data lives in readBuffer_, which the next read overwrites; a receiver that needs
            // it longer must copy it.
            deliver(readBuffer_.data(), static_cast<size_t>(read));
            continue;
        }
        const int error = SSL_get_error(ssl_, read);
        // The peer's close_notify has arrived. SSL_shutdown() answers with ours, which is flushed
        // before the state changes.
        if (error == SSL_ERROR_ZERO_RETURN)
        {
            RTC_LOG_INFO << "DTLS: the peer closed the connection";
            SSL_shutdown(ssl_);
            flushOutput();
            cancelTimers();
            changeState(State::Closed);
            return;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
        {
            fail("connection broken: " + openSslError());
            return;
        }
        break;
    }
    // A peer that retransmits its last flight gets ours again.
    flushOutput();
    armRetransmitTimer();
}

void DtlsTransport::flushOutput(int copies)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(out_, &data);
    if (size <= 0 || !data)
        return;
    // The pointer refers to the BIO's own memory, so the bytes are copied into datagrams before
    // the reset discards them.
    auto datagrams = packDtlsRecords(reinterpret_cast<const byte*>(data), static_cast<size_t>(size), config_.mtu);
    (void)BIO_reset(out_);
    // With three copies this loop sends the whole set twice, and the last round below moves the
    // datagrams instead of copying them.
    for (int copy = 1; copy < copies; ++copy)
        for (const auto& datagram : datagrams)
            sendDatagram(datagram);
    for (auto& datagram : datagrams)
        sendDatagram(std::move(datagram));
}

void DtlsTransport::sendDatagram(binary datagram)
{
    // While older datagrams are waiting, a new one joins the queue even if the lower transport is
    // up, so that the order is kept.
    if (lower_->state() == State::Connected && pending_.empty())
    {
        lower_->send(datagram.data(), datagram.size());
        return;
    }
    // Until the lower transport connects; a retransmission replaces what is dropped here.
    if (pending_.size() >= kMaxPendingDatagrams)
        pending_.pop_front();
    pending_.push_back(std::move(datagram));
}

void DtlsTransport::flushPending()
{
    // The state is checked before each datagram, since sending can change it; what remains stays
    // queued for the next connection.
    while (!pending_.empty() && lower_->state() == State::Connected)
    {
        binary datagram = std::move(pending_.front());
        pending_.pop_front();
        lower_->send(datagram.data(), datagram.size());
    }
}

void DtlsTransport::armRetransmitTimer()
{
    // Any earlier timer goes first, so at most one retransmission is scheduled.
    EventLoop::instance().cancel(std::exchange(retransmitTimer_, 0));
    if (state() != State::Connecting && state() != State::Connected)
        return;
    timeval timeout{};
    // Anything but 1 means that OpenSSL has no flight waiting for an answer, so no timer is
    // needed.
    if (DTLSv1_get_timeout(ssl_, &timeout) != 1)
        return;
    // Rounds up to whole milliseconds: 99,500 µs becomes 100 ms. Rounding down would wake before
    // OpenSSL's deadline, when it does not retransmit yet. The minimum of 1 covers a deadline
    // already past.
    const auto delay = std::max<long long>(1, timeout.tv_sec * 1000LL + (timeout.tv_usec + 999) / 1000);
    std::weak_ptr<DtlsTransport> weak = weak_from_this();
    retransmitTimer_ = EventLoop::instance().schedule(std::chrono::milliseconds(delay), [weak] {
        if (auto self = weak.lock())
            self->handleRetransmitTimer();
    });
}

void DtlsTransport::handleRetransmitTimer()
{
    // This timer has fired, so its id is forgotten before armRetransmitTimer() would cancel it.
    retransmitTimer_ = 0;
    if (state() != State::Connecting && state() != State::Connected)
        return;
    ERR_clear_error();
    const int result = DTLSv1_handle_timeout(ssl_);
    // Negative also covers too many timeouts in a row. Zero means the deadline had not passed, and
    // the timer is simply armed again.
    if (result < 0)
    {
        fail("retransmission failed: " + openSslError());
        return;
    }
    if (result > 0)
    {
        RTC_LOG_DEBUG << "DTLS: retransmitted the last flight";
    }
    flushOutput();
    armRetransmitTimer();
}

void DtlsTransport::armHandshakeTimeout()
{
    // Counted from the lower transport's connection: ICE may take longer than the handshake.
    if (handshakeDone_ || handshakeTimer_ != 0 || state() != State::Connecting)
        return;
    std::weak_ptr<DtlsTransport> weak = weak_from_this();
    handshakeTimer_ = EventLoop::instance().schedule(config_.handshakeTimeout, [weak] {
        if (auto self = weak.lock())
            self->handleHandshakeTimeout();
    });
}

void DtlsTransport::handleHandshakeTimeout()
{
    handshakeTimer_ = 0;
    if (!handshakeDone_ && state() == State::Connecting)
        fail("handshake timed out after " + std::to_string(config_.handshakeTimeout.count()) + " ms");
}

void DtlsTransport::cancelTimers()
{
    EventLoop::instance().cancel(std::exchange(retransmitTimer_, 0));
    EventLoop::instance().cancel(std::exchange(handshakeTimer_, 0));
}

void DtlsTransport::fail(const std::string& reason)
{
    RTC_LOG_ERROR << "DTLS " << roleName(config_.role) << ": " << reason;
    cancelTimers();
    pending_.clear();
    // Last, because the callback may call back into this object, which by then has no timers and
    // no queue.
    changeState(State::Failed);
}

}  // namespace rtc::impl
