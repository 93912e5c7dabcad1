#include "srtp/srtptransport.hpp"

#include <stdexcept>

#include "common/logging.hpp"

namespace rtc::impl {

SrtpTransport::SrtpTransport(std::shared_ptr<DtlsTransport> dtls) : dtls_(std::move(dtls))
{
    if (!dtls_)
        throw std::invalid_argument("SRTP needs a DTLS transport");
}

SrtpTransport::~SrtpTransport()
{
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
    changeState(State::Connected);
}

void SrtpTransport::stop()
{
    if (state() == State::Closed)
        return;
    if (session_)
        dtls_->onSrtpPacket(nullptr);
    session_.reset();
    changeState(State::Closed);
}

bool SrtpTransport::send(const byte* data, size_t size)
{
    if (state() != State::Connected || !data)
        return false;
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
