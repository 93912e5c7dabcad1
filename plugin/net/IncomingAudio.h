#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/JitterBuffer.h"
#include "net/OpusDecoderHandle.h"
#include "net/PlayoutGauge.h"

namespace lumbrane {

// Turns one call's received Opus payloads into a continuous run of 48 kHz stereo frames, one
// for every packet sent: sequence order within a wait short enough for the playout buffer to
// ride out, every lost frame concealed (the last one of a gap from the next packet's in-band
// FEC, the ones before it by loss concealment), then the packet's own frame. A frame whose
// packet is overdue is concealed on time through concealOverdue, so a run of losses does not
// leave the playout buffer without frames until the next packet comes.
//
// While the buffer that takes the frames names its gauge (PlayoutGauge), the wait for a missing
// packet lasts as long as that buffer can ride it out: when playing, the packet is given up
// only once waiting any longer could leave a host read short (playoutCanWait); while
// it fills up to start, for as long as its target. Without a gauge a fixed wait applies.
// A packet given up on that still comes before anything after it has played is played too
// while that buffer is short of its target: a stall then leaves the buffer fuller, not dry.
// Used by one thread at a time; the caller serialises packets and its timer.
class IncomingAudio
{
public:
    // The largest Opus frame, 120 ms: what the decoding buffer holds per channel.
    static constexpr int maxFrameSamples = 5760;
    static constexpr int channels = 2;
    // A gap longer than this is an outage, not a loss: handing all of it over at once as
    // concealment would only pile stale audio into the playout buffer.
    static constexpr int maxConcealedMs = 80;

    // How long a gap may hold the stream up, for a stream of the given frame length: packets
    // held behind it, and the time since the last packet went out, lengthened by jitterFactor
    // times the measured arrival jitter.
    struct WaitLimit
    {
        std::size_t packets = 4;
        double ms = JitterBuffer::noTimeLimit;
        double jitterFactor = 0.0;
    };
    static WaitLimit waitLimitFor(int frameSamples);
    // The limit while the playout buffer's gauge decides: only a bound on what may pile up
    // behind a gap, the longest target a buffer takes.
    static WaitLimit playoutWaitFor(int frameSamples);
    // Frames concealed for one gap at most.
    static int concealLimitFor(int frameSamples);

    // Counters, read from any thread.
    struct Stats
    {
        std::atomic<std::uint64_t> packets{0};     // payloads taken in
        std::atomic<std::uint64_t> lost{0};        // sequence numbers given up on
        std::atomic<std::uint64_t> late{0};        // arrived after their gap was given up
        std::atomic<std::uint64_t> latePlayed{0};  // of those, played to refill the buffer
        std::atomic<std::uint64_t> duplicates{0};
        std::atomic<std::uint64_t> concealed{0};   // frames made up for lost packets
        std::atomic<std::uint64_t> recovered{0};   // of those, from in-band FEC
        std::atomic<std::uint64_t> restarts{0};    // the sender started its stream over
    };

    // Sets up for a stream announced with frameSamples per frame, dropping what was held. False
    // (with libopus's text) when the decoder could not be made: packets are then still ordered
    // but nothing is decoded. limit replaces the frame length's wait limit.
    bool start(int frameSamples, std::string& error, std::optional<WaitLimit> limit = std::nullopt);

    // One received payload, at the caller's clock in ms. The frames it completes go to onFrame
    // when play is set; otherwise nothing is decoded.
    JitterBuffer::PushResult receive(std::uint16_t sequence, std::uint32_t ssrc, const std::uint8_t* payload,
                                     std::size_t size, double nowMs, bool play);

    // Hands over a concealed frame for every frame whose packet is overdue at nowMs (the same
    // clock as receive): due a frame after the previous frame went out, plus overdueAllowanceMs;
    // with a gauge, once the buffer holds too little to wait on, and never while it fills.
    // Such a packet, should it come, is late: dropped, unless the buffer is short and nothing
    // after it has played (then it is played as well). Bounded per outage by the conceal
    // limit, so a stream that stops is not padded for long. The frames handed over.
    std::size_t concealOverdue(double nowMs, bool play = true);
    // How long after its frame's slot a packet is waited for before it is concealed: the wait's
    // allowance for arrival jitter and a quarter frame, and a frame more when the stream carries
    // in-band FEC, so that a single loss is still rebuilt from its successor.
    double overdueAllowanceMs() const;
    // When, with nothing more handed over, a host read would first find too little in the
    // playout buffer. Only while the gauge decides.
    double playoutDeadlineMs(double nowMs) const;
    // Whether a missing packet can still be waited for at nowMs: the timer checks again before
    // the deadline, allowing for its measured lateness.
    bool playoutCanWait(double nowMs) const;
    // The last moment a check can still hand a frame before the deadline.
    double lastCheckMs(double nowMs) const;
    // When the caller's timer should check next (concealOverdue): half a frame on, or sooner
    // when the playout buffer's deadline comes first.
    double nextCheckMs(double nowMs) const;
    // How late the caller's timer has been waking lately, ms.
    void setCheckLateness(double ms) { checkLatenessMs = std::max(0.0, ms); }
    // True while the frames' buffer is playing and its gauge is known.
    bool playoutDecides() const { return playout && playout->playing(); }

    // Interleaved stereo samples and the samples per channel; valid only during the call.
    std::function<void(const float*, int)> onFrame;

    // Samples per channel of the last decoded frame: the size concealment uses.
    int frameSamples() const { return currentFrameSamples; }
    bool decoderReady() const { return ready; }
    const JitterBuffer& jitter() const { return buffer; }
    std::size_t pcmFloats() const { return pcm.size(); }
    const Stats& stats() const { return counters; }

private:
    void play(const JitterBuffer::Packet& packet);
    // Hands a frame over; madeUp: concealed or rebuilt, which the buffer taking it counts.
    void hand(int samples, bool madeUp);
    void countConcealed(bool fromFec);
    void drain(double nowMs, bool playing);
    // Tells the playout buffer's gauge what is held back behind a gap.
    void noteWaiting();
    // Follows the gauge of the buffer that took the frame just handed over.
    void adoptOfferedGauge();
    // The wait limits for whoever decides now.
    void applyWait();
    // Gives up on the packet waited for, due at slotMs: conceals its frame (or rebuilds it
    // from the held successor's FEC) and hands over what was held behind it. False when that
    // packet is held after all or the stream has not begun.
    bool giveUpExpected(double slotMs, double nowMs, bool playing, std::size_t& handed);
    // Gives up on overdue packets while the playout buffer holds too little to wait on.
    std::size_t concealForPlayout(double nowMs, bool playing);
    // Plays a packet that came after it was given up on, when nothing after it has played yet
    // and the buffer holds less than its target; true when it did.
    bool playLate(std::uint16_t sequence, const std::uint8_t* payload, std::size_t size);

    JitterBuffer buffer;
    OpusDecoderHandle decoder;
    std::vector<float> pcm;
    int currentFrameSamples = 960;
    int announcedFrameSamples = 960;
    bool ready = false;
    bool streamCarriesFec = false;
    // Frames concealed since the last decoded packet: one outage's share of the conceal limit.
    int outageFrames = 0;
    // Of those, how many of the latest the late packets played since stand in for: each
    // sequence number is played once, in order.
    int latePlayedInOutage = 0;
    std::shared_ptr<PlayoutGauge> playout;
    WaitLimit fixedWait;
    double checkLatenessMs = 0.0;
    // Handing over what giving up on a packet released: its concealment and the packets held
    // behind it, which arrive at the buffer at once.
    bool releasing = false;
    Stats counters;
};

}  // namespace lumbrane
