#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opus/opus.h>

#include "net/IncomingAudio.h"
#include "net/OpusEncoderHandle.h"
#include "net/PlayoutGauge.h"

namespace lumbrane {
namespace {

using Packet = std::vector<std::uint8_t>;
using Frame = std::vector<float>;

// A voiced, speech-like signal: a harmonic series on a gliding pitch under a syllable envelope.
// The speech coder takes it for voice, so it protects each frame with FEC in the next packet, and
// concealment that only continues the last frame gets the next one wrong.
std::vector<Frame> voicedSignal(int count, int frameSamples)
{
    std::vector<Frame> frames;
    double phase = 0.0;
    for (int i = 0; i < count; ++i)
    {
        Frame frame(2 * static_cast<std::size_t>(frameSamples));
        for (int j = 0; j < frameSamples; ++j)
        {
            const double t = (i * frameSamples + j) / 48000.0;
            const double f0 = 140.0 + 60.0 * std::sin(2.0 * M_PI * 6.0 * t);
            phase += 2.0 * M_PI * f0 / 48000.0;
            double v = 0.0;
            for (int h = 1; h <= 12; ++h)
                v += std::sin(h * phase) / h;
            const double envelope = 0.6 + 0.4 * std::sin(2.0 * M_PI * 5.0 * t);
            frame[2 * j] = frame[2 * j + 1] = static_cast<float>(0.25 * envelope * v);
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Packets as a browser's sender makes them: in-band FEC on, expecting 5 % loss, speech coding at
// a voice bit rate, so that the packets carry SILK and with it the FEC of the frame before.
std::vector<Packet> encodeWithFec(const std::vector<Frame>& frames, int frameSamples)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(48000));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    std::vector<Packet> packets;
    for (const auto& frame : frames)
    {
        std::uint8_t packet[1500];
        const int length = opus_encode_float(encoder, frame.data(), frameSamples, packet, sizeof packet);
        EXPECT_GT(length, 0);
        packets.emplace_back(packet, packet + std::max(length, 0));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// Packets from our own sender's encoder with a mode's settings (256 kbit/s music: CELT, no FEC).
std::vector<Packet> encodeOwn(const std::vector<Frame>& frames, int frameSamples, bool lowDelay)
{
    OpusEncoderHandle encoder;
    std::string error;
    EXPECT_TRUE(encoder.init({48000, 2, 256000, lowDelay ? 8 : 10, !lowDelay, lowDelay ? 1 : 5, lowDelay}, error));
    std::vector<Packet> packets;
    for (const auto& frame : frames)
    {
        std::uint8_t packet[1500];
        const int length = encoder.encode(frame.data(), frameSamples, packet, sizeof packet);
        EXPECT_GT(length, 0);
        packets.emplace_back(packet, packet + std::max(length, 0));
    }
    return packets;
}

double energy(const Frame& f)
{
    double e = 0.0;
    for (float v : f)
        e += double(v) * v;
    return e;
}

// Energy of the difference against the reference's, in dB: how far a frame is from what the
// lossless stream decoded there.
double errorDb(const Frame& got, const Frame& reference)
{
    double e = 0.0;
    for (std::size_t i = 0; i < std::min(got.size(), reference.size()); ++i)
        e += (double(got[i]) - reference[i]) * (double(got[i]) - reference[i]);
    return 10.0 * std::log10((e + 1e-12) / (energy(reference) + 1e-12));
}

// An IncomingAudio fed by hand: each arrival is a sequence number and a time in ms.
struct Receiver
{
    IncomingAudio audio;
    std::vector<Frame> frames;
    // The clock time at which each frame came out.
    std::vector<double> times;
    double now = 0.0;

    explicit Receiver(int frameSamples)
    {
        std::string error;
        EXPECT_TRUE(audio.start(frameSamples, error)) << error;
        audio.onFrame = [this](const float* samples, int count) {
            frames.emplace_back(samples, samples + 2 * count);
            times.push_back(now);
        };
    }

    // Packet `index` of the stream, numbered from firstSequence; the payloads repeat the stream.
    JitterBuffer::PushResult feed(const std::vector<Packet>& packets, int index, double atMs,
                                  std::uint16_t firstSequence = 0)
    {
        now = atMs;
        const Packet& p = packets[static_cast<std::size_t>(index) % packets.size()];
        return audio.receive(static_cast<std::uint16_t>(firstSequence + index), 7, p.data(), p.size(), atMs, true);
    }

    // The link's timer at atMs: the frames it concealed.
    std::size_t tick(double atMs)
    {
        now = atMs;
        return audio.concealOverdue(atMs);
    }

    // The timer's ticks every stepMs up to atMs, as they fall between arrivals.
    void tickUntil(double atMs, double stepMs)
    {
        for (; nextTickMs <= atMs; nextTickMs += stepMs)
            tick(nextTickMs);
    }
    double nextTickMs = 0.0;
};

// Packet `index` of a stream arrives at `ms`.
struct Arrival
{
    int index;
    double ms;
};

// What the stream decodes to without loss: the reference for every frame.
std::vector<Frame> decodedLossless(const std::vector<Packet>& packets, int frameSamples)
{
    Receiver r(frameSamples);
    for (int i = 0; i < int(packets.size()); ++i)
        r.feed(packets, i, i * frameSamples / 48.0);
    return r.frames;
}

constexpr int frameSamples = 960;
constexpr double frameMs = 20.0;
constexpr int streamLength = 60;

// The streams every test reads, made once: the signal, its packets and their lossless decoding.
struct Streams
{
    std::vector<Frame> signal = voicedSignal(streamLength, frameSamples);
    std::vector<Packet> fec = encodeWithFec(signal, frameSamples);
    std::vector<Packet> own = encodeOwn(signal, frameSamples, false);
    std::vector<Frame> fecReference = decodedLossless(fec, frameSamples);
    std::vector<Frame> ownReference = decodedLossless(own, frameSamples);

    // The first packet from 10 on whose next `run` packets all carry FEC.
    int fecRunStart(int run) const
    {
        for (int a = 10; a + run < streamLength; ++a)
        {
            bool all = true;
            for (int k = 1; k <= run; ++k)
                all = all && OpusDecoderHandle::carriesFec(fec[a + k].data(), fec[a + k].size());
            if (all)
                return a;
        }
        return -1;
    }
    int firstWithoutFecAfter(int from) const
    {
        for (int a = from; a + 1 < streamLength; ++a)
            if (!OpusDecoderHandle::carriesFec(fec[a + 1].data(), fec[a + 1].size()))
                return a;
        return -1;
    }
};

const Streams& streams()
{
    static const Streams s;
    return s;
}

// What plain loss concealment makes of frames [from, from + count) after the packets before them.
std::vector<Frame> concealedAfter(const std::vector<Packet>& packets, int from, int count)
{
    OpusDecoderHandle decoder;
    std::string error;
    EXPECT_TRUE(decoder.init({}, error));
    std::vector<float> pcm(2 * IncomingAudio::maxFrameSamples);
    for (int i = 0; i < from; ++i)
        decoder.decode(packets[i].data(), packets[i].size(), pcm.data(), IncomingAudio::maxFrameSamples);
    std::vector<Frame> out;
    for (int i = 0; i < count; ++i)
    {
        const int samples = decoder.conceal(pcm.data(), frameSamples);
        out.emplace_back(pcm.begin(), pcm.begin() + 2 * std::max(samples, 0));
    }
    return out;
}

TEST(IncomingAudio, PacketsCarryFecOnlyFromASpeechCoder)
{
    const auto& s = streams();
    int withFec = 0;
    for (const auto& p : s.fec)
        withFec += OpusDecoderHandle::carriesFec(p.data(), p.size());
    EXPECT_GT(withFec, streamLength / 2) << "the voice encoder with FEC on should protect most frames";
    for (const auto& p : s.own)
        ASSERT_FALSE(OpusDecoderHandle::carriesFec(p.data(), p.size())) << "music at 256 kbit/s is CELT: no FEC";
}

// Every lost packet of a gap gets a frame at once, when the packet after the gap arrives: the
// last one from that packet's FEC when it carries some, the others by loss concealment.
TEST(IncomingAudio, LostPacketsAreConcealedInTime)
{
    const auto& s = streams();
    const int fecRun = s.fecRunStart(3);
    ASSERT_GE(fecRun, 0);
    const int noFec = s.firstWithoutFecAfter(10);
    ASSERT_GE(noFec, 0);
    struct Case
    {
        const char* name;
        bool fecStream;
        int firstLost;
        int lost;
        bool recovered;  // the last lost frame comes from FEC
        double maxErrorDb = 0.0;  // of that frame against the lossless one
    };
    const Case cases[] = {
        {"one lost, FEC in the next packet", true, fecRun, 1, true, -10.0},
        // After concealment the decoder's history is off, so the recovered frame is rougher.
        {"two lost in a row", true, fecRun, 2, true, -3.0},
        {"three lost in a row", true, fecRun, 3, true, -3.0},
        {"one lost, no FEC in the next packet", true, noFec, 1, false},
        {"one lost from our own sender (CELT)", false, 20, 1, false},
        {"two lost from our own sender", false, 20, 2, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto& packets = c.fecStream ? s.fec : s.own;
        const auto& reference = c.fecStream ? s.fecReference : s.ownReference;
        Receiver r(frameSamples);
        for (int i = 0; i < streamLength; ++i)
        {
            if (i >= c.firstLost && i < c.firstLost + c.lost)
                continue;
            r.feed(packets, i, i * frameMs);
            // Nothing waits: the gap is filled by the packet that ends it.
            ASSERT_EQ(r.frames.size(), size_t(i + 1)) << "after packet " << i;
        }
        for (const auto& frame : r.frames)
            ASSERT_EQ(frame.size(), 2u * frameSamples);
        EXPECT_EQ(r.audio.stats().lost, std::uint64_t(c.lost));
        EXPECT_EQ(r.audio.stats().concealed, std::uint64_t(c.lost));
        EXPECT_EQ(r.audio.stats().recovered, c.recovered ? 1u : 0u);

        const int plcFrames = c.recovered ? c.lost - 1 : c.lost;
        const auto plc = concealedAfter(packets, c.firstLost, plcFrames);
        for (int k = 0; k < plcFrames; ++k)
        {
            EXPECT_EQ(r.frames[size_t(c.firstLost + k)], plc[size_t(k)]) << "frame " << k << " of the gap";
            EXPECT_GT(energy(r.frames[size_t(c.firstLost + k)]),
                      0.05 * energy(reference[size_t(c.firstLost + k)]))
                << "concealment is not silence";
        }
        if (c.recovered)
        {
            const auto last = size_t(c.firstLost + c.lost - 1);
            const double fecError = errorDb(r.frames[last], reference[last]);
            const double plcError = errorDb(concealedAfter(packets, c.firstLost, c.lost).back(), reference[last]);
            EXPECT_LT(fecError, c.maxErrorDb) << "FEC recovers the lost frame itself";
            EXPECT_LT(fecError, plcError - 4.0) << "not better than plain concealment";
        }
        const auto after = size_t(c.firstLost + c.lost + 5);
        EXPECT_LT(errorDb(r.frames[after], reference[after]), -10.0) << "decoding is back on track";
    }
}

// A gap may hold the stream up for two and a half frames after the last packet went out, and
// only while the next arrival, a frame later, would still come within that.
TEST(IncomingAudio, ReorderingWithinTheWait)
{
    const auto& s = streams();
    struct Case
    {
        const char* name;
        std::uint16_t firstSequence;
        std::vector<Arrival> arrivals;
        std::uint64_t lost;
        std::uint64_t late;
    };
    const Case cases[] = {
        {"swapped, the second early: put in order", 0, {{0, 0}, {1, 20}, {3, 48}, {2, 55}, {4, 80}}, 0, 0},
        {"swapped on time: too late to wait for", 0, {{0, 0}, {1, 20}, {3, 60}, {2, 65}, {4, 80}}, 1, 1},
        {"two early ones wait", 0, {{0, 0}, {2, 10}, {3, 25}, {1, 28}, {4, 80}}, 0, 0},
        {"a bunch of five behind a gap ends the wait", 0,
         {{0, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {1, 6}}, 1, 1},
        {"a stall ends with the packet after the gap", 0, {{0, 0}, {2, 100}, {3, 101}}, 1, 0},
        {"in order across the wrap", 65534, {{0, 0}, {1, 20}, {2, 40}, {3, 60}}, 0, 0},
        {"swapped across the wrap", 65534, {{0, 0}, {2, 28}, {1, 35}, {3, 60}}, 0, 0},
        {"lost across the wrap", 65534, {{0, 0}, {1, 20}, {3, 60}, {4, 80}}, 1, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Receiver r(frameSamples);
        int highest = -1;
        for (const auto& a : c.arrivals)
        {
            r.feed(s.own, a.index, a.ms, c.firstSequence);
            highest = std::max(highest, a.index);
        }
        EXPECT_EQ(r.frames.size(), size_t(highest + 1)) << "one frame for every packet sent";
        EXPECT_EQ(r.audio.stats().lost, c.lost);
        EXPECT_EQ(r.audio.stats().late, c.late);
        if (c.lost == 0)
            for (int i = 0; i <= highest && i < int(r.frames.size()); ++i)
                EXPECT_EQ(r.frames[size_t(i)], s.ownReference[size_t(i)]) << "frame " << i << " out of order";
    }
}

// A long run of a stream under random loss and jitter: a frame for every packet sent, each
// handed out within the wait of when it was due, and the lost ones repaired.
TEST(IncomingAudio, StreamStaysContinuousUnderLossAndJitter)
{
    struct Case
    {
        int frameSamples;
        double lossPct;
        double jitterMs;
        bool timer = false;  // the link's timer ticks every half frame between arrivals
    };
    const Case cases[] = {{960, 1.0, 0.0},        {960, 5.0, 2.0},        {960, 5.0, 10.0},
                          {960, 10.0, 10.0},      {240, 1.0, 0.0},        {240, 5.0, 5.0},
                          {240, 5.0, 10.0},       {960, 5.0, 0.0, true},  {960, 10.0, 10.0, true},
                          {480, 5.0, 0.0, true},  {480, 5.0, 10.0, true}, {240, 5.0, 0.0, true},
                          {240, 10.0, 5.0, true}, {240, 5.0, 10.0, true}};
    const auto& s = streams();
    const auto shortFrames = encodeOwn(voicedSignal(streamLength, 240), 240, true);
    const auto midFrames = encodeOwn(voicedSignal(streamLength, 480), 480, true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.frameSamples) + " samples, " + std::to_string(c.lossPct) + " % loss, jitter " +
                     std::to_string(c.jitterMs) + " ms" + (c.timer ? ", timer" : ""));
        const double ms = c.frameSamples / 48.0;
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        struct Sent
        {
            double at;
            int index;
        };
        constexpr int total = 1500;
        std::vector<Sent> arrivals;
        for (int i = 0; i < total; ++i)
        {
            const bool lost = uniform(rng) * 100.0 < c.lossPct && i < total - 3;
            const double at = i * ms + uniform(rng) * c.jitterMs;
            if (!lost)
                arrivals.push_back({at, i});
        }
        std::stable_sort(arrivals.begin(), arrivals.end(), [](const Sent& a, const Sent& b) { return a.at < b.at; });
        Receiver r(c.frameSamples);
        const auto& packets = c.frameSamples == 960 ? s.fec : c.frameSamples == 480 ? midFrames : shortFrames;
        for (const auto& a : arrivals)
        {
            if (c.timer)
                r.tickUntil(a.at, ms / 2.0);
            r.feed(packets, a.index, a.at);
        }
        ASSERT_EQ(r.frames.size(), size_t(total)) << "one frame for every packet sent, none twice";
        for (const auto& frame : r.frames)
            ASSERT_EQ(frame.size(), 2u * c.frameSamples);
        const auto& stats = r.audio.stats();
        EXPECT_EQ(stats.concealed, stats.lost) << "every lost packet got a frame";
        EXPECT_EQ(stats.lost + stats.packets - stats.late - stats.duplicates, std::uint64_t(total));
        // Two frames after its predecessor went out, plus the jitter; short frames may also
        // wait as long as their arrival jitter, at most two and a half frames more.
        const double allowed = 2.0 * ms + c.jitterMs + (c.frameSamples < 960 ? 2.5 * ms : 0.0);
        double latest = 0.0;
        for (int i = 0; i < total; ++i)
            latest = std::max(latest, r.times[size_t(i)] - i * ms);
        EXPECT_LE(latest, allowed + 1e-9) << "a frame waited past the limit";
        if (c.timer && c.jitterMs == 0.0)
        {
            // On time, a run of losses holds the stream up no longer than a single loss does,
            // where without the timer it would stand still until the run's end. The FEC stream
            // waits a frame more for the successor, and a tick comes up to half a frame late.
            double longest = 0.0;
            for (int i = 1; i < total; ++i)
                longest = std::max(longest, r.times[size_t(i)] - r.times[size_t(i - 1)]);
            EXPECT_LE(longest, (c.frameSamples == 960 ? 2.75 : 2.0) * ms + 1e-9);
        }
    }
}

// The link's timer conceals a frame once its packet is overdue, without waiting for the next
// packet; the packet, should it come after all, is late. Arrivals and ticks mixed never give a
// frame twice nor leave one out, and an outage is padded only up to the conceal limit.
TEST(IncomingAudio, OverdueFramesAreConcealedOnTime)
{
    const auto& s = streams();
    const int fecRun = s.fecRunStart(3);
    ASSERT_GE(fecRun, 0);
    struct Event
    {
        int index;  // the packet that arrives, or -1 for a tick of the timer
        double ms;
    };
    struct Case
    {
        const char* name;
        bool fecStream;
        std::vector<Event> events;  // relative to the first packet's index and time
        std::vector<double> times;  // when each frame came out
        std::uint64_t lost;
        std::uint64_t late;
        std::uint64_t recovered;
    };
    // Own packets carry no FEC: a frame is due a frame and a quarter after the previous one
    // went out. A stream with FEC waits a frame more for the successor that rebuilds it.
    const Case cases[] = {
        {"not yet due", false, {{0, 0}, {1, 20}, {-1, 44}, {2, 46}}, {0, 20, 46}, 0, 0, 0},
        {"overdue: concealed, then the packet is late", false,
         {{0, 0}, {1, 20}, {-1, 44}, {-1, 45}, {2, 50}, {3, 60}},
         {0, 20, 45, 60}, 1, 1, 0},
        {"three overdue keep the frame's pace", false,
         {{0, 0}, {1, 20}, {-1, 45}, {-1, 55}, {-1, 65}, {-1, 75}, {-1, 85}, {5, 100}},
         {0, 20, 45, 65, 85, 100}, 3, 0, 0},
        {"one late tick catches up on both frames", false,
         {{0, 0}, {1, 20}, {-1, 70}, {4, 80}}, {0, 20, 70, 70, 80}, 2, 0, 0},
        {"the arrival ends a gap the timer began", false,
         {{0, 0}, {1, 20}, {-1, 45}, {4, 80}}, {0, 20, 45, 80, 80}, 2, 0, 0},
        {"FEC stream: a single loss waits for its successor", true,
         {{0, 0}, {1, 20}, {-1, 45}, {-1, 55}, {3, 60}}, {0, 20, 60, 60}, 1, 0, 1},
        {"FEC stream: a held successor rebuilds the overdue frame once", true,
         {{0, 0}, {1, 20}, {3, 45}, {-1, 60}, {-1, 65}, {2, 70}, {4, 80}},
         {0, 20, 65, 65, 80}, 1, 1, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto& packets = c.fecStream ? s.fec : s.own;
        const int first = c.fecStream ? fecRun : 0;
        Receiver r(frameSamples);
        for (const auto& e : c.events)
        {
            if (e.index < 0)
                r.tick(e.ms);
            else
                r.feed(packets, first + e.index, e.ms, static_cast<std::uint16_t>(-first));
        }
        EXPECT_EQ(r.times, c.times);
        EXPECT_EQ(r.audio.stats().lost, c.lost);
        EXPECT_EQ(r.audio.stats().concealed, c.lost);
        EXPECT_EQ(r.audio.stats().late, c.late);
        EXPECT_EQ(r.audio.stats().recovered, c.recovered);
        for (const auto& frame : r.frames)
            EXPECT_EQ(frame.size(), 2u * frameSamples);
    }
}

// A playout buffer behind the link, as a receive slot keeps one: it takes every frame, names
// its gauge while it does, starts playing at startMs buffered, and is read a block at a time
// on its own clock. A read that finds less than a block is a silent gap.
struct Playout
{
    static constexpr int defaultBlockFrames = 256;
    std::shared_ptr<PlayoutGauge> gauge = std::make_shared<PlayoutGauge>();
    int blockFrames;
    double blockMs;
    double startMs;
    std::uint64_t written = 0;
    std::uint64_t consumed = 0;
    bool playing = false;
    bool offers = true;
    int gaps = 0;
    double nextReadMs = 0.0;
    // What the buffer held when each frame came in, ms.
    std::vector<double> heldOnFrame;

    explicit Playout(double startMs, int blockFrames = defaultBlockFrames)
        : blockFrames(blockFrames), blockMs(blockFrames / 48.0), startMs(startMs)
    {
        gauge->noteFormat(48000.0, 2 * static_cast<std::size_t>(startMs * 48.0));
        gauge->noteFillWait(startMs);
    }

    double heldMs() const { return static_cast<double>(written - consumed) / 96.0; }

    void take(int samples)
    {
        heldOnFrame.push_back(heldMs());
        written += 2 * static_cast<std::uint64_t>(samples);
        if (!playing && heldMs() >= startMs)
        {
            playing = true;
            nextReadMs = std::max(nextReadMs, 0.0);
        }
        gauge->noteWritten(written);
        gauge->notePlaying(playing);
        if (offers)
            PlayoutGauge::offer(gauge);
    }

    // The reads due up to atMs.
    void readUntil(double atMs)
    {
        for (; nextReadMs <= atMs; nextReadMs += blockMs)
        {
            if (!playing)
                continue;
            gauge->noteHostReads(blockFrames, blockFrames, blockFrames / 2.0, nextReadMs + blockMs);
            const std::uint64_t want = 2 * blockFrames;
            if (written - consumed < want)
            {
                consumed = written;
                playing = false;
                ++gaps;
            }
            else
            {
                consumed += want;
            }
            gauge->noteConsumed(consumed);
            gauge->notePlaying(playing);
        }
    }
};

// A link feeding a playout buffer, on one clock: arrivals, the timer's ticks when the link asks
// for them and the buffer's reads, in time order.
struct PlayoutRun
{
    Receiver receiver;
    Playout playout;
    double frameMs;

    PlayoutRun(int frameSamples, double startMs, int blockFrames = Playout::defaultBlockFrames)
        : receiver(frameSamples), playout(startMs, blockFrames), frameMs(frameSamples / 48.0)
    {
        receiver.audio.onFrame = [this](const float* samples, int count) {
            receiver.frames.emplace_back(samples, samples + 2 * count);
            receiver.times.push_back(receiver.now);
            playout.take(count);
        };
    }

    void advance(double toMs)
    {
        while (receiver.nextTickMs <= toMs)
        {
            playout.readUntil(receiver.nextTickMs);
            receiver.tick(receiver.nextTickMs);
            // As the link's timer: when the audio asks to be checked next.
            receiver.nextTickMs = receiver.audio.nextCheckMs(receiver.nextTickMs);
        }
        playout.readUntil(toMs);
    }

    void arrive(const std::vector<Packet>& packets, int index, double atMs)
    {
        advance(atMs);
        receiver.feed(packets, index, atMs);
    }
};

// While the buffer behind the link plays, a late or reordered packet is waited for as long as
// the buffer can ride it out, and given up only when the buffer is about to run short.
TEST(IncomingAudio, PlayoutBufferDecidesTheWait)
{
    const auto& s = streams();
    struct Case
    {
        const char* name;
        bool offers;
        std::vector<Arrival> arrivals;
        std::uint64_t concealed;
        std::uint64_t late;
        std::uint64_t latePlayed;
    };
    // Ten packets on time fill the buffer to 80 ms; packet 10 is due at 200, when the buffer
    // holds 60 ms, which the host's reads of 5.3 ms take until about 260.
    const Case cases[] = {
        {"30 ms late: played in order", true, {{10, 230}, {11, 231}, {12, 240}}, 0, 0, 0},
        {"reordered by 30 ms: put right", true, {{11, 220}, {12, 229}, {10, 230}, {13, 260}}, 0, 0, 0},
        {"lost: concealed before the buffer runs short", true, {{11, 220}, {12, 240}, {13, 260}, {14, 280}}, 1, 0, 0},
        {"50 ms late: still played in order", true, {{10, 250}, {11, 251}, {12, 252}}, 0, 0, 0},
        {"later than the buffer holds: concealed, then played to refill it", true, {{10, 265}, {11, 266}, {12, 267}},
         1, 1, 1},
        {"later than the buffer holds, behind its successor: dropped", true, {{11, 264}, {10, 265}, {12, 267}}, 1, 1, 0},
        {"a run of losses longer than the conceal limit, the stream still coming", true,
         {{15, 300}, {16, 320}, {17, 340}, {18, 360}, {19, 380}}, 5, 0, 0},
        {"no buffer named: the fixed wait conceals the 30 ms late ones", false,
         {{10, 230}, {11, 231}, {12, 240}}, 2, 2, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayoutRun run(frameSamples, 80.0);
        run.playout.offers = c.offers;
        for (int i = 0; i < 10; ++i)
            run.arrive(s.own, i, i * frameMs);
        for (const auto& a : c.arrivals)
            run.arrive(s.own, a.index, a.ms);
        run.advance(c.arrivals.back().ms);
        EXPECT_EQ(run.receiver.audio.stats().concealed, c.concealed);
        EXPECT_EQ(run.receiver.audio.stats().late, c.late);
        EXPECT_EQ(run.receiver.audio.stats().latePlayed, c.latePlayed);
        int last = 0;
        for (const auto& a : c.arrivals)
            last = std::max(last, a.index);
        EXPECT_EQ(run.receiver.frames.size(), last + 1 + c.latePlayed) << "a frame for every packet, and each played late";
        EXPECT_EQ(run.playout.gaps, 0) << "the buffer never ran short";
        // What a give-up hands over (its concealment, then what was held behind) is named to
        // the buffer, which must not read that burst as the path's jitter; a wait that ends
        // with the packet names nothing.
        const std::uint64_t released = run.playout.gauge->releasedFrames();
        if (c.offers && c.concealed > 0)
            EXPECT_GE(released, c.concealed);
        else
            EXPECT_EQ(released, 0u);
        if (c.concealed == 0)
            for (std::size_t i = 0; i < run.receiver.frames.size(); ++i)
                EXPECT_EQ(run.receiver.frames[i], s.ownReference[i]) << "frame " << i;
        if (c.offers && c.concealed > 0)
        {
            // Given up once waiting a half-frame step more could leave a read short, not long
            // before: the frame came in with less buffered than a step and two blocks.
            EXPECT_LT(run.playout.heldOnFrame[10], frameMs / 2.0 + 2.0 * run.playout.blockMs);
        }
        if (c.offers && c.late > 0)
            EXPECT_EQ(run.playout.gauge->missedLate(), 1) << "the late packet is reported to the buffer";
    }
}

// The path's delay grows by more than the buffer holds (a route change, a sender held up
// that then keeps its new pace): the first packets after the step come after their frames
// were made up. Played then, before anything after them, each gives the buffer a frame more,
// so the step costs a few concealed frames once. Dropped, every later packet would come late
// too, and the stream would be made up frame after frame.
TEST(IncomingAudio, ADelayStepLongerThanTheBufferCostsItsConcealmentOnce)
{
    const auto& s = streams();
    PlayoutRun run(frameSamples, 80.0);
    const auto& stats = run.receiver.audio.stats();
    // The buffer holds 60 ms when packet 10 is due; from 10 on, packets come 75 ms later.
    constexpr double stepMs = 75.0;
    for (int i = 0; i < 10; ++i)
        run.arrive(s.own, i, i * frameMs);
    for (int i = 10; i < 50; ++i)
        run.arrive(s.own, i, i * frameMs + stepMs);
    run.advance(50 * frameMs + stepMs);
    EXPECT_GE(stats.concealed, 1u);
    EXPECT_LE(stats.concealed, 2u) << "the step costs the frames it is longer than the buffer, once";
    EXPECT_EQ(stats.latePlayed, stats.late) << "each late packet played";
    EXPECT_EQ(run.playout.gaps, 0);
    EXPECT_EQ(run.receiver.frames.size(), 50 + stats.concealed) << "a frame for every packet and every made-up one";
}

// Packets 0-9 on time, then packet 10 does not come; returns when it was due.
double playTenPacketsThenNone(PlayoutRun& run)
{
    const auto& s = streams();
    const double frameMs = frameSamples / 48.0;
    for (int i = 0; i < 10; ++i)
        run.arrive(s.own, i, i * frameMs);
    run.advance(10 * frameMs);
    return 10 * frameMs;
}

// The timer is asked back just before a host that reads large bursts would find too little,
// and no sooner than every half frame once that host stops reading.
TEST(IncomingAudio, TimerIsAskedBackInTimeForTheHostsNextRead)
{
    const double frameMs = frameSamples / 48.0;
    PlayoutRun run(frameSamples, 80.0, 1024);
    // The buffer drains towards its deadline, until that comes sooner than the timer's
    // half-frame step.
    double now = playTenPacketsThenNone(run);
    for (int i = 0; i < 200 && run.receiver.audio.playoutDeadlineMs(now) - now >= frameMs / 2.0; ++i)
        run.advance(now += 0.5);
    const double deadline = run.receiver.audio.playoutDeadlineMs(now);
    ASSERT_LT(deadline - now, frameMs / 2.0);
    const double next = run.receiver.audio.nextCheckMs(now);
    EXPECT_LT(next, deadline) << "checked again before a read comes short";
    EXPECT_GT(next, now);
    EXPECT_EQ(run.playout.gaps, 0);
    const double stopped = now + 1000.0;
    EXPECT_DOUBLE_EQ(run.receiver.audio.nextCheckMs(stopped), stopped + frameMs / 2.0)
        << "a host that stopped reading sets no deadline";
}

// A host that reads late (its thread held up) reads on its card's clock all the same: the one
// late read comes at any moment and the next on time, so the lateness moves no deadline.
TEST(IncomingAudio, AHostsLateReadMovesNoDeadline)
{
    PlayoutRun run(frameSamples, 80.0, 1024);
    playTenPacketsThenNone(run);
    auto& audio = run.receiver.audio;
    const double due = run.playout.nextReadMs;
    run.advance(due - 1.0);
    const double deadline = audio.playoutDeadlineMs(due - 1.0);
    EXPECT_NEAR(audio.playoutDeadlineMs(due + 3.0), deadline, 1e-6) << "while the read is 3 ms late";
    run.playout.readUntil(due + 3.0);
    EXPECT_NEAR(audio.playoutDeadlineMs(due + 3.0), deadline, 1e-6) << "once the late read came";
    EXPECT_FALSE(audio.playoutCanWait(deadline)) << "a deadline passed is no time to wait";
}

// A long run under jitter the buffer can absorb: every frame real and in order; with random
// loss on top, each lost frame concealed and the buffer never short.
TEST(IncomingAudio, PlayoutBufferRidesOutJitter)
{
    struct Case
    {
        int frameSamples;
        double startMs;
        double jitterMs;
        double lossPct;
        int blockFrames = Playout::defaultBlockFrames;
    };
    // Each start fill holds the jitter, a frame's step between arrivals and a block's, above
    // the floor of a block and a frame; a host reading 1024 frames at once needs that read on
    // top, less the frames that arrive meanwhile (as a receive slot adds it).
    const Case cases[] = {
        {960, 80.0, 20.0, 0.0},         {960, 80.0, 20.0, 5.0},        {480, 55.0, 15.0, 0.0},
        {480, 55.0, 10.0, 5.0},         {240, 35.0, 10.0, 0.0},        {240, 35.0, 8.0, 5.0},
        {960, 80.0, 20.0, 5.0, 1024},   {480, 65.0, 10.0, 5.0, 1024},  {240, 50.0, 8.0, 5.0, 1024},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frameSamples << " samples, jitter " << c.jitterMs << " ms, loss "
                                        << c.lossPct << " %, host blocks of " << c.blockFrames);
        const double ms = c.frameSamples / 48.0;
        const int count = static_cast<int>(std::lround(20000.0 / ms));
        const auto packets = encodeOwn(voicedSignal(count, c.frameSamples), c.frameSamples, c.frameSamples < 960);
        const auto reference = decodedLossless(packets, c.frameSamples);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<Arrival> arrivals;
        int lost = 0;
        for (int i = 0; i < count; ++i)
        {
            const double delay = unit(random) * c.jitterMs;
            // The first and the last packets all come: the buffer starts from a whole stream,
            // and the run ends with no gap still waited on.
            if (i > 10 && i + 10 < count && unit(random) * 100.0 < c.lossPct)
                ++lost;
            else
                arrivals.push_back({i, i * ms + delay});
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.ms < b.ms; });
        PlayoutRun run(c.frameSamples, c.startMs, c.blockFrames);
        for (const auto& a : arrivals)
            run.arrive(packets, a.index, a.ms);
        EXPECT_EQ(run.playout.gaps, 0);
        EXPECT_EQ(run.receiver.audio.stats().late, 0u) << "no packet given up that came after all";
        EXPECT_EQ(run.receiver.audio.stats().concealed, std::uint64_t(lost));
        EXPECT_EQ(run.receiver.frames.size(), std::size_t(arrivals.back().index + 1));
        if (lost == 0)
            for (std::size_t i = 0; i < run.receiver.frames.size(); ++i)
                ASSERT_EQ(run.receiver.frames[i], reference[i]) << "frame " << i;
    }
}

// A stream that stops is padded for one conceal limit, then the timer hands over nothing more;
// when it starts again the gap's remaining frames are not made up.
TEST(IncomingAudio, TimerPadsAStoppedStreamOnlyUpToTheLimit)
{
    for (int samples : {960, 480, 240})
    {
        SCOPED_TRACE(samples);
        const double ms = samples / 48.0;
        const auto packets = encodeOwn(voicedSignal(40, samples), samples, samples < 960);
        const int limit = IncomingAudio::concealLimitFor(samples);
        Receiver r(samples);
        EXPECT_EQ(r.tick(100.0), 0u) << "nothing before the stream began";
        r.feed(packets, 0, 100.0);
        r.nextTickMs = 100.0;
        r.tickUntil(1100.0, ms / 2.0);
        EXPECT_EQ(r.frames.size(), size_t(1 + limit));
        EXPECT_EQ(r.audio.stats().concealed, std::uint64_t(limit));
        EXPECT_LE(r.times.back(), 100.0 + limit * ms + r.audio.overdueAllowanceMs() + ms / 2.0 + 1e-9)
            << "padded at the frame's pace, not later";
        r.feed(packets, 30, 1100.0);
        EXPECT_EQ(r.frames.size(), size_t(limit + 2));
        EXPECT_EQ(r.audio.stats().lost, 29u);
        EXPECT_EQ(r.audio.stats().concealed, std::uint64_t(limit));
        r.tickUntil(2100.0, ms / 2.0);
        EXPECT_EQ(r.audio.stats().concealed, std::uint64_t(2 * limit))
            << "after a packet, a new outage is concealed again";
    }
}

TEST(IncomingAudio, LongGapIsConcealedOnlyUpToTheLimit)
{
    for (int samples : {960, 480, 240})
    {
        SCOPED_TRACE(samples);
        const auto packets = encodeOwn(voicedSignal(40, samples), samples, samples < 960);
        Receiver r(samples);
        r.feed(packets, 0, 0.0);
        r.feed(packets, 30, 1000.0);
        const int limit = IncomingAudio::concealLimitFor(samples);
        EXPECT_EQ(limit, 80 * 48 / samples) << "80 ms of concealment";
        EXPECT_EQ(r.frames.size(), size_t(limit + 2));
        EXPECT_EQ(r.audio.stats().lost, 29u);
        EXPECT_EQ(r.audio.stats().concealed, std::uint64_t(limit));
    }
}

}  // namespace
}  // namespace lumbrane
