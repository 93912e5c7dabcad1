#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include <rtc/rtc.hpp>

#include "net/MediaLink.h"
#include "net/support/LinkWiring.h"
#include "support/LogWatch.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LogWatch;

std::uint32_t read32(const rtc::binary& b, size_t at)
{
    return std::uint32_t(std::to_integer<unsigned>(b[at])) << 24 | std::to_integer<unsigned>(b[at + 1]) << 16 |
           std::to_integer<unsigned>(b[at + 2]) << 8 | std::to_integer<unsigned>(b[at + 3]);
}

bool hasLine(const std::string& sdp, const std::string& line)
{
    return sdp.find(line + "\r\n") != std::string::npos;
}

TEST(MediaLink, SenderReportRule)
{
    struct Case
    {
        std::uint32_t timestamp;
        std::uint32_t lastReported;
        bool due;
    };
    const Case cases[] = {
        {0, 0, false},
        {48000, 0, false},  // exactly one second does not ask
        {48001, 0, true},
        {1048000, 1000000, false},
        {1048001, 1000000, true},
        {47743, 4294967040u, false},  // across the wrap: 47999 ticks
        {47745, 4294967040u, true},   // 48001 ticks
        {0, 1, true},                 // modulo 2^32, a step back is a long way ahead
    };
    const rtc::RtpPacketizationConfig config(1, "lumbrane-veltor", 111, 48000);
    for (const auto& c : cases)
        EXPECT_EQ(MediaLink::senderReportDue(c.timestamp, c.lastReported, config), c.due)
            << c.timestamp << " after " << c.lastReported;
}

TEST(MediaLink, OfferDescribesOneSendOnlyOpusTrack)
{
    LogWatch log;
    MediaLink link;
    MediaLink::Config config;
    config.rtcConfig = test::loopbackRtcConfig();
    config.peerId = "listener";
    config.ssrc = 0x01020304;
    link.call(nullptr, config);
    ASSERT_TRUE(link.pc);
    const auto offer = test::gatheredLocalDescription(*link.pc);
    ASSERT_TRUE(offer);

    EXPECT_TRUE(std::regex_match(link.connectionId, std::regex("mc_[0-9a-z]{16}"))) << link.connectionId;
    for (const char* line : {
             "m=audio 9 UDP/TLS/RTP/SAVPF 111",
             "a=mid:audio",
             "a=sendonly",
             "a=rtpmap:111 opus/48000/2",
             "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1",
             "a=ssrc:16909060 cname:lumbrane-veltor",
             "a=ssrc:16909060 msid:lumbrane-audio lumbrane-veltor",
         })
        EXPECT_TRUE(hasLine(offer->sdp, line)) << line;
    EXPECT_EQ(offer->sdp.find("m=application"), std::string::npos);
    EXPECT_EQ(offer->sdp.find("m="), offer->sdp.rfind("m=")) << "one section only";
    EXPECT_FALSE(offer->candidates.empty());

    const std::string prefix = "media[" + link.connectionId + "]: ";
    EXPECT_TRUE(test::waitUntil([&] { return log.find("info", prefix + "sending OFFER") >= 0; }));
    EXPECT_GE(log.find("info", prefix + "calling listener"), 0);
    EXPECT_GT(log.find("info", prefix + "sending OFFER"), log.find("info", prefix + "calling listener"));

    // Before an answer the track is not open: the frame is dropped, nothing is stamped.
    const std::uint32_t stamped = link.rtpConfig->timestamp;
    const std::uint8_t frame[] = {0xF8, 0xFF, 0xFE};
    link.sendFrame(frame, sizeof frame, 960);
    EXPECT_EQ(link.rtpConfig->timestamp, stamped);

    // Without a configured SSRC each link draws its own, and its SDP carries that one.
    MediaLink first, second;
    config.ssrc = 0;
    first.call(nullptr, config);
    second.call(nullptr, config);
    ASSERT_TRUE(first.rtpConfig && second.rtpConfig);
    EXPECT_NE(first.rtpConfig->ssrc, second.rtpConfig->ssrc);
    EXPECT_NE(first.timestampBase, second.timestampBase);
    const auto firstOffer = test::gatheredLocalDescription(*first.pc);
    ASSERT_TRUE(firstOffer);
    EXPECT_TRUE(hasLine(firstOffer->sdp, "a=ssrc:" + std::to_string(first.rtpConfig->ssrc) + " cname:lumbrane-veltor"));
}

