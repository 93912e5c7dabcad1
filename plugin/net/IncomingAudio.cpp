#include "net/IncomingAudio.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumbrane {
namespace {

// Payload buffers grow once to a size that fits any packet of a call, not step by step.
constexpr std::size_t payloadReserve = 1500;

}  // namespace

IncomingAudio::WaitLimit IncomingAudio::waitLimitFor(int frameSamples)
{
    // The gap's successor arrives two frames after the last packet went out; waiting for one
    // more packet would make three, more than the smallest playout buffer of a 5 or 10 ms stream
    // holds. So the stream stands still for at most two and a half frames: a packet that comes
    // early enough behind a gap still waits for its predecessor, otherwise the gap is concealed
    // at once. Streams of shorter frames are played from buffers that grow with the arrival
    // jitter, so their wait may grow by the jitter too; that keeps jittered packets in order.
    const double frameMs = std::max(frameSamples, 1) / 48.0;
    return {4, 2.5 * frameMs, frameSamples < 960 ? 1.0 : 0.0};
}

IncomingAudio::WaitLimit IncomingAudio::playoutWaitFor(int frameSamples)
{
    constexpr double longestTargetMs = 200.0;
    const double frameMs = std::max(frameSamples, 1) / 48.0;
    const auto packets = static_cast<std::size_t>(std::ceil(longestTargetMs / frameMs));
    return {std::max<std::size_t>(4, packets), JitterBuffer::noTimeLimit, 0.0};
}

int IncomingAudio::concealLimitFor(int frameSamples)
{
    return std::max(2, maxConcealedMs * 48 / std::max(frameSamples, 1));
}

bool IncomingAudio::start(int frameSamples, std::string& error, std::optional<WaitLimit> limit)
{
    announcedFrameSamples = std::clamp(frameSamples, 1, maxFrameSamples);
    currentFrameSamples = announcedFrameSamples;
    fixedWait = limit ? *limit : waitLimitFor(announcedFrameSamples);
    buffer = JitterBuffer(fixedWait.packets, fixedWait.ms, announcedFrameSamples / 48.0, fixedWait.jitterFactor);
    pcm.assign(static_cast<std::size_t>(channels) * maxFrameSamples, 0.0f);
    streamCarriesFec = false;
    outageFrames = 0;
    latePlayedInOutage = 0;
    playout.reset();
    ready = decoder.init({48000, channels}, error);
    return ready;
}

JitterBuffer::PushResult IncomingAudio::receive(std::uint16_t sequence, std::uint32_t ssrc,
                                                const std::uint8_t* payload, std::size_t size, double nowMs,
                                                bool playing)
{
    counters.packets.fetch_add(1, std::memory_order_relaxed);
    // A buffer the jitter buffer had back from an earlier packet: no allocation per packet.
    auto bytes = buffer.spareBuffer();
    if (bytes.capacity() < size)
        bytes.reserve(std::max(size, payloadReserve));
    bytes.assign(payload, payload + size);
    const auto result = buffer.push(sequence, std::move(bytes), ssrc, nowMs);
    switch (result)
    {
    case JitterBuffer::PushResult::late:
        counters.late.fetch_add(1, std::memory_order_relaxed);
        if (playoutDecides())
        {
            playout->noteMissedLate();
            if (playing && playLate(sequence, payload, size))
                counters.latePlayed.fetch_add(1, std::memory_order_relaxed);
        }
        break;
    case JitterBuffer::PushResult::duplicate:
        counters.duplicates.fetch_add(1, std::memory_order_relaxed);
        break;
    case JitterBuffer::PushResult::restarted:
        counters.restarts.fetch_add(1, std::memory_order_relaxed);
        // The old stream's history would colour the new one's first frames.
        decoder.reset();
        currentFrameSamples = announcedFrameSamples;
        outageFrames = 0;
        latePlayedInOutage = 0;
        break;
    case JitterBuffer::PushResult::stored:
        break;
    }
    applyWait();
    drain(nowMs, playing);
    concealForPlayout(nowMs, playing);
    noteWaiting();
    return result;
}

void IncomingAudio::noteWaiting()
{
    if (playout)
        playout->noteWaiting(static_cast<double>(buffer.heldSpan()) * currentFrameSamples / 48.0);
}

void IncomingAudio::applyWait()
{
    WaitLimit wait = fixedWait;
    if (playout)
    {
        wait = playoutWaitFor(announcedFrameSamples);
        // A buffer filling up to start plays nothing yet, so a gap costs only the start's
        // delay: it is waited on for as long as the buffer allows, not a fixed few frames.
        if (!playout->playing())
            wait.ms = std::max(playout->fillWaitMs(), fixedWait.ms);
    }
    buffer.setWait(wait.packets, wait.ms, wait.jitterFactor);
}

