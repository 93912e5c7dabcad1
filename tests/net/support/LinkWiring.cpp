/*
 * Connects a MediaLink and a ReceiveLink in one process by passing their signalling between them
 * directly. wireCall starts the call, waits for each side's complete local description, splits off
 * the candidates and delivers the parts as broker-shaped JSON. The offer has to reach the receiver
 * before an answer can exist, so the steps run strictly in turn. EventCounter lets a test thread
 * wait for events reported from other threads, and the remaining helpers build raw RTP packets.
 */
#include "net/support/LinkWiring.h"

#include <algorithm>
#include <thread>

#include "net/MediaLink.h"
#include "net/ReceiveLink.h"
#include "net/SignalingPayloads.h"

namespace lumbrane::test {

using namespace std::chrono_literals;

rtc::Configuration loopbackRtcConfig()
{
    rtc::Configuration config;
    config.enableLoopbackOnly = true;
    return config;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. It
// runs on the calling thread, and one that blocks can overrun the deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::optional<SignalledDescription> gatheredLocalDescription(rtc::PeerConnection& pc,
                                                             std::chrono::milliseconds timeout)
{
    const bool complete = waitUntil(
        [&] {
            return pc.localDescription() && pc.gatheringState() == rtc::PeerConnection::GatheringState::Complete;
        },
        timeout);
    if (!complete)
        return std::nullopt;
    // Work on a copy, because extractCandidates removes the candidates from the description. It
    // must come before the string conversion, or the SDP would still contain them.
    rtc::Description description = *pc.localDescription();
    SignalledDescription out;
    out.candidates = description.extractCandidates();
    out.sdp = std::string(description);
    return out;
}

nlohmann::json brokerMessage(const std::string& type, const std::string& src, const nlohmann::json& payload)
{
    return {{"type", type}, {"src", src}, {"dst", "us"}, {"payload", payload}};
}

nlohmann::json answerMessage(const std::string& src, const std::string& connectionId, const std::string& sdp)
{
    return brokerMessage("ANSWER", src, mediaAnswerPayload(connectionId, sdp));
}

std::vector<nlohmann::json> candidateMessages(const std::string& src, const std::string& connectionId,
                                              const std::vector<rtc::Candidate>& candidates)
{
    std::vector<nlohmann::json> out;
    for (const auto& candidate : candidates)
        out.push_back(brokerMessage("CANDIDATE", src,
                                    candidatePayload(connectionId, "media", candidate.candidate(), candidate.mid())));
    return out;
}

bool wireCall(MediaLink& media, ReceiveLink& receive, const nlohmann::json& metadata,
              const Tamper& tamperOffer, const Tamper& tamperAnswer)
{
    MediaLink::Config config;
    config.rtcConfig = loopbackRtcConfig();
    config.peerId = "listener";
    config.metadata = metadata;
    media.call(nullptr, config);
    if (!media.pc)
        return false;
    const auto offer = gatheredLocalDescription(*media.pc);
    if (!offer)
        return false;
    // Passing on the caller's connectionId ties both ends to one call. An empty Tamper tests as
    // false, so the SDP then goes through unchanged.
    if (!receive.answer(nullptr, {loopbackRtcConfig(), "caller", media.connectionId,
                                 tamperOffer ? tamperOffer(offer->sdp) : offer->sdp, metadata}))
        return false;
    for (const auto& message : candidateMessages("caller", media.connectionId, offer->candidates))
        if (receive.matches(message))
            receive.handleSignal(message);

    const auto answer = gatheredLocalDescription(*receive.pc);
    if (!answer)
        return false;
    // The answer goes first in the list, since the caller needs the remote description before
    // remote candidates are of use to it.
    std::vector<nlohmann::json> toMedia{answerMessage("listener", media.connectionId,
                                                      tamperAnswer ? tamperAnswer(answer->sdp) : answer->sdp)};
    for (auto& message : candidateMessages("listener", media.connectionId, answer->candidates))
        toMedia.push_back(std::move(message));
    // A message the link does not recognise as its own is dropped silently; the return value does
    // not show it.
    for (const auto& message : toMedia)
        if (media.matches(message))
            media.handleSignal(message);
    return true;
}

void EventCounter::add(const std::string& name)
{
    std::lock_guard lock(mutex_);
    events_.push_back(name);
    // Wakes all waiters, as they may be waiting for different names.
    changed_.notify_all();
}

int EventCounter::count(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
}

// Events are never removed, so those added before the call count too; to wait for a second one,
// pass atLeast = 2. The predicate counts inline because count() would lock the same non-recursive
// mutex again.
bool EventCounter::waitFor(const std::string& name, int atLeast, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return std::count(events_.begin(), events_.end(), name) >= atLeast;
    });
}

std::vector<std::uint8_t> rtpPacket(std::uint8_t payloadType, std::uint16_t sequence, std::uint32_t timestamp,
                                    std::uint32_t ssrc, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> packet(12 + payload.size());
    // RTP version 2 with no padding, extension or contributing sources, which is what keeps the
    // header at 12 bytes.
    packet[0] = 0x80;
    // The top bit of this byte is the marker, so payload types up to 127 leave it clear.
    packet[1] = payloadType;
    // Network byte order: sequence 0x1234 is shifted by 8, then 0, giving 0x12, 0x34. The loop
    // below does the same with shifts 24, 16, 8, 0.
    for (int i = 0; i < 2; ++i)
        packet[2 + i] = std::uint8_t(sequence >> (8 * (1 - i)));
    for (int i = 0; i < 4; ++i)
    {
        packet[4 + i] = std::uint8_t(timestamp >> (8 * (3 - i)));
        packet[8 + i] = std::uint8_t(ssrc >> (8 * (3 - i)));
    }
    std::copy(payload.begin(), payload.end(), packet.begin() + 12);
    return packet;
}

rtc::binary asBinary(const std::vector<std::uint8_t>& bytes)
{
    rtc::binary out(bytes.size());
    // std::byte has no implicit conversion from an integer, so a plain copy would not compile.
    std::transform(bytes.begin(), bytes.end(), out.begin(), [](std::uint8_t b) { return std::byte(b); });
    return out;
}

}  // namespace lumbrane::test
