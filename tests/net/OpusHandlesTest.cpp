/*
 * Round-trip tests for the Opus encoder and decoder handles, run against real libopus. Most tests
 * build a Coder, which pairs one encoder with one decoder and gives them shared packet and PCM
 * buffers. Both handles keep history between calls, so the order of calls within a test is part of
 * what it checks: a tone is first sent through, then the decoder is asked to conceal, reset or
 * refuse. Failures are expected as -1 from the sample and packet calls, and as false plus a
 * libopus error text from init.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opus/opus.h>

#include "net/OpusDecoderHandle.h"
#include "net/OpusEncoderHandle.h"
#include "net/support/Tone.h"

namespace lumbrane {
namespace {

constexpr int rate = 48000;
// Samples per channel in 120 ms at 48 kHz, the longest an Opus packet can last, so a buffer of
// this size holds the result of decoding any valid packet.
constexpr int largestFrame = 5760;

std::vector<float> tone(int frames, double leftHz, double rightHz, float amplitude)
{
    return test::stereoTone(frames, leftHz, rightHz, amplitude);
}

// One stream's worth of codec state. Use a new Coder wherever earlier audio must not influence the
// result, because neither handle is reset between calls to roundTrip().
struct Coder
{
    OpusEncoderHandle encoder;
    OpusDecoderHandle decoder;
    std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(1500);
    // Interleaved stereo, hence twice the samples per channel. Each decode or conceal overwrites
    // it from the start.
    std::vector<float> pcm = std::vector<float>(2 * largestFrame);

    // ASSERT macros return from the function and cannot be used in a constructor, so a refused
    // init is only recorded here and the test runs on.
    explicit Coder(const OpusEncoderHandle::Settings& settings)
    {
        std::string error;
        EXPECT_TRUE(encoder.init(settings, error)) << error;
        EXPECT_TRUE(decoder.init({}, error)) << error;
    }

    // Encodes and decodes the input frame by frame; the decoded samples, in order.
    std::vector<float> roundTrip(const std::vector<float>& input, int frameSamples)
    {
        std::vector<float> output;
        // Advances by floats, two per sample, so a 960-sample frame moves it by 1920. A remainder
        // shorter than a frame is left out; inputs must be a whole number of frames for the output
        // to be equally long.
        for (size_t at = 0; at + 2 * frameSamples <= input.size(); at += 2 * frameSamples)
        {
            const int length = encoder.encode(input.data() + at, frameSamples, packet.data(), int(packet.size()));
            EXPECT_GT(length, 0);
            // Leaves before a negative length could be cast to size_t and passed on as a huge
            // packet size.
            if (length <= 0)
                break;
            const int samples = decoder.decode(packet.data(), size_t(length), pcm.data(), largestFrame);
            EXPECT_EQ(samples, frameSamples);
            if (samples <= 0)
                break;
            output.insert(output.end(), pcm.begin(), pcm.begin() + 2 * samples);
        }
        return output;
    }
};

struct Preset
{
    const char* name;
    int frameSamples;
    OpusEncoderHandle::Settings settings;
};

// Frame sizes are per channel: 960, 480 and 240 samples at 48 kHz are 20, 10 and 5 ms. The last
// setting is the low-delay flag, the one the codec delay test switches.
const Preset presets[] = {
    {"compatible", 960, {48000, 2, 256000, 10, true, 5, false}},
    {"low-latency", 480, {48000, 2, 256000, 5, false, 2, true}},
    {"ultra-low", 240, {48000, 2, 256000, 8, false, 1, true}},
    {"low bit rate", 960, {48000, 2, 96000, 10, true, 5, false}},
};

TEST(OpusHandles, SineRoundTripKeepsLevelAndFrequency)
{
    for (const auto& preset : presets)
    {
        SCOPED_TRACE(preset.name);
        Coder coder(preset.settings);
        // Half a second, 24000 samples, divides evenly into 25, 50 or 100 frames of the presets,
        // which is why the output must match the input in size. Different tones left and right
        // reveal swapped or mixed channels.
        const auto input = tone(rate / 2, 440.0, 1000.0, 0.5f);
        const auto output = coder.roundTrip(input, preset.frameSamples);
        ASSERT_EQ(output.size(), input.size());

        const size_t settle = rate / 10;
        // A sine's RMS is its amplitude over the square root of two, here about 0.354. The bounds
        // below allow 10 percent on level and 3 percent on frequency, so 440 Hz may read as 426.8
        // to 453.2.
        const test::ChannelMeasure want[] = {{0.5 / std::sqrt(2.0), 440.0}, {0.5 / std::sqrt(2.0), 1000.0}};
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto got = test::measureChannel(output, channel, settle);
            EXPECT_NEAR(got.rms, want[channel].rms, 0.1 * want[channel].rms) << "channel " << channel;
            EXPECT_NEAR(got.hz, want[channel].hz, 0.03 * want[channel].hz) << "channel " << channel;
        }
    }
}

// The decoded signal lags the input by the codec's delay; low delay must really be shorter.
TEST(OpusHandles, LowDelayShortensCodecDelay)
{
    auto delayOf = [](bool lowDelay) {
        Coder coder({48000, 2, 256000, 10, false, 0, lowDelay});
        // A click after silence: its position in the output is the delay.
        std::vector<float> input(2 * rate / 5, 0.0f);
        // Sample 4800 of 9600, so there are 100 ms of silence before the click and as much room
        // after it for the delayed copy.
        const int clickAt = rate / 10;
        for (int i = 0; i < 48; ++i)
            input[2 * (clickAt + i)] = input[2 * (clickAt + i) + 1] = (i % 2 ? -0.8f : 0.8f);
        const auto output = coder.roundTrip(input, 480);
        // Only the left channel is searched, since both carry the same click. The strict
        // comparison keeps the earliest of equal peaks; a silent output would leave 0 and give a
        // delay of -4800, which the checks below reject.
        size_t loudest = 0;
        for (size_t i = 0; i < output.size() / 2; ++i)
            if (std::fabs(output[2 * i]) > std::fabs(output[2 * loudest]))
                loudest = i;
        return static_cast<int>(loudest) - clickAt;
    };
    const int audio = delayOf(false);
    const int lowDelay = delayOf(true);
    // The margin of 96 samples is 2 ms, so a difference of a few samples in where the peak lands
    // does not count as a shorter delay.
    EXPECT_GT(audio, 0);
    EXPECT_GE(lowDelay, 0);
    EXPECT_LT(lowDelay + 96, audio) << "low delay " << lowDelay << ", audio " << audio;
}

TEST(OpusHandles, ConcealmentContinuesFromHistory)
{
    Coder coder(presets[0].settings);
    // Ten frames of tone fill the decoder's history; the decoded samples themselves are not
    // needed.
    coder.roundTrip(tone(rate / 5, 440.0, 440.0, 0.5f), 960);

    const int samples = coder.decoder.conceal(coder.pcm.data(), 960);
    ASSERT_EQ(samples, 960);
    double energy = 0;
    for (int i = 0; i < 2 * samples; ++i)
    {
        ASSERT_TRUE(std::isfinite(coder.pcm[i]));
        energy += double(coder.pcm[i]) * coder.pcm[i];
    }
    // A steady sine of amplitude 0.5 would sum to about 240 over these 1920 values, so the bound
    // leaves room for concealment that fades while still telling it from silence.
    EXPECT_GT(energy, 1.0) << "concealment right after a tone should not be silence";

    // Opus works in steps of 2.5 ms, 120 samples at 48 kHz, and 100 is not a multiple of that. The
    // next call shows that the refusal leaves the decoder usable.
    EXPECT_EQ(coder.decoder.conceal(coder.pcm.data(), 100), -1) << "not an Opus frame size";
    EXPECT_EQ(coder.decoder.conceal(coder.pcm.data(), 240), 240);
}

TEST(OpusHandles, ResetForgetsHistory)
{
    // Conceals one 20 ms frame and sums its squares. This overwrites pcm and moves the decoder on,
    // so a second call would not measure the same frame.
    auto concealedEnergy = [](Coder& coder) {
        const int samples = coder.decoder.conceal(coder.pcm.data(), 960);
        EXPECT_EQ(samples, 960);
        double energy = 0;
        for (int i = 0; i < 2 * samples; ++i)
            energy += double(coder.pcm[i]) * coder.pcm[i];
        return energy;
    };
    Coder coder(presets[0].settings);
    coder.roundTrip(tone(rate / 5, 440.0, 440.0, 0.5f), 960);
    coder.decoder.reset();
    EXPECT_LT(concealedEnergy(coder), 1e-6) << "a reset decoder has no tone to continue";

    // The encoder was not reset and carries on from the first tone; the decoder has to pick the
    // stream up from there.
    coder.roundTrip(tone(rate / 5, 440.0, 440.0, 0.5f), 960);
    EXPECT_GT(concealedEnergy(coder), 1.0) << "the decoder still works after a reset";

    // Resetting a handle that was never initialised must do nothing, and must not make it usable
    // either.
    OpusDecoderHandle empty;
    empty.reset();
    EXPECT_EQ(empty.conceal(coder.pcm.data(), 960), -1);
}

TEST(OpusHandles, PacketsThatCannotBeDecoded)
{
    Coder coder(presets[0].settings);
    const auto input = tone(960, 440.0, 440.0, 0.5f);
    const int length = coder.encoder.encode(input.data(), 960, coder.packet.data(), int(coder.packet.size()));
    ASSERT_GT(length, 0);

    // The packet holds 960 samples per channel and the buffer is declared to hold 480. The same
    // packet is decoded in full further down, so this and the following refusals must not spoil
    // the decoder.
    EXPECT_EQ(coder.decoder.decode(coder.packet.data(), size_t(length), coder.pcm.data(), 480), -1)
        << "a frame larger than the buffer must not come out partly";
    // The low two bits announce a packet with an explicit frame count, but the byte that should
    // give the count is absent.
    const std::uint8_t noFrameCount[] = {0x03};
    EXPECT_EQ(coder.decoder.decode(noFrameCount, 1, coder.pcm.data(), largestFrame), -1);
    // libopus itself takes empty or null data as a lost packet and conceals it. The handle must
    // answer -1 instead, so that a caller cannot mistake concealment for a decoded packet.
    EXPECT_EQ(coder.decoder.decode(coder.packet.data(), 0, coder.pcm.data(), largestFrame), -1);
    EXPECT_EQ(coder.decoder.decode(nullptr, 10, coder.pcm.data(), largestFrame), -1);
    EXPECT_EQ(coder.decoder.decode(coder.packet.data(), size_t(length), coder.pcm.data(), largestFrame), 960);

    EXPECT_EQ(coder.decoder.recover(nullptr, 10, coder.pcm.data(), 960), -1);
    EXPECT_EQ(coder.decoder.recover(coder.packet.data(), 0, coder.pcm.data(), 960), -1);
    EXPECT_EQ(coder.decoder.recover(coder.packet.data(), size_t(length), coder.pcm.data(), 0), -1);
    EXPECT_EQ(coder.decoder.recover(coder.packet.data(), size_t(length), coder.pcm.data(), 960), 960)
        << "without FEC in the packet the lost frame is concealed";
    // The LBRR flags follow each channel's voice-activity bit at the head of the SILK frame.
    struct FecCase
    {
        std::vector<std::uint8_t> bytes;
        bool fec;
    };
    // Only the head of a packet is given, as carriesFec is static and must decide from those bytes
    // without a decoder.
    const FecCase fecCases[] = {
        {{}, false},
        {{0x7C}, false},              // a TOC byte without a frame
        {{0x7F, 0xFF}, false},        // 63 frames: malformed
        {{0x7C, 0xC8}, true},         // stereo hybrid 20 ms: mid voiced with LBRR
        {{0x7C, 0x88}, false},        // mid voiced without LBRR, side silent
        {{0x7C, 0x90}, true},         // LBRR on the side channel only
        {{0x78, 0x40}, true},         // mono hybrid 20 ms
        {{0x10, 0x20}, true},         // mono SILK 40 ms: two activity bits, then LBRR
        {{0x10, 0x40}, false},
        {{0xFC, 0xFF}, false},        // CELT-only never carries FEC
    };
    // The message prints the first byte, or -1 for the empty row, which has no first byte to read.
    for (const auto& c : fecCases)
        EXPECT_EQ(OpusDecoderHandle::carriesFec(c.bytes.data(), c.bytes.size()), c.fec)
            << (c.bytes.empty() ? -1 : c.bytes[0]);
    EXPECT_FALSE(OpusDecoderHandle::carriesFec(nullptr, 10));
    EXPECT_FALSE(OpusDecoderHandle::carriesFec(coder.packet.data(), size_t(length))) << "a CELT packet";

    EXPECT_EQ(coder.encoder.encode(input.data(), 960, coder.packet.data(), 0), -1) << "no room for a packet";
    EXPECT_EQ(coder.encoder.encode(input.data(), 100, coder.packet.data(), 1500), -1) << "not a frame size";
}

TEST(OpusHandles, RefusedInitLeavesNoState)
{
    // The error text is compared with libopus's own string, so init must pass the library's reason
    // through.
    const std::string invalid = opus_strerror(OPUS_BAD_ARG);
    std::vector<std::uint8_t> packet(1500, 0xF8);
    std::vector<float> pcm(2 * largestFrame);
    const auto input = tone(960, 440.0, 440.0, 0.5f);

    OpusEncoderHandle encoder;
    std::string error;
    EXPECT_EQ(encoder.encode(input.data(), 960, packet.data(), 1500), -1) << "never initialised";
    ASSERT_TRUE(encoder.init({}, error));
    EXPECT_GT(encoder.encode(input.data(), 960, packet.data(), 1500), 0);
    ASSERT_TRUE(encoder.init({}, error)) << "a second init replaces the first state";
    EXPECT_EQ(encoder.channelCount(), 2);
    // Opus does not accept 44100 Hz. The handle held a working stereo encoder until now, and the
    // failed init must drop it rather than keep the old one: the channel count goes from 2 to 0.
    EXPECT_FALSE(encoder.init({44100, 2, 256000, 10, false, 0, false}, error));
    EXPECT_EQ(error, invalid);
    EXPECT_EQ(encoder.channelCount(), 0);
    EXPECT_EQ(encoder.encode(input.data(), 960, packet.data(), 1500), -1);

    OpusDecoderHandle decoder;
    error.clear();
    EXPECT_EQ(decoder.conceal(pcm.data(), 960), -1) << "never initialised";
    ASSERT_TRUE(decoder.init({}, error));
    // Opus decoders take one or two channels. As with the encoder, the state from the earlier
    // successful init must be gone.
    EXPECT_FALSE(decoder.init({48000, 3}, error));
    EXPECT_EQ(error, invalid);
    EXPECT_EQ(decoder.decode(packet.data(), 3, pcm.data(), largestFrame), -1);
    EXPECT_EQ(decoder.conceal(pcm.data(), 960), -1);
    EXPECT_EQ(decoder.recover(packet.data(), 3, pcm.data(), 960), -1);
}

TEST(OpusHandles, MoveEmptiesTheSource)
{
    std::string error;
    std::vector<std::uint8_t> packet(1500);
    std::vector<float> pcm(2 * largestFrame);
    const auto input = tone(960, 440.0, 440.0, 0.5f);

    OpusEncoderHandle first;
    ASSERT_TRUE(first.init({}, error));
    OpusEncoderHandle second(std::move(first));
    // Using the moved-from handle is intended: it must behave like one that was never initialised.
    EXPECT_EQ(first.encode(input.data(), 960, packet.data(), 1500), -1);
    EXPECT_EQ(first.channelCount(), 0);
    OpusEncoderHandle third;
    // The target of the move assignment already owns an encoder, so the assignment has to replace
    // a live state and not just fill an empty handle.
    ASSERT_TRUE(third.init({}, error));
    third = std::move(second);
    EXPECT_EQ(second.encode(input.data(), 960, packet.data(), 1500), -1);
    const int length = third.encode(input.data(), 960, packet.data(), 1500);
    EXPECT_GT(length, 0);

    OpusDecoderHandle decoder;
    ASSERT_TRUE(decoder.init({}, error));
    OpusDecoderHandle moved(std::move(decoder));
    // The packet comes from the encoder state that was moved twice; the moved-to decoder must
    // still turn it into a full frame.
    EXPECT_EQ(decoder.decode(packet.data(), size_t(length), pcm.data(), largestFrame), -1);
    EXPECT_EQ(decoder.conceal(pcm.data(), 960), -1);
    EXPECT_EQ(moved.decode(packet.data(), size_t(length), pcm.data(), largestFrame), 960);
}

}  // namespace
}  // namespace lumbrane
