/*
 * Runs our outgoing call against our own incoming link in one process and checks decoded audio,
 * quiet destruction and the reporting of a failed handshake. Call owns both links and records
 * their events and audio; connect() exchanges the signalling and waits until both ends are open.
 * The tests then read the shared log, telling the links apart by a prefix that contains the
 * connection id. Audio arrives through a callback, so `heard` and `frameSizes` are read under the
 * mutex.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "net/Log.h"
#include "net/MediaLink.h"
#include "net/OpusEncoderHandle.h"
#include "net/ReceiveLink.h"
#include "net/support/LinkWiring.h"
#include "net/support/Tone.h"
#include "support/LogWatch.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LogWatch;

// Our outgoing call answered by our incoming link, with the callbacks a room would set.
struct Call
{
    test::EventCounter events;
    std::mutex mutex;
    std::vector<float> heard;
    std::vector<int> frameSizes;
    // Last, so that the links go before what their callbacks touch.
    std::unique_ptr<MediaLink> media = std::make_unique<MediaLink>();
    std::unique_ptr<ReceiveLink> receive = std::make_unique<ReceiveLink>();

    Call()
    {
        media->onOpen = [this] { events.add("media open"); };
        media->onClosed = [this] { events.add("media closed"); };
        receive->onOpen = [this] { events.add("receive open"); };
        receive->onClosed = [this] { events.add("receive closed"); };
        receive->onAudio = [this](const float* samples, int count) {
            std::lock_guard lock(mutex);
            heard.insert(heard.end(), samples, samples + 2 * count);
            frameSizes.push_back(count);
        };
    }

    // True once the signalling went through and both ends reported open; a failed exchange returns
    // at once without waiting.
    bool connect(const json& metadata)
    {
        return test::wireCall(*media, *receive, metadata) && events.waitFor("media open") &&
               events.waitFor("receive open");
    }

    // Reads the id from the link, so a test that destroys the link has to take the prefix first.
    std::string mediaPrefix() const { return "media[" + media->connectionId + "]: "; }
    std::string receivePrefix() const { return "recv[" + receive->connectionId + "]: "; }
};

// Changes the first hex digit of each SHA-256 fingerprint: one that begins "A1:" becomes "01:",
// and "0C:" becomes "1C:". The description stays well formed, so it is accepted and the mismatch
// shows up in the handshake.
std::string withOtherFingerprint(std::string sdp)
{
    const std::string key = "a=fingerprint:sha-256 ";
    for (size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at + 1))
    {
        char& digit = sdp[at + key.size()];
        digit = digit == '0' ? '1' : '0';
    }
    return sdp;
}

TEST(AudioLinkPair, StereoToneArrivesDecodedInEveryLatencyMode)
{
    struct Case
    {
        const char* mode;
        int frameMs;
        bool lowDelay;
    };
    const Case cases[] = {{"compatible", 20, false}, {"low-latency", 10, true}, {"ultra-low", 5, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        // Created before the call, so the lines logged while connecting are caught too.
        LogWatch log;
        Call call;
        ASSERT_TRUE(call.connect({{"name", "Main"}, {"mode", c.mode}, {"frameMs", c.frameMs}}));
        // That makes 50, 25 and 12.5 ms for the three modes.
        EXPECT_DOUBLE_EQ(call.receive->audio.jitter().waitLimitMs(), 2.5 * c.frameMs) << "the wait follows the frame length";

        OpusEncoderHandle encoder;
        std::string error;
        ASSERT_TRUE(encoder.init({48000, 2, 256000, 10, false, 0, c.lowDelay}, error)) << error;
        // 48 samples per millisecond: 960, 480 or 240 per frame.
        const int frameSamples = 48 * c.frameMs;
        // 600 ms of sound in each mode, which is 30, 60 or 120 frames.
        const int frames = 600 / c.frameMs;
        std::vector<std::uint8_t> packet(1500);
        for (int i = 0; i < frames; ++i)
        {
            // The running sample offset lets the tone continue from one frame to the next; a
            // restart at each frame would add clicks and disturb the measured pitch.
            const auto pcm = test::stereoTone(frameSamples, 440.0, 1000.0, 0.5f, i * frameSamples);
            const int length = encoder.encode(pcm.data(), frameSamples, packet.data(), int(packet.size()));
            ASSERT_GT(length, 0);
            // The timestamp counts samples from the start of the call, the same offset as the
            // tone.
            call.media->sendFrame(packet.data(), size_t(length), std::uint32_t(i * frameSamples));
            // Far quicker than real time, so the receiver gets the 600 ms of sound as a fast run
            // of packets.
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(test::waitUntil([&] {
            std::lock_guard lock(call.mutex);
            return call.frameSizes.size() >= size_t(frames);
        }));

        std::lock_guard lock(call.mutex);
        // The wait above accepts more frames than were sent; this comparison also rejects extra,
        // missing or wrongly sized ones.
        EXPECT_EQ(call.frameSizes, std::vector<int>(size_t(frames), frameSamples));
        const double want[] = {440.0, 1000.0};
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto got = test::measureChannel(call.heard, channel, 4800);
            // Three percent is 13.2 Hz for the left tone and 30 Hz for the right.
            EXPECT_NEAR(got.hz, want[channel], 0.03 * want[channel]) << "channel " << channel;
            EXPECT_NEAR(got.rms, 0.5 / std::sqrt(2.0), 0.05) << "channel " << channel;
        }
        for (const auto& prefix : {call.mediaPrefix(), call.receivePrefix()})
        {
            EXPECT_GE(log.find("info", prefix + "track OPEN — audio flowing"), 0) << prefix;
            // State 2 is Connected in libdatachannel.
            EXPECT_GE(log.find("info", prefix + "pc state -> 2"), 0) << prefix;
        }
        EXPECT_GE(log.find("info", call.mediaPrefix() + "got ANSWER"), 0);
        EXPECT_GE(log.find("info", call.receivePrefix() + "sending ANSWER"), 0);
        EXPECT_GE(log.find("info", call.receivePrefix() + "answering call from caller ('Main')"), 0);
    }
}

// A link being destroyed reports nothing of its own closing, at whatever stage it is.
TEST(AudioLinkPair, DestroyingALinkReportsNothing)
{
    const bool verbose = Log::instance().isVerbose();
    // Detailed lines count as well: with them switched off, a link that still logs at that level
    // would go unnoticed.
    Log::instance().setVerbose(true);
    struct Case
    {
        const char* name;
        bool connected;
        bool mediaFirst;
    };
    const Case cases[] = {
        {"calling, caller goes", false, true},
        {"connected, caller goes", true, true},
        {"connected, answerer goes", true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Call call;
        if (c.connected)
            ASSERT_TRUE(call.connect(json::object()));
        else
        {
            // Waiting for the offer line makes sure the link is destroyed in the middle of a call
            // and not before it has begun.
            LogWatch calling;
            call.media->call(nullptr, {test::loopbackRtcConfig(), "listener"});
            ASSERT_TRUE(test::waitUntil([&] { return calling.find("info", call.mediaPrefix() + "sending OFFER") >= 0; }));
        }
        // In the case that is not connected no offer reaches this link, so it has no connection
        // and nothing to check; the steps below skip it.
        if (!call.receive->pc)
            call.receive.reset();

        // Takes either link's pointer. The closed count is read before the reset, so a callback
        // fired by the destruction itself is noticed, while the log is watched from after the
        // reset.
        auto destroy = [&](auto& link, const std::string& prefix, const std::string& closed) {
            const int closedBefore = call.events.count(closed);
            // A handler already running when the reset began may still finish its line; the
            // reset waits for it. Nothing may come once the link is gone.
            link.reset();
            LogWatch log;
            std::this_thread::sleep_for(100ms);
            // front() is evaluated when the check fails, which is when there is a line to show.
            EXPECT_TRUE(log.texts(prefix).empty()) << log.texts(prefix).front();
            EXPECT_EQ(call.events.count(closed), closedBefore);
        };
        // Copied now, since the links are gone by the time the prefixes are compared.
        const std::string mediaPrefix = call.mediaPrefix();
        const std::string receivePrefix = call.receive ? call.receivePrefix() : "";
        // The far end hears of the close and reports it twice (track and connection) before
        // its own destruction, which then reports nothing more.
        if (c.mediaFirst)
            destroy(call.media, mediaPrefix, "media closed");
        if (call.receive)
        {
            if (c.connected && c.mediaFirst)
                EXPECT_TRUE(call.events.waitFor("receive closed", 2));
            destroy(call.receive, receivePrefix, "receive closed");
        }
        // Reached with a link when the answerer went first; the roles are then the reverse of
        // those above.
        if (call.media)
        {
            EXPECT_TRUE(call.events.waitFor("media closed", 2));
            destroy(call.media, mediaPrefix, "media closed");
        }
    }
    Log::instance().setVerbose(verbose);
}

// A peer whose certificate does not match its description fails the connection: the state is
// logged by number, the log names the failed handshake, and the owner hears of it.
TEST(AudioLinkPair, FailedConnectionIsReported)
{
    struct Case
    {
        const char* name;
        bool tamperOffer;
    };
    for (const Case& c : {Case{"answer with another fingerprint", false}, Case{"offer with another one", true}})
    {
        SCOPED_TRACE(c.name);
        LogWatch log;
        Call call;
        const test::Tamper tamper = withOtherFingerprint;
        // Exactly one of the two descriptions is altered. A forged offer is checked by the
        // answering link, a forged answer by the calling one.
        ASSERT_TRUE(test::wireCall(*call.media, *call.receive, json::object(), c.tamperOffer ? tamper : nullptr,
                                   c.tamperOffer ? nullptr : tamper));
        // The side that checks the forged fingerprint fails; the other one may close instead.
        const std::string failing = c.tamperOffer ? "receive closed" : "media closed";
        const std::string prefix = c.tamperOffer ? call.receivePrefix() : call.mediaPrefix();
        ASSERT_TRUE(call.events.waitFor(failing, 1, 20s));
        // State 4 is Failed in libdatachannel.
        EXPECT_GE(log.find("info", prefix + "pc state -> 4"), 0);
        EXPECT_TRUE(test::waitUntil([&] { return log.find("WARN", prefix + "failed: secure handshake failed") >= 0; }));
        // find() gives -1 when no such line was logged.
        EXPECT_EQ(log.find("info", prefix + "track OPEN — audio flowing"), -1);
        EXPECT_EQ(call.events.count("media open") + call.events.count("receive open"), 0);
    }
}

}  // namespace
}  // namespace lumbrane
