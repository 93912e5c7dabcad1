/*
 * Tests how a ReceiveLink answers an offer and turns incoming RTP into decoded stereo frames for
 * onAudio. Most tests use FedLink, which answers a fixture offer, waits for the track and then
 * hands RTP packets directly to the link, with a clock that the test sets. Loss, reordering and
 * restarts therefore depend on the chosen sequence numbers and times and not on a network. The
 * last test instead connects a real PeerConnection as the caller and sends two tracks. In both
 * setups audio can arrive on another thread, which decides when results may be read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <rtc/rtc.hpp>

#include "net/OpusDecoderHandle.h"
#include "net/OpusEncoderHandle.h"
#include "net/ReceiveLink.h"
#include "net/support/LinkWiring.h"
#include "net/support/Tone.h"
#include "rtc/support/SdpFixtures.hpp"
#include "support/LogWatch.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rtc::impl::test::replaced;
using rtc::impl::test::sdpFixture;
using test::LogWatch;
using Packet = std::vector<std::uint8_t>;

// The browser's offer with Opus moved to another payload type. 72 is one an RTCP sender report
// (type 200) would read as, had it been taken for RTP.
std::string offerWithOpusAt(int payloadType)
{
    // The payload type is named in the media line, in the attributes that describe it and in the
    // format line of type 63, and all must change together or the offer contradicts itself.
    // Matching the number together with its surrounding text keeps an unrelated 111 from being
    // changed.
    const std::string pt = std::to_string(payloadType);
    std::string offer = replaced(sdpFixture("media-offer"), "SAVPF 111 63", "SAVPF " + pt + " 63");
    for (const char* attribute : {"a=rtpmap:", "a=rtcp-fb:", "a=fmtp:"})
        offer = replaced(offer, std::string(attribute) + "111", attribute + pt);
    return replaced(offer, "a=fmtp:63 111/111", "a=fmtp:63 " + pt + "/" + pt);
}

// Opus packets of a stereo tone, frame after frame.
std::vector<Packet> encodeTone(int count, int frameSamples, double hz)
{
    OpusEncoderHandle encoder;
    std::string error;
    EXPECT_TRUE(encoder.init({}, error)) << error;
    std::vector<Packet> packets;
    for (int i = 0; i < count; ++i)
    {
        // The last argument moves the start on by one frame each time, so the tone runs on across
        // packets. With 960-sample frames, packet 3 starts at sample 2880.
        const auto pcm = test::stereoTone(frameSamples, hz, hz, 0.5f, i * frameSamples);
        std::uint8_t packet[1500];
        const int length = encoder.encode(pcm.data(), frameSamples, packet, int(sizeof packet));
        EXPECT_GT(length, 0);
        // A failed encode yields an empty packet instead of a range that ends before it begins.
        // The vector still gets one entry per frame, so tests can index it by packet number.
        packets.emplace_back(packet, packet + std::max(length, 0));
    }
    return packets;
}

// What a fresh decoder makes of one packet: the first frame of a stream decoded from scratch.
std::vector<float> decodedFresh(const Packet& packet)
{
    OpusDecoderHandle decoder;
    std::string error;
    EXPECT_TRUE(decoder.init({}, error));
    std::vector<float> pcm(2 * ReceiveLink::maxFrameSamples);
    const int samples = decoder.decode(packet.data(), packet.size(), pcm.data(), ReceiveLink::maxFrameSamples);
    // Cuts the buffer to what was decoded, two floats per sample, or to nothing on failure, so the
    // result can be compared with a received frame as a whole.
    pcm.resize(size_t(2 * std::max(samples, 0)));
    return pcm;
}

// The link's clock in the tests: it moves only when a test moves it.
std::atomic<double> fakeNowMs{0.0};
// The clock value is one global shared by all links and is set back to 0 by the FedLink
// constructor. It is atomic because the link's timer reads it while the test thread writes it.
double fakeClock() { return fakeNowMs.load(); }

// A link that answered an offer and is fed packets by hand, as its track would hand them over.
struct FedLink
{
    static constexpr std::uint32_t ssrc = 0x11223344;
    // One entry per call of onAudio, decoded or concealed. Declared before link so that it is
    // destroyed after it, as the callback writes here.
    std::vector<std::vector<float>> frames;
    ReceiveLink link;

    explicit FedLink(const json& metadata, int payloadType = 111, bool listening = true)
    {
        fakeNowMs = 0.0;
        // Set before the offer is answered, so that the link does not begin on another clock.
        link.setClock(&fakeClock);
        if (listening)
            link.onAudio = [this](const float* samples, int count) {
                frames.emplace_back(samples, samples + 2 * count);
            };
        EXPECT_TRUE(link.answer(nullptr, {test::loopbackRtcConfig(), "caller", "mc_fed",
                                          offerWithOpusAt(payloadType), metadata}));
        // The track may turn up only after answer() has returned; feeding starts once the link
        // holds it.
        EXPECT_TRUE(test::waitUntil([&] { return link.heldTrack() != nullptr; }));
    }

    void feed(std::uint8_t payloadType, std::uint16_t sequence, const Packet& payload,
              std::uint32_t source = ssrc)
    {
        // The timestamp follows from the sequence number at 960 samples per packet, whatever frame
        // size the metadata names. Tests read frames right after this call, so a packet that is
        // due must be decoded before it returns.
        link.onRtpPacket(test::asBinary(test::rtpPacket(payloadType, sequence, 960u * sequence, source, payload)));
    }
};

TEST(ReceiveLink, AnswerReadsTheCallMetadata)
{
    struct Case
    {
        const char* metadata;
        int frameSamples;
        double waitMs;  // how long a gap may hold the stream: two and a half frames
        const char* name;
    };
    // Milliseconds become samples at 48 per ms, so 10 gives 480 and a wait of 25 ms. A huge value
    // is capped at 120 ms: 5760 samples and a wait of 300 ms. Negative values, numbers given as
    // strings and metadata that is not an object fall back to 20 ms, and a missing or non-string
    // name to "Remote stream".
    const Case cases[] = {
        {R"({"frameMs":10,"mode":"low-latency","name":"Guitar"})", 480, 25.0, "Guitar"},
        {R"({"frameMs":5,"mode":"ultra-low"})", 240, 12.5, "Remote stream"},
        {R"({"frameMs":20,"mode":"compatible"})", 960, 50.0, "Remote stream"},
        {R"({"frameMs":2147483647,"mode":"ULTRA-LOW"})", 5760, 300.0, "Remote stream"},
        {R"({"frameMs":-5,"name":5})", 960, 50.0, "Remote stream"},
        {R"({"frameMs":"10","mode":3})", 960, 50.0, "Remote stream"},
        {R"(["frameMs",10])", 960, 50.0, "Remote stream"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.metadata);
        // A fresh log for each case, because the same call id is used throughout and an earlier
        // case's lines would satisfy the searches.
        LogWatch log;
        ReceiveLink link;
        ASSERT_TRUE(link.answer(nullptr, {test::loopbackRtcConfig(), "caller", "mc_meta", sdpFixture("media-offer"),
                                          json::parse(c.metadata)}));
        EXPECT_EQ(link.audio.frameSamples(), c.frameSamples);
        EXPECT_DOUBLE_EQ(link.audio.jitter().waitLimitMs(), c.waitMs);
        EXPECT_TRUE(link.audio.decoderReady());
        // Room for the longest Opus packet, 2 * 5760 floats, whatever frame length was announced,
        // as a sender may use longer frames than it said.
        EXPECT_EQ(link.audio.pcmFloats(), 11520u);
        EXPECT_GE(log.find("info", std::string("recv[mc_meta]: answering call from caller ('") + c.name + "')"), 0);
        // The answer is sent some time after answer() returns, so its log line has to be waited
        // for.
        ASSERT_TRUE(test::waitUntil([&] { return log.find("info", "recv[mc_meta]: sending ANSWER") >= 0; }));
    }
}

TEST(ReceiveLink, RefusedOfferIsReported)
{
    const std::string offer = sdpFixture("media-offer");
    // The attribute is renamed and not cut out, which leaves the rest of the SDP intact. WebRTC
    // needs the fingerprint to check the peer's DTLS certificate, so such an offer must be refused
    // although it otherwise parses.
    const std::string noFingerprint =
        replaced(replaced(offer, "a=fingerprint:sha-256 05:FD", "a=x-no-fingerprint:05:FD"),
                 "a=fingerprint:sha-256 05:FD", "a=x-no-fingerprint:05:FD");
    for (const std::string& sdp : {std::string(), std::string("garbage"), noFingerprint})
    {
        LogWatch log;
        ReceiveLink link;
        EXPECT_FALSE(link.answer(nullptr, {test::loopbackRtcConfig(), "caller", "mc_bad", sdp}));
        const auto warnings = log.texts("recv[mc_bad]: bad OFFER sdp: ");
        // Exactly one line: a refusal must be neither silent nor reported twice.
        EXPECT_EQ(warnings.size(), 1u) << sdp.substr(0, 20);
    }
}

TEST(ReceiveLink, JitterAndLossTable)
{
    struct Case
    {
        const char* name;
        const char* mode;
        std::vector<int> sequences;
        size_t frames;  // decoded plus concealed
    };
    // The clock stays at 0, so a gap is given up by the number of packets held behind it, never by
    // time. Four held packets still wait: 0, 2, 3, 4, 5 gives one frame. The fifth releases them:
    // 0, 1, 3 to 7 gives two frames, one concealed and five decoded, 8 in all. Two lost packets
    // give 2 + 2 + 5 = 9.
    const Case cases[] = {
        {"in order", "compatible", {0, 1, 2, 3, 4}, 5},
        {"reordered", "compatible", {0, 2, 1, 3}, 4},
        {"one lost: one concealed", "compatible", {0, 1, 3, 4, 5, 6, 7}, 8},
        {"two lost: two concealed", "compatible", {0, 1, 4, 5, 6, 7, 8}, 9},
        {"ten lost: 80 ms concealed", "compatible", {0, 11, 12, 13, 14, 15}, 10},
        {"still waiting for the gap", "compatible", {0, 2, 3, 4, 5}, 1},
        {"ultra-low waits as many packets", "ultra-low", {0, 2, 3, 4, 5}, 1},
        {"duplicate decoded once", "compatible", {0, 1, 1, 2}, 3},
        {"late after the gap was given up", "compatible", {0, 2, 3, 4, 5, 6, 1}, 7},
        {"wrap-around", "compatible", {65534, 65535, 0, 1}, 4},
    };
    const auto packets = encodeTone(20, 960, 440.0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FedLink fed(json{{"frameMs", 20}, {"mode", c.mode}});
        // The index wraps within the 20 encoded packets, so sequence 65534 uses packet 14. Which
        // audio is fed does not matter here, as only frames are counted.
        for (int sequence : c.sequences)
            fed.feed(111, std::uint16_t(sequence), packets[size_t(sequence) % packets.size()]);
        // Concealment after a long gap is limited: with ten packets lost only four frames of 20 ms
        // are filled in, so 1 + 4 + 5 makes 10. A packet that arrives after its gap was given up
        // adds nothing.
        EXPECT_EQ(fed.frames.size(), c.frames);
        for (const auto& frame : fed.frames)
            EXPECT_EQ(frame.size(), 2u * 960u);
    }
}

// A gap holds the stream up only as long as the link's clock allows: the packet after it, arriving
// two frames after the last one went out, is handed over at once with the gap concealed.
TEST(ReceiveLink, GapWaitIsMeasuredOnTheLinksClock)
{
    const auto packets = encodeTone(6, 960, 440.0);
    FedLink fed(json{{"frameMs", 20}, {"mode", "compatible"}});
    fed.feed(111, 0, packets[0]);
    fakeNowMs = 40.0;
    fed.feed(111, 2, packets[2]);
    // Packet 0, a concealed frame in place of packet 1, and packet 2.
    EXPECT_EQ(fed.frames.size(), 3u);
    EXPECT_EQ(fed.link.audio.stats().lost, 1u);
    EXPECT_EQ(fed.link.audio.stats().concealed, 1u);
    // The real packet 1 comes after its place was filled, so it is counted as late and must not be
    // played behind packet 2.
    fed.feed(111, 1, packets[1]);
    EXPECT_EQ(fed.link.audio.stats().late, 1u);
    EXPECT_EQ(fed.frames.size(), 3u);
}

// The link's timer conceals a frame whose packet is overdue on the link's clock, with no packet
// arriving; once the link is closed it hands over nothing more.
TEST(ReceiveLink, TimerConcealsOverdueFramesUntilClosed)
{
    const auto packets = encodeTone(2, 960, 440.0);
    FedLink fed(json{{"frameMs", 20}, {"mode", "compatible"}});
    fed.feed(111, 0, packets[0]);
    fakeNowMs = 20.0;
    fed.feed(111, 1, packets[1]);
    // Four frame lengths after the last packet. No further packet is fed, so whatever is concealed
    // from here on is the timer's work.
    fakeNowMs = 100.0;
    EXPECT_TRUE(test::waitUntil([&] { return fed.link.audio.stats().concealed.load() >= 2; }))
        << "no frame concealed without a packet";
    // While the link is open its timer may append to frames from another thread, so the test polls
    // only the atomic counter and reads the vector after closing.
    fed.link.close();
    const auto frames = fed.frames.size();
    // The two fed packets plus each concealed frame, with none counted but not handed over.
    EXPECT_EQ(frames, 2 + fed.link.audio.stats().concealed.load());
    fakeNowMs = 1000.0;
    // The clock jumped far ahead, so a timer that still ran would find frames overdue; the
    // real-time pause gives it the chance to do so.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fed.frames.size(), frames) << "a frame after close";
}

// Only RTP of the payload type our answer kept reaches the decoder; RTCP never does, even when
// its packet type reads as that payload type.
TEST(ReceiveLink, OnlyTheAnsweredOpusPayloadTypeIsDecoded)
{
    const auto packets = encodeTone(12, 960, 440.0);
    FedLink fed(json{{"frameMs", 20}}, 72);
    for (int sequence = 100; sequence < 105; ++sequence)
        fed.feed(72, std::uint16_t(sequence), packets[size_t(sequence - 100)]);
    ASSERT_EQ(fed.frames.size(), 5u);

    // It carries the next number in sequence, so it would be played at once if its payload type
    // were not checked.
    fed.feed(111, 105, packets[5]);
    EXPECT_EQ(fed.frames.size(), 5u) << "payload type 111 was not answered";

    // A sender report laid out so that, read as RTP, it would be packet 105 of this stream.
    Packet report = test::rtpPacket(72, 105, 0, FedLink::ssrc, {0x03});
    // 200 is 128 + 72: read as RTP, the byte means marker bit set and payload type 72, so the
    // payload type alone cannot tell this report from audio.
    report[1] = 200;
    fed.link.onRtpPacket(test::asBinary(report));
    EXPECT_EQ(fed.frames.size(), 5u);

    const Packet padded = [&] {
        // The last payload byte gives the padding length, 3, which is all there is, so no audio is
        // left once padding is removed.
        Packet p = test::rtpPacket(72, 105, 0, FedLink::ssrc, {0, 0, 3});
        p[0] |= 0x20;  // padding takes the whole payload
        return p;
    }();
    fed.link.onRtpPacket(test::asBinary(padded));
    // Four bytes are less than the 12-byte fixed RTP header.
    fed.link.onRtpPacket(test::asBinary(Packet{0x80, 72, 0, 105}));
    EXPECT_EQ(fed.frames.size(), 5u) << "empty and truncated packets are dropped";

    // Had any of the dropped packets been taken as number 105, the real one would now be a
    // duplicate or late and the total would stay below 10.
    for (int sequence = 105; sequence < 110; ++sequence)
        fed.feed(72, std::uint16_t(sequence), packets[size_t(sequence - 100)]);
    EXPECT_EQ(fed.frames.size(), 10u) << "packet 105 must still be awaited";
}

// A sender that starts over (new SSRC, or numbers gone back for good) gets a fresh decoder: its
// first frame comes out exactly as a new decoder makes it.
TEST(ReceiveLink, RestartedSenderGetsAFreshDecoder)
{
    const auto first = encodeTone(10, 960, 440.0);
    const auto second = encodeTone(60, 960, 1000.0);
    struct Case
    {
        const char* name;
        std::uint32_t secondSsrc;
        int lateBefore;  // packets of the second stream that are late before it takes over
    };
    // With a new SSRC the first packet takes over at once. With the same SSRC, numbers 10 to 58
    // look late compared with 1009, and the fiftieth such packet, number 59, is taken as a
    // restart.
    const Case cases[] = {
        {"new SSRC", 0x55667788, 0},
        {"numbers gone back", FedLink::ssrc, 49},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FedLink fed(json{{"frameMs", 20}});
        for (int i = 0; i < 10; ++i)
            fed.feed(111, std::uint16_t(1000 + i), first[size_t(i)]);
        ASSERT_EQ(fed.frames.size(), 10u);

        for (int i = 0; i < c.lateBefore; ++i)
            fed.feed(111, std::uint16_t(10 + i), second[size_t(i)], c.secondSsrc);
        EXPECT_EQ(fed.frames.size(), 10u) << "late packets are dropped until the run is long enough";

        const Packet& restart = second[size_t(c.lateBefore)];
        fed.feed(111, std::uint16_t(10 + c.lateBefore), restart, c.secondSsrc);
        ASSERT_EQ(fed.frames.size(), 11u);
        // Compared sample for sample: a decoder still holding the 440 Hz history would give
        // different values for the same packet.
        EXPECT_EQ(fed.frames.back(), decodedFresh(restart)) << "the first stream's history leaked in";

        // The packet after the restart must follow on directly, which shows that the expected
        // sequence number moved along with the new stream.
        fed.feed(111, std::uint16_t(11 + c.lateBefore), second[size_t(c.lateBefore + 1)], c.secondSsrc);
        EXPECT_EQ(fed.frames.size(), 12u) << "the new stream goes on in order";
    }
}

// The metadata announces 960 samples but the packets hold 480, and the link takes over the real
// size when it decodes. A size still at 960 therefore proves that nothing was decoded.
TEST(ReceiveLink, NothingIsDecodedWithoutAListener)
{
    const auto packets = encodeTone(6, 480, 440.0);
    FedLink silent(json{{"frameMs", 20}}, 111, false);
    FedLink heard(json{{"frameMs", 20}});
    for (int sequence = 0; sequence < 6; ++sequence)
    {
        silent.feed(111, std::uint16_t(sequence), packets[size_t(sequence)]);
        heard.feed(111, std::uint16_t(sequence), packets[size_t(sequence)]);
    }
    EXPECT_EQ(silent.link.audio.frameSamples(), 960) << "a frame was decoded for nobody";
    EXPECT_EQ(heard.link.audio.frameSamples(), 480);
    EXPECT_EQ(heard.frames.size(), 6u);
}

// A call offering two audio streams: the first is the call's stream, the second changes nothing.
TEST(ReceiveLink, FirstAudioTrackIsTheStream)
{
    // Declared ahead of the caller and the link, whose callbacks hold references to these objects,
    // so they are destroyed last.
    test::EventCounter events;
    std::mutex mutex;
    std::vector<float> heard;
    auto caller = std::make_shared<rtc::PeerConnection>(test::loopbackRtcConfig());
    struct Sender
    {
        std::shared_ptr<rtc::RtpPacketizationConfig> config;
        std::shared_ptr<rtc::Track> track;
        std::vector<Packet> packets;
    };
    std::vector<Sender> senders;
    // Different SSRCs keep the streams apart, and different tones show in the decoded audio which
    // one was played.
    for (auto [mid, ssrc, hz] : {std::tuple{"first", 0x1111u, 440.0}, std::tuple{"second", 0x2222u, 1000.0}})
    {
        rtc::Description::Audio audio(mid, rtc::Description::Direction::SendOnly);
        audio.addOpusCodec(111);
        audio.addSSRC(ssrc, "caller", "caller-audio", mid);
        Sender sender{std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "caller", 111, 48000),
                      caller->addTrack(audio), encodeTone(50, 960, hz)};
        sender.track->setMediaHandler(std::make_shared<rtc::OpusRtpPacketizer>(sender.config));
        sender.track->onOpen([&events] { events.add("sender open"); });
        senders.push_back(std::move(sender));
    }
    // Comes after both tracks were added, so that a single offer describes the two of them.
    caller->setLocalDescription();
    const auto offer = test::gatheredLocalDescription(*caller);
    ASSERT_TRUE(offer);

    LogWatch log;
    ReceiveLink link;
    link.onOpen = [&] { events.add("open"); };
    link.onAudio = [&](const float* samples, int count) {
        // onAudio runs on another thread than the test, so each access to heard while the link is
        // open takes the mutex.
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), samples, samples + 2 * count);
    };
    ASSERT_TRUE(link.answer(nullptr, {test::loopbackRtcConfig(), "caller", "mc_two", offer->sdp}));
    for (const auto& message : test::candidateMessages("caller", "mc_two", offer->candidates))
        link.handleSignal(message);
    const auto answer = test::gatheredLocalDescription(*link.pc);
    ASSERT_TRUE(answer);
    caller->setRemoteDescription(rtc::Description(answer->sdp, "answer"));
    for (const auto& candidate : answer->candidates)
        caller->addRemoteCandidate(candidate);
    // Both senders and the link must be open before anything is sent; a packet lost at the start
    // would leave the total short of 50 frames.
    ASSERT_TRUE(events.waitFor("sender open", 2));
    ASSERT_TRUE(events.waitFor("open"));

    for (size_t i = 0; i < 50; ++i)
    {
        for (auto& sender : senders)
        {
            // The packetizer writes this value into the packet, so it is set by hand before each
            // send: 960 samples per 20 ms frame.
            sender.config->timestamp = std::uint32_t(960 * i);
            sender.track->send(reinterpret_cast<const rtc::byte*>(sender.packets[i].data()), sender.packets[i].size());
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        // Fifty stereo frames of 960 samples, 96000 floats.
        return heard.size() >= 2u * 960u * 50u;
    }));
    ASSERT_TRUE(link.heldTrack());
    EXPECT_EQ(link.heldTrack()->mid(), "first");
    // Closed before the result is judged, so that nothing is added to heard afterwards, and before
    // the lock is taken, so that no callback is left waiting for it.
    link.close();

    EXPECT_GE(log.find("WARN", "recv[mc_two]: ignoring extra audio track (mid second)"), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.size(), 2u * 960u * 50u) << "the second stream's packets reached the decoder";
    const auto left = test::measureChannel(heard, 0, 4800);
    // The second track's 1000 Hz lies far outside these bounds, so its audio could not pass for
    // the first track's.
    EXPECT_NEAR(left.hz, 440.0, 15.0);
    EXPECT_NEAR(left.rms, 0.5 / std::sqrt(2.0), 0.1);
    // The open callbacks refer to the local event counter, so they are removed before it goes out
    // of scope.
    caller->resetCallbacks();
    for (auto& sender : senders)
        sender.track->resetCallbacks();
}

}  // namespace
}  // namespace lumbrane
