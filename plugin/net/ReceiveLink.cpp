#include "net/ReceiveLink.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <rtc/rtcpreceivingsession.hpp>

#include "net/CallMetadata.h"
#include "net/JsonRead.h"
#include "net/LinkSignals.h"
#include "net/Log.h"
#include "net/RtpHeader.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"

namespace lumbrane {
namespace {

std::atomic<double (*)()> packetHold{nullptr};

double steadyMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isOpus(const std::string& format)
{
    return std::equal(format.begin(), format.end(), "opus", "opus" + 4,
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The payload type under which the section carries Opus at 48 kHz; -1 when it has none.
int opusPayloadTypeOf(const rtc::Description::Media& media)
{
    for (int pt : media.payloadTypes())
        if (const auto* map = media.rtpMap(pt); map && isOpus(map->format) && map->clockRate == 48000)
            return pt;
    return -1;
}

}  // namespace

ReceiveLink::~ReceiveLink() { close(); }

bool ReceiveLink::answer(SignalingClient* signalingClient, const Config& config)
{
    signaling = signalingClient;
    peerId = config.peerId;
    connectionId = config.connectionId;
    metadata = config.metadata;

    std::string error;
    if (!audio.start(callFrameSamples(metadata), error))
        Log::error(prefix() + "decoder init failed: " + error);
    audio.onFrame = [this](const float* samples, int count) {
        if (onAudio)
            onAudio(samples, count);
    };
    startTimer();

    try
    {
        pc = std::make_shared<rtc::PeerConnection>(config.rtcConfig);
        Log::info(prefix() + "answering call from " + peerId + " ('" +
                  readStringOr(metadata, "name", "Remote stream") + "')");
        pc->onLocalDescription([this](rtc::Description d) { onLocalAnswer(d); });
        pc->onLocalCandidate([this](rtc::Candidate c) { onLocalCandidate(c); });
        pc->onStateChange([this](rtc::PeerConnection::State s) { onStateChange(s); });
        pc->onTrack([this](std::shared_ptr<rtc::Track> t) { onTrack(std::move(t)); });
    }
    catch (const std::exception& e)
    {
        Log::warn(prefix() + "could not answer: " + e.what());
        close();
        return false;
    }
    try
    {
        pc->setRemoteDescription(rtc::Description(config.sdp, "offer"));
    }
    catch (const std::exception& e)
    {
        Log::warn(prefix() + "bad OFFER sdp: " + e.what());
        return false;
    }
    return true;
}

void ReceiveLink::onLocalAnswer(const rtc::Description& description)
{
    if (description.type() != rtc::Description::Type::Answer)
        return;
    Log::info(prefix() + "sending ANSWER");
    if (signaling)
        signaling->send("ANSWER", peerId, mediaAnswerPayload(connectionId, std::string(description)));
}

void ReceiveLink::onLocalCandidate(const rtc::Candidate& candidate)
{
    sendLocalCandidate(signaling, peerId, connectionId, "media", candidate, prefix());
}

void ReceiveLink::onStateChange(rtc::PeerConnection::State state)
{
    Log::info(prefix() + "pc state -> " + peerStateNumber(state));
    // Nobody above shows why an audio link ended: the log says it.
    if (state == rtc::PeerConnection::State::Failed && pc)
        Log::warn(prefix() + "failed: " + connectionFailureCause(*pc));
    if (peerStateEndsLink(state) && onClosed)
        onClosed();
}

void ReceiveLink::onTrack(std::shared_ptr<rtc::Track> incoming)
{
    const rtc::Description::Media description = incoming->description();
    const int payloadType = opusPayloadTypeOf(description);
    {
        std::lock_guard lock(trackMutex);
        // One call carries one stream: a further section must not take over the decoder.
        if (track || description.type() != "audio")
        {
            Log::warn(prefix() + "ignoring extra " + description.type() + " track (mid " + incoming->mid() + ")");
            return;
        }
        opusPayloadType = payloadType;
        track = incoming;
    }
    if (payloadType < 0)
        Log::warn(prefix() + "track has no Opus format; nothing will be decoded");
    incoming->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
    incoming->onOpen([this] { onTrackOpen(); });
    incoming->onClosed([this] { onTrackClosed(); });
    incoming->onMessage([this](rtc::binary packet) { onRtpPacket(packet); }, nullptr);
}

std::shared_ptr<rtc::Track> ReceiveLink::heldTrack() const
{
    std::lock_guard lock(trackMutex);
    return track;
}

void ReceiveLink::onTrackOpen()
{
    Log::info(prefix() + "track OPEN — audio flowing");
    if (onOpen)
        onOpen();
}

void ReceiveLink::onTrackClosed()
{
    Log::info(prefix() + "track closed");
    if (onClosed)
        onClosed();
}

void ReceiveLink::setPacketHoldForTests(double (*holdMs)())
{
    packetHold.store(holdMs);
}

void ReceiveLink::onRtpPacket(const rtc::binary& packet)
{
    if (const auto hold = packetHold.load())
    {
        const double due = now() + std::max(0.0, hold());
        {
            std::lock_guard lock(timerMutex);
            if (timerStopping || heldBack.size() >= maxHeldBack)
                return;
            heldBack.emplace(due, packet);
        }
        timerWake.notify_all();
        return;
    }
    takePacket(packet);
}

std::vector<rtc::binary> ReceiveLink::takeDueHeldBack()
{
    std::vector<rtc::binary> due;
    const double at = now();
    while (!heldBack.empty() && heldBack.begin()->first <= at)
    {
        due.push_back(std::move(heldBack.begin()->second));
        heldBack.erase(heldBack.begin());
    }
    return due;
}

void ReceiveLink::takePacket(const rtc::binary& packet)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
    if (isRtcpPacket(bytes, packet.size()))
        return;
    const RtpHeader header = parseRtpHeader(bytes, packet.size());
    if (!header.valid || header.payloadSize == 0 || header.payloadType != opusPayloadType.load())
        return;
    std::lock_guard lock(audioMutex);
    audio.receive(header.sequence, header.ssrc, bytes + header.payloadOffset, header.payloadSize, now(),
                  static_cast<bool>(onAudio));
}

double ReceiveLink::now() const
{
    return clock ? clock() : steadyMs();
}

void ReceiveLink::startTimer()
{
    std::lock_guard lock(timerMutex);
    if (timer.joinable() || timerStopping)
        return;
    timer = std::thread([this] { runTimer(); });
}

void ReceiveLink::stopTimer()
{
    {
        std::lock_guard lock(timerMutex);
        timerStopping = true;
    }
    timerWake.notify_all();
    if (timer.joinable() && timer.get_id() != std::this_thread::get_id())
        timer.join();
}

void ReceiveLink::runTimer()
{
    // The rtc library has no timer of its own; half a frame keeps a concealed frame within
    // half a frame of its due time.
    double frameMs = 20.0;
    // How late this thread wakes on a loaded machine, a peak that fades over about ten seconds:
    // the link asks the slot for that much more in hand.
    double latenessMs = 0.0;
    // A wake now and then comes later than any seen in the last seconds; a wait that ends that
    // late leaves the slot dry, which costs far more than concealing a packet a little early.
    constexpr double unseenLatenessMs = 1.25;
    // When the audio asked to be checked next.
    double checkAtMs = now() + frameMs / 2.0;
    std::unique_lock lock(timerMutex);
    while (!timerStopping)
    {
        // A held-back packet due sooner than the next check wakes it early.
        double waitMs = std::clamp(checkAtMs - now(), 0.0, frameMs / 2.0);
        if (!heldBack.empty())
            waitMs = std::clamp(heldBack.begin()->first - now(), 0.0, waitMs);
        const auto asked = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(waitMs);
        const bool timedOut = timerWake.wait_until(lock, asked) == std::cv_status::timeout;
        if (timerStopping)
            break;
        if (timedOut)
        {
            const double late = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
            // A wake later than a frame (a suspended machine) is beyond what a floor can cover.
            latenessMs = std::max(std::min(late, frameMs), latenessMs * (1.0 - waitMs / 10000.0));
        }
        const auto due = takeDueHeldBack();
        lock.unlock();
        for (const auto& packet : due)
            takePacket(packet);
        {
            std::lock_guard audioLock(audioMutex);
            audio.setCheckLateness(latenessMs + unseenLatenessMs);
            const double checkedMs = now();
            audio.concealOverdue(checkedMs, static_cast<bool>(onAudio));
            frameMs = std::max(audio.frameSamples(), 1) / 48.0;
            checkAtMs = audio.nextCheckMs(checkedMs);
        }
        lock.lock();
    }
    heldBack.clear();
}

bool ReceiveLink::matches(const nlohmann::json& message) const
{
    return linkMatches(message, connectionId, peerId);
}

void ReceiveLink::handleSignal(const nlohmann::json& message)
{
    if (pc)
        applyLinkSignal(*pc, message, prefix(), false);
}

void ReceiveLink::close()
{
    // Before the callbacks go: the timer hands frames to onAudio.
    stopTimer();
    // First, so that no track can arrive once the held one is taken.
    if (pc)
        pc->resetCallbacks();
    std::shared_ptr<rtc::Track> held;
    {
        std::lock_guard lock(trackMutex);
        held = std::move(track);
        track.reset();
    }
    shutDownLink(pc, held);
}

}  // namespace lumbrane
