#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/JitterBuffer.h"
#include "net/OpusDecoderHandle.h"

namespace lumbrane {

// Turns one call's received Opus payloads into a continuous run of 48 kHz stereo frames, one
// for every packet sent: sequence order within a wait short enough for the playout buffer to
// ride out, every lost frame concealed (the last one of a gap from the next packet's in-band
// FEC, the ones before it by loss concealment), then the packet's own frame. A frame whose
// packet is overdue is concealed on time through concealOverdue, so a run of losses does not
// leave the playout buffer without frames until the next packet comes. Used by one thread at a
// time; the caller serialises packets and its timer.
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
    // Frames concealed for one gap at most.
    static int concealLimitFor(int frameSamples);

    // Counters, read from any thread.
    struct Stats
    {
        std::atomic<std::uint64_t> packets{0};     // payloads taken in
        std::atomic<std::uint64_t> lost{0};        // sequence numbers given up on
        std::atomic<std::uint64_t> late{0};        // arrived after their gap was given up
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
    // clock as receive): due a frame after the previous frame went out, plus overdueAllowanceMs.
    // Such a packet, should it come, is late and dropped. Bounded per outage by the conceal
    // limit, so a stream that stops is not padded for long. The frames handed over.
    std::size_t concealOverdue(double nowMs, bool play = true);
    // How long after its frame's slot a packet is waited for before it is concealed: the wait's
    // allowance for arrival jitter and a quarter frame, and a frame more when the stream carries
    // in-band FEC, so that a single loss is still rebuilt from its successor.
    double overdueAllowanceMs() const;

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
    void hand(int samples);
    void drain(double nowMs, bool playing);

    JitterBuffer buffer;
    OpusDecoderHandle decoder;
    std::vector<float> pcm;
    int currentFrameSamples = 960;
    int announcedFrameSamples = 960;
    bool ready = false;
    bool streamCarriesFec = false;
    // Frames concealed since the last decoded packet: one outage's share of the conceal limit.
    int outageFrames = 0;
    Stats counters;
};

}  // namespace lumbrane
