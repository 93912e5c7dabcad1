#pragma once

#include "mediahandler.hpp"

namespace rtc {

// The receiving end of a track: RTP passes on to the consumer; RTCP stays here. Each sender
// report is answered with a receiver report for the stream it describes. Its state is kept by
// the one thread that runs the track's chain (the network thread), without a lock.
class RtcpReceivingSession : public MediaHandler
{
public:
    RtcpReceivingSession();

    void incoming(message_vector& messages, const message_callback& send) override;

private:
    message_ptr makeReceiverReport(std::uint32_t senderSsrc);

    std::uint32_t localSsrc_;
    std::uint32_t remoteSsrc_ = 0;
    bool haveSequence_ = false;
    std::uint16_t baseSequence_ = 0;
    std::uint32_t cycles_ = 0;
    std::uint16_t maxSequence_ = 0;
    std::uint32_t received_ = 0;
    std::uint32_t lastSrNtpMiddle_ = 0;
    std::uint64_t lastSrArrivalMs_ = 0;
    // The last report, written again once the wire has let go of it.
    message_ptr report_;
};

}  // namespace rtc
