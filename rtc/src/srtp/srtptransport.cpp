#include "srtp/srtptransport.hpp"

#include <random>
#include <stdexcept>
#include <utility>

#include "common/logging.hpp"

namespace rtc::impl {
namespace {

constexpr auto kKeepaliveLook = std::chrono::milliseconds(500);
constexpr auto kKeepaliveIdle = std::chrono::milliseconds(1000);

}  // namespace

SrtpTransport::SrtpTransport(std::shared_ptr<DtlsTransport> dtls) : dtls_(std::move(dtls))
{
    if (!dtls_)
        throw std::invalid_argument("SRTP needs a DTLS transport");
}

SrtpTransport::~SrtpTransport()
{
    EventLoop::instance().cancel(std::exchange(keepaliveTimer_, 0));
    if (session_)
        dtls_->onSrtpPacket(nullptr);
}

void SrtpTransport::start()
{
    if (state() != State::Disconnected)
        return;
    if (dtls_->state() != State::Connected)
    {
        RTC_LOG_ERROR << "SRTP: started before DTLS connected";
        changeState(State::Failed);
        return;
    }
    const auto keys = dtls_->exportSrtpKeyingMaterial();
    if (!keys)
    {
        RTC_LOG_ERROR << "SRTP: the DTLS handshake negotiated no SRTP profile";
        changeState(State::Failed);
        return;
    }
    try
    {
        session_ = std::make_unique<SrtpSession>(*keys, dtls_->role());
    }
    catch (const std::exception& e)
    {
        RTC_LOG_ERROR << e.what();
        changeState(State::Failed);
        return;
    }
    profile_ = keys->profile;
    std::weak_ptr<SrtpTransport> weak = weak_from_this();
    dtls_->onSrtpPacket([weak](const byte* data, size_t size) {
        if (auto self = weak.lock())
            self->handlePacket(data, size);
    });
    keepaliveSsrc_ = std::random_device{}();
    lastSent_ = std::chrono::steady_clock::now();
    changeState(State::Connected);
    armKeepalive();
}

void SrtpTransport::armKeepalive()
{
    if (keepaliveTimer_ || state() != State::Connected)
        return;
    std::weak_ptr<SrtpTransport> weak = weak_from_this();
    keepaliveTimer_ = EventLoop::instance().schedule(kKeepaliveLook, [weak] {
        if (auto self = weak.lock())
        {
            self->keepaliveTimer_ = 0;
            self->keepalive();
        }
    });
}

void SrtpTransport::keepalive()
{
    if (state() != State::Connected)
        return;
    if (std::chrono::steady_clock::now() - lastSent_ >= kKeepaliveIdle)
    {
        // RTCP receiver report with no report blocks: version 2, type 201, one word after the
        // header, our own SSRC.
        const byte report[8] = {byte(0x80),
                                byte(201),
                                byte(0),
                                byte(1),
                                byte(keepaliveSsrc_ >> 24),
                                byte(keepaliveSsrc_ >> 16),
                                byte(keepaliveSsrc_ >> 8),
                                byte(keepaliveSsrc_)};
        send(report, sizeof report);
    }
    armKeepalive();
}

void SrtpTransport::stop()
{
    if (state() == State::Closed)
        return;
    EventLoop::instance().cancel(std::exchange(keepaliveTimer_, 0));
    if (session_)
        dtls_->onSrtpPacket(nullptr);
    session_.reset();
    changeState(State::Closed);
}

bool SrtpTransport::send(const byte* data, size_t size)
{
    if (state() != State::Connected || !data)
        return false;
    lastSent_ = std::chrono::steady_clock::now();
    outgoing_.assign(data, data + size);
    return session_->protect(outgoing_) && dtls_->sendSrtpPacket(outgoing_.data(), outgoing_.size());
}

void SrtpTransport::handlePacket(const byte* data, size_t size)
{
    if (state() != State::Connected)
        return;
    auto keepAlive = shared_from_this();
    incoming_.assign(data, data + size);
    if (session_->unprotect(incoming_))
        deliver(incoming_.data(), incoming_.size());
}

}  // namespace rtc::impl