namespace {

// Host calls come a little early now and then.
constexpr double readMarginMs = 0.5;
// A timer asked to wake at a moment wakes a little after it.
constexpr double wakeMarginMs = 0.25;

}  // namespace

double IncomingAudio::playoutDeadlineMs(double nowMs) const
{
    const double frameMs = currentFrameSamples / 48.0;
    const double held = playout->heldMs();
    const double burst = playout->burstMs();
    // Not yet read: taken as read continuously, with a frame to spare.
    if (burst <= 0.0)
        return nowMs + held - frameMs / 2.0;
    // Each read takes up to a burst at once. A host whose bursts are all alike reads one a
    // burst's length after the other, so the first read to find less than a burst is the
    // short one; any other host is taken to read at its rate after the next burst. The reads
    // keep the host's clock: one that is late comes at any moment, and those after it come
    // on time, so a late read moves no deadline (one already passed gives up at once).
    const double nextRead = playout->nextReadMs() - readMarginMs;
    const double servedMs = playout->hostRegular() ? std::floor(held / burst) * burst : std::max(0.0, held - burst);
    return nextRead + servedMs;
}

double IncomingAudio::lastCheckMs(double nowMs) const
{
    return playoutDeadlineMs(nowMs) - checkLatenessMs - wakeMarginMs;
}

bool IncomingAudio::playoutCanWait(double nowMs) const
{
    return nowMs < lastCheckMs(nowMs);
}

double IncomingAudio::nextCheckMs(double nowMs) const
{
    // Wakes closer together than this would be a spin.
    constexpr double shortestWaitMs = 0.25;
    const double step = nowMs + 0.5 * currentFrameSamples / 48.0;
    if (!playoutDecides())
        return step;
    // A host that stopped reading gives no deadline to wake for; one a little late reads soon.
    if (playout->nextReadMs() < nowMs - std::max(2.0 * playout->burstMs(), 5.0))
        return step;
    // Woken just in time for the deadline, a wait lasts as long as the buffer allows.
    const double last = lastCheckMs(nowMs);
    return last > nowMs ? std::min(step, std::max(last, nowMs + shortestWaitMs)) : step;
}

void IncomingAudio::drain(double nowMs, bool playing)
{
    // Each pop takes one held packet, so this ends after at most the buffer's depth plus one.
    const bool wasReleasing = releasing;
    while (auto next = buffer.pop(nowMs))
    {
        if (next->lostBefore > 0)
        {
            counters.lost.fetch_add(static_cast<std::uint64_t>(next->lostBefore), std::memory_order_relaxed);
            releasing = true;
        }
        if (playing && ready && onFrame)
            play(*next);
        outageFrames = 0;
        latePlayedInOutage = 0;
        buffer.recycle(std::move(next->payload));
    }
    releasing = wasReleasing;
}

double IncomingAudio::overdueAllowanceMs() const
{
    const double frameMs = currentFrameSamples / 48.0;
    return 2.0 * buffer.jitterAllowanceMs() + 0.25 * frameMs + (streamCarriesFec ? frameMs : 0.0);
}

std::size_t IncomingAudio::concealOverdue(double nowMs, bool playing)
{
    applyWait();
    if (playout)
    {
        const std::size_t handed = concealForPlayout(nowMs, playing);
        noteWaiting();
        return handed;
    }
    std::size_t handed = 0;
    const double frameMs = currentFrameSamples / 48.0;
    const int limit = concealLimitFor(currentFrameSamples);
    // Each turn gives up one sequence number; an outage gives up no more than the limit.
    while (buffer.running() && outageFrames < limit)
    {
        // The frame's slot follows the previous frame's, so a long outage keeps its pace.
        const double slotMs = buffer.lastOutTime() + frameMs;
        if (nowMs < slotMs + overdueAllowanceMs() || !giveUpExpected(slotMs, nowMs, playing, handed))
            break;
    }
    return handed;
}

std::size_t IncomingAudio::concealForPlayout(double nowMs, bool playing)
{
    std::size_t handed = 0;
    const int limit = concealLimitFor(currentFrameSamples);
    // Each turn hands the buffer a frame (or stops), so the gauge it reads next has risen. The
    // outage limit is for a stream that stopped: with packets held behind, it still runs.
    while (playoutDecides() && buffer.running() && (outageFrames < limit || buffer.held() > 0))
    {
        // A frame is not made up ahead of its time. After frames handed out late (a give-up
        // that waited for the host's next read) the time since the last one out says too
        // little: the newest arrival tells when the packet was due.
        const double frameMs = currentFrameSamples / 48.0;
        const double slotMs = std::min(buffer.lastOutTime() + frameMs, buffer.expectedDueTime(frameMs));
        if ((nowMs < slotMs && buffer.held() == 0) || playoutCanWait(nowMs) ||
            !giveUpExpected(slotMs, nowMs, playing, handed))
            break;
    }
    return handed;
}