// Our link against a bare peer connection that shows every packet as it arrives, RTCP too.
TEST(MediaLink, RtpAndSenderReportsOnTheWire)
{
    std::mutex mutex;
    std::vector<rtc::binary> rtp;
    std::vector<rtc::binary> reports;
    std::shared_ptr<rtc::Track> received;
    test::EventCounter events;
    auto receiver = std::make_shared<rtc::PeerConnection>(test::loopbackRtcConfig());
    receiver->onTrack([&](std::shared_ptr<rtc::Track> t) {
        t->onMessage(
            [&](rtc::binary b) {
                std::lock_guard lock(mutex);
                const unsigned type = std::to_integer<unsigned>(b[1]);
                if (type == 200)
                    reports.push_back(std::move(b));
                else if (type < 192 || type > 223)
                    rtp.push_back(std::move(b));
            },
            nullptr);
        std::lock_guard lock(mutex);
        received = t;
    });

    MediaLink link;
    link.onOpen = [&] { events.add("open"); };
    MediaLink::Config config;
    config.rtcConfig = test::loopbackRtcConfig();
    config.peerId = "listener";
    config.ssrc = 0x5EED0001;
    link.call(nullptr, config);
    const auto offer = test::gatheredLocalDescription(*link.pc);
    ASSERT_TRUE(offer);
    receiver->setRemoteDescription(rtc::Description(offer->sdp, "offer"));
    for (const auto& candidate : offer->candidates)
        receiver->addRemoteCandidate(candidate);
    const auto answer = test::gatheredLocalDescription(*receiver);
    ASSERT_TRUE(answer);

    const std::uint8_t early[] = {0xEE};
    link.sendFrame(early, 1, 0);
    link.handleSignal(test::answerMessage("listener", link.connectionId, answer->sdp));
    for (const auto& message : test::candidateMessages("listener", link.connectionId, answer->candidates))
        link.handleSignal(message);
    ASSERT_TRUE(events.waitFor("open"));
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        return received && received->isOpen();
    }));

    // A base just short of the wrap: the RTP timestamps run through 2^32 without a hitch.
    link.timestampBase = 4294967040u;
    std::uint32_t lastReported = link.srReporter->lastReportedTimestamp();
    std::vector<std::uint32_t> expectedReports;
    constexpr int frames = 130;
    for (int k = 0; k < frames; ++k)
    {
        const std::uint32_t t = 960u * k;
        const std::uint32_t stamp = link.timestampBase + t;
        if (std::uint32_t(stamp - lastReported) > 48000u)
        {
            expectedReports.push_back(stamp);
            lastReported = stamp;
        }
        const std::uint8_t frame[] = {0xAB, std::uint8_t(k)};
        link.sendFrame(frame, sizeof frame, t);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        return rtp.size() >= frames && reports.size() >= expectedReports.size();
    }));
    // Not under the lock: resetting waits for a message callback that may be waiting for it.
    receiver->resetCallbacks();
    {
        std::shared_ptr<rtc::Track> track;
        {
            std::lock_guard lock(mutex);
            track = received;
        }
        track->resetCallbacks();
    }

    std::lock_guard lock(mutex);
    ASSERT_EQ(rtp.size(), size_t(frames)) << "frames sent before the track opened must not arrive";
    for (int k = 0; k < frames; ++k)
    {
        const auto& packet = rtp[k];
        ASSERT_EQ(packet.size(), 14u);
        EXPECT_EQ(std::to_integer<int>(packet[1]) & 0x7F, 111);
        EXPECT_EQ(read32(packet, 8), 0x5EED0001u);
        EXPECT_EQ(read32(packet, 4), std::uint32_t(4294967040u + 960u * k));
        EXPECT_EQ(std::to_integer<int>(packet[13]), k & 0xFF);
        const auto sequence = [](const rtc::binary& b) {
            return std::to_integer<unsigned>(b[2]) << 8 | std::to_integer<unsigned>(b[3]);
        };
        if (k > 0)
            EXPECT_EQ(sequence(packet), (sequence(rtp[k - 1]) + 1) & 0xFFFF);
    }
    EXPECT_EQ(read32(rtp[1], 4), 704u);

    // Reports come with the first packet more than a second past the last one: 51 frames of
    // 960 apart, since 50 frames make exactly one second.
    std::vector<std::uint32_t> reported;
    for (const auto& report : reports)
    {
        EXPECT_EQ(read32(report, 4), 0x5EED0001u);
        reported.push_back(read32(report, 16));
    }
    EXPECT_EQ(reported, expectedReports);
    ASSERT_GE(reported.size(), 2u);
    for (size_t i = 1; i < reported.size(); ++i)
        EXPECT_EQ(std::uint32_t(reported[i] - reported[i - 1]), 51u * 960u);
}

}  // namespace
}  // namespace lumbrane
