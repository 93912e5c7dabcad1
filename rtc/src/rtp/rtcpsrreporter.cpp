#include "rtc/rtcpsrreporter.hpp"

#include <cstdint>

#include "rtp/rtpwire.hpp"

namespace rtc {

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)), lastReportedTimestamp_(rtpConfig->timestamp)
{
}

void RtcpSrReporter::setNeedsToReport()
{
    // A request still pending keeps its packet: asking again on every frame until the report
    // is out must not push it later.
    if (needsToReport_.load(std::memory_order_acquire))
        return;
    reportFrom_.store(rtpConfig->timestamp, std::memory_order_relaxed);
    needsToReport_.store(true, std::memory_order_release);
}

std::uint32_t RtcpSrReporter::lastReportedTimestamp() const { return lastReportedTimestamp_.load(); }

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&)
{
    bool sawRtp = false;
    std::uint32_t lastTimestamp = 0;
    for (const auto& message : messages)
    {
        if (!message || !impl::rtp::isRtp(message->data(), message->size()))
            continue;
        const auto header = impl::rtp::rtpHeaderLength(message->data(), message->size());
        ++packetCount_;
        payloadOctets_ += static_cast<std::uint32_t>(message->size() - header.value_or(message->size()));
        lastTimestamp = impl::rtp::read32(message->data() + 4);
        sawRtp = true;
    }
    if (!sawRtp || !needsToReport_.load(std::memory_order_acquire))
        return;
    // Serial-number order, so the 2^32 wrap is no jump backwards.
    if (static_cast<std::int32_t>(lastTimestamp - reportFrom_.load(std::memory_order_relaxed)) < 0)
        return;
    needsToReport_.store(false);
    messages.push_back(makeReport(lastTimestamp));
    lastReportedTimestamp_.store(lastTimestamp);
}

// A compound RTCP message: SR without report blocks, then SDES with our CNAME.
message_ptr RtcpSrReporter::makeReport(std::uint32_t rtpTimestamp)
{
    const std::string& cname = rtpConfig->cname;
    const size_t cnameLength = std::min<size_t>(cname.size(), 255);
    const size_t srSize = 28;
    const size_t sdesItems = 2 + cnameLength + 1;  // type, length, text, end
    const size_t sdesSize = 8 + ((sdesItems + 3) / 4) * 4;
    if (!report_ || report_.use_count() != 1)
        report_ = make_message(srSize + sdesSize, Message::Control);
    report_->resize(srSize + sdesSize);
    report_->type = Message::Control;
    report_->frameInfo.reset();
    const message_ptr& report = report_;
    byte* p = report->data();
    std::fill(p, p + report->size(), byte(0));

    p[0] = byte(0x80);
    p[1] = byte(200);
    impl::rtp::write16(p + 2, static_cast<std::uint16_t>(srSize / 4 - 1));
    impl::rtp::write32(p + 4, rtpConfig->ssrc);
    const std::uint64_t ntp = impl::rtp::ntpNow();
    impl::rtp::write32(p + 8, static_cast<std::uint32_t>(ntp >> 32));
    impl::rtp::write32(p + 12, static_cast<std::uint32_t>(ntp));
    impl::rtp::write32(p + 16, rtpTimestamp);
    impl::rtp::write32(p + 20, packetCount_);
    impl::rtp::write32(p + 24, payloadOctets_);

    byte* s = p + srSize;
    s[0] = byte(0x81);
    s[1] = byte(202);
    impl::rtp::write16(s + 2, static_cast<std::uint16_t>(sdesSize / 4 - 1));
    impl::rtp::write32(s + 4, rtpConfig->ssrc);
    s[8] = byte(1);
    s[9] = byte(cnameLength);
    for (size_t i = 0; i < cnameLength; ++i)
        s[10 + i] = byte(static_cast<unsigned char>(cname[i]));
    return report;
}

}  // namespace rtc
