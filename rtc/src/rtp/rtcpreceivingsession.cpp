#include "rtc/rtcpreceivingsession.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "rtp/rtpwire.hpp"

namespace rtc {
namespace {

std::uint64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RtcpReceivingSession::RtcpReceivingSession()
{
    std::random_device device;
    localSsrc_ = device();
}

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send)
{
    // In place, and the senders to answer in a fixed array: nothing allocated per packet.
    constexpr size_t kMaxReports = 8;
    std::uint32_t reportTo[kMaxReports];
    size_t reports = 0;
    size_t kept = 0;
    for (auto& message : messages)
    {
        if (!message)
            continue;
        const byte* data = message->data();
        const size_t size = message->size();
        if (impl::rtp::isRtcp(data, size))
        {
            impl::rtp::forEachRtcp(data, size, [&](const impl::rtp::RtcpPacket& packet) {
                if (packet.type != 200 || packet.bodySize < 24)
                    return;
                // LSR is the middle 32 bits of the sender's NTP time stamp.
                lastSrNtpMiddle_ = (impl::rtp::read32(packet.body + 4) << 16) |
                                   (impl::rtp::read32(packet.body + 8) >> 16);
                lastSrArrivalMs_ = steadyMs();
                if (reports < kMaxReports)
                    reportTo[reports++] = impl::rtp::read32(packet.body);
            });
            continue;
        }
        if (!impl::rtp::isRtp(data, size))
            continue;
        {
            const std::uint32_t ssrc = impl::rtp::read32(data + 8);
            const std::uint16_t sequence = impl::rtp::read16(data + 2);
            if (!haveSequence_ || ssrc != remoteSsrc_)
            {
                remoteSsrc_ = ssrc;
                haveSequence_ = true;
                baseSequence_ = maxSequence_ = sequence;
                cycles_ = 0;
                received_ = 0;
            }
            else if (static_cast<std::uint16_t>(sequence - maxSequence_) < 0x8000)
            {
                if (sequence < maxSequence_)
                    cycles_ += 0x10000;
                maxSequence_ = sequence;
            }
            ++received_;
        }
        messages[kept++] = std::move(message);
    }
    messages.resize(kept);
    if (send)
        for (size_t i = 0; i < reports; ++i)
            send(makeReceiverReport(reportTo[i]));
}

message_ptr RtcpReceivingSession::makeReceiverReport(std::uint32_t senderSsrc)
{
    if (!report_ || report_.use_count() != 1)
        report_ = make_message(32, Message::Control);
    report_->resize(32);
    report_->type = Message::Control;
    report_->frameInfo.reset();
    const message_ptr& report = report_;
    byte* p = report->data();
    std::fill(p, p + report->size(), byte(0));
    p[0] = byte(0x81);
    p[1] = byte(201);
    impl::rtp::write16(p + 2, 7);
    impl::rtp::write32(p + 4, localSsrc_);
    impl::rtp::write32(p + 8, senderSsrc);
    if (haveSequence_ && remoteSsrc_ == senderSsrc)
    {
        const std::uint32_t extendedMax = cycles_ + maxSequence_;
        const std::uint32_t expected = extendedMax - baseSequence_ + 1;
        const std::int64_t lost = std::int64_t(expected) - std::int64_t(received_);
        const std::uint32_t cumulative = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lost, 0, 0x7fffff));
        impl::rtp::write32(p + 12, cumulative & 0xffffff);
        impl::rtp::write32(p + 16, extendedMax);
    }
    impl::rtp::write32(p + 24, lastSrNtpMiddle_);
    if (lastSrArrivalMs_)
    {
        // DLSR in units of 1/65536 s.
        const std::uint64_t delayMs = steadyMs() - lastSrArrivalMs_;
        impl::rtp::write32(p + 28, static_cast<std::uint32_t>((delayMs * 65536) / 1000));
    }
    return report;
}

}  // namespace rtc