bool IncomingAudio::giveUpExpected(double slotMs, double nowMs, bool playing, std::size_t& handed)
{
    const auto* successor = buffer.heldSuccessor();
    if (!buffer.skipExpected(slotMs))
        return false;
    counters.lost.fetch_add(1, std::memory_order_relaxed);
    ++outageFrames;
    const bool wasReleasing = releasing;
    releasing = true;
    if (playing && ready && onFrame)
    {
        // The successor, when already here, describes this frame in its in-band FEC; once
        // used, its own pop finds no gap before it, so that FEC is not used twice.
        const int samples = successor ? decoder.recover(successor->data(), successor->size(), pcm.data(),
                                                        currentFrameSamples)
                                      : decoder.conceal(pcm.data(), currentFrameSamples);
        if (samples > 0)
        {
            countConcealed(successor && OpusDecoderHandle::carriesFec(successor->data(), successor->size()));
            hand(samples, true);
            ++handed;
        }
    }
    // Packets held behind the one given up follow at once.
    drain(nowMs, playing);
    releasing = wasReleasing;
    return true;
}

bool IncomingAudio::playLate(std::uint16_t sequence, const std::uint8_t* payload, std::size_t size)
{
    // Given up on when the buffer was about to run short, the packet's frame was made up in
    // time; dropping the packet now would leave the buffer that close to dry after every stall
    // of the path, so each later hiccup costs another give-up. Played before anything after it,
    // it gives the buffer back the frame that waiting would have kept: the stall then costs its
    // concealment once, and the buffer holds that much more.
    const std::int64_t behind = buffer.behindExpected(sequence);
    if (!ready || !onFrame || behind < 1 || behind > outageFrames - latePlayedInOutage)
        return false;
    if (playout->heldMs() + playout->waitingMs() >= playout->targetMs())
        return false;
    const int samples = decoder.decode(payload, size, pcm.data(), maxFrameSamples);
    if (samples <= 0)
        return false;
    // Only numbers after this one may follow it.
    latePlayedInOutage = outageFrames - static_cast<int>(behind) + 1;
    const bool wasReleasing = releasing;
    releasing = true;
    hand(samples, false);
    releasing = wasReleasing;
    return true;
}

void IncomingAudio::countConcealed(bool fromFec)
{
    counters.concealed.fetch_add(1, std::memory_order_relaxed);
    if (fromFec)
        counters.recovered.fetch_add(1, std::memory_order_relaxed);
}

void IncomingAudio::hand(int samples, bool madeUp)
{
    if (samples <= 0)
        return;
    if (releasing && playout)
        playout->noteReleased();
    PlayoutGauge::clearOffer();
    onFrame(pcm.data(), samples);
    // The buffer that took a made-up frame counts it, whoever decided the wait.
    if (const auto* offered = PlayoutGauge::offered(); madeUp && offered != nullptr)
        (*offered)->noteConcealed();
    adoptOfferedGauge();
}

void IncomingAudio::adoptOfferedGauge()
{
    const auto* offered = PlayoutGauge::offered();
    PlayoutGauge::clearOffer();
    if (offered == nullptr)
        playout.reset();
    else if (playout != *offered)
        playout = *offered;
}

void IncomingAudio::play(const JitterBuffer::Packet& packet)
{
    const auto* data = packet.payload.data();
    const std::size_t size = packet.payload.size();
    // One frame for every lost packet keeps the playout buffer where it was; the frame just
    // before this packet is the one its in-band FEC describes. Frames the timer already
    // concealed in this outage count against its limit.
    const int concealed =
        std::min(packet.lostBefore, std::max(0, concealLimitFor(currentFrameSamples) - outageFrames));
    if (concealed > 0)
    {
        for (int i = 0; i + 1 < concealed; ++i)
        {
            const int samples = decoder.conceal(pcm.data(), currentFrameSamples);
            if (samples > 0)
                countConcealed(false);
            hand(samples, true);
        }
        const int samples = decoder.recover(data, size, pcm.data(), currentFrameSamples);
        if (samples > 0)
            countConcealed(OpusDecoderHandle::carriesFec(data, size));
        hand(samples, true);
    }
    streamCarriesFec = OpusDecoderHandle::carriesFec(data, size);
    const int samples = decoder.decode(data, size, pcm.data(), maxFrameSamples);
    if (samples > 0)
    {
        currentFrameSamples = samples;
        hand(samples, false);
    }
}

}  // namespace lumbrane
