#pragma once

#include <atomic>

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

namespace rtc {

// Counts what is sent and, once asked with setNeedsToReport(), appends an RTCP sender report
// (with an SDES CNAME) after the next outgoing RTP packet stamped no earlier than the config's
// timestamp at the time of asking: the packets run through here on the network thread, maybe
// behind the sender, and a report must not go out with an older packet than the one it was
// asked for.
class RtcpSrReporter final : public MediaHandler
{
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing(message_vector& messages, const message_callback& send) override;

    void setNeedsToReport();
    std::uint32_t lastReportedTimestamp() const;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
    message_ptr makeReport(std::uint32_t rtpTimestamp);

    std::atomic<bool> needsToReport_{false};
    std::atomic<std::uint32_t> reportFrom_{0};
    std::atomic<std::uint32_t> lastReportedTimestamp_{0};
    std::uint32_t packetCount_ = 0;
    std::uint32_t payloadOctets_ = 0;
    // The last report, written again once the wire has let go of it.
    message_ptr report_;
};

}  // namespace rtc
