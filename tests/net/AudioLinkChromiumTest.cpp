/*
 * Connects our links to an RTCPeerConnection called "b" in Chromium and checks the sound in both
 * directions. The links get a null signalling client, so the test itself carries the offer, the
 * answer and the candidates between link and browser. In one test the browser analyses a tone that
 * we send; in the other the browser calls and the decoded stereo is collected here. In both,
 * descriptions are exchanged before candidates, and the browser's event position is marked before
 * the step that makes it produce candidates.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "net/MediaLink.h"
#include "net/ReceiveLink.h"
#include "net/support/LinkWiring.h"
#include "net/support/BrowserTone.h"
#include "net/support/Tone.h"
#include "support/BrowserPeer.h"

namespace lumbrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::BrowserPeer;

// Our links against a plain RTCPeerConnection in Chromium, the signalling carried by the test.
class AudioLinkChromium : public ::testing::Test
{
protected:
    void SetUp() override
    {
        browser = std::make_unique<BrowserPeer>();
        browser->call("rawCreate", {"b"});
    }

    void TearDown() override
    {
        // Closing may throw, for instance after a failed test; that must not keep the browser
        // object from being released below.
        try
        {
            browser->call("rawClose", {"b"});
        }
        catch (const std::exception&)
        {
        }
        browser.reset();
    }

    // Hands the browser's trickled candidates to a link until `done`.
    template <typename Link>
    void forwardBrowserCandidates(Link& link, size_t from, const std::function<bool()>& done)
    {
        // Each round waits up to 100 ms, so a silent browser holds this loop for about ten
        // seconds. It returns whether or not `done` came true, which is why the callers check for
        // the open event themselves.
        for (int i = 0; i < 100 && !done(); ++i)
        {
            auto event = browser->waitEvent([](const json& e) { return e.value("type", "") == "candidate"; }, 100ms,
                                            from);
            if (!event)
                continue;
            from = browser->mark();
            const rtc::Candidate candidate(event->value("candidate", std::string()), event->value("mid", std::string("0")));
            // The candidate is wrapped as a signalling message with the link's own connection id,
            // so it takes the same way in as one from a server.
            for (const auto& message : test::candidateMessages("browser", link.connectionId, {candidate}))
                link.handleSignal(message);
        }
    }

    void sendOurCandidates(const std::vector<rtc::Candidate>& candidates)
    {
        for (const auto& candidate : candidates)
            browser->call("rawAddCandidate", {"b", candidate.candidate(), candidate.mid()});
    }

    std::unique_ptr<BrowserPeer> browser;
};

TEST_F(AudioLinkChromium, BrowserHearsOurCall)
{
    // Declared before the link, so that it outlives the link whose callback uses it.
    test::EventCounter events;
    MediaLink link;
    link.onOpen = [&] { events.add("open"); };
    MediaLink::Config config;
    config.rtcConfig = test::loopbackRtcConfig();
    config.peerId = "browser";
    config.ssrc = 0x5EED1234;
    link.call(nullptr, config);
    // With no client to send the offer, it is read from the connection once gathering has
    // finished, together with the candidates.
    const auto offer = test::gatheredLocalDescription(*link.pc);
    ASSERT_TRUE(offer);

    const size_t from = browser->mark();
    const std::string answer = browser->call("rawAnswerCall", {"b", offer->sdp});
    link.handleSignal(test::answerMessage("browser", link.connectionId, answer));
    sendOurCandidates(offer->candidates);
    forwardBrowserCandidates(link, from, [&] { return events.count("open") > 0; });
    ASSERT_TRUE(events.waitFor("open"));

    test::ToneSender sender(link, 1000.0, 1000.0, 20, 3.0);
    std::this_thread::sleep_for(1500ms);
    const json heard = browser->call("analyse", {"b"});
    const json stats = browser->call("rtpStats", {"b"});

    // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
    EXPECT_NEAR(heard["level"].get<double>(), 0.5 / std::sqrt(2.0), 0.1) << heard.dump();
    EXPECT_NEAR(heard["pitch"].get<double>(), 1000.0, 15.0) << heard.dump();
    bool inbound = false;
    // The stream is recognised by the SSRC set in the config. At one packet per 20 ms, 1.5 s
    // brings about 75, so more than 40 leaves room for a slow start.
    for (const auto& row : stats)
        if (row.value("type", "") == "inbound-rtp" && row.value("ssrc", 0u) == 0x5EED1234u)
        {
            inbound = true;
            EXPECT_GT(row.value("packets", 0), 40) << row.dump();
        }
    EXPECT_TRUE(inbound) << stats.dump();
}

TEST_F(AudioLinkChromium, WeHearTheBrowsersCallInStereo)
{
    test::EventCounter events;
    std::mutex mutex;
    std::vector<float> heard;
    std::vector<int> frameSizes;
    ReceiveLink link;
    link.onOpen = [&] { events.add("open"); };
    link.onAudio = [&](const float* samples, int count) {
        std::lock_guard lock(mutex);
        // `count` is per channel and the samples are interleaved, hence twice as many floats.
        heard.insert(heard.end(), samples, samples + 2 * count);
        frameSizes.push_back(count);
    };

    const size_t from = browser->mark();
    // Different tones left and right make swapped or mixed channels show.
    const std::string offer = browser->call("rawOfferCall", {"b", {{"freq", 440}, {"rightFreq", 660}}});
    ASSERT_TRUE(link.answer(nullptr, {test::loopbackRtcConfig(), "browser", "mc_browser", offer,
                                      {{"name", "Browser"}, {"frameMs", 20}}}));
    const auto answer = test::gatheredLocalDescription(*link.pc);
    ASSERT_TRUE(answer);
    browser->call("rawSetAnswer", {"b", answer->sdp});
    sendOurCandidates(answer->candidates);
    forwardBrowserCandidates(link, from, [&] { return events.count("open") > 0; });
    ASSERT_TRUE(events.waitFor("open"));

    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        // Two seconds of stereo at 48 kHz: 192000 floats.
        return heard.size() >= 2u * 48000u * 2u;
    }));
    // Closed before the mutex is taken, so that an audio callback still waiting for the mutex can
    // finish.
    link.close();
    std::lock_guard lock(mutex);
    // 20 ms at 48 kHz.
    EXPECT_EQ(frameSizes.front(), 960);
    test::expectBrowserTone(heard);
}

}  // namespace
}  // namespace lumbrane
