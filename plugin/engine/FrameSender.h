#pragma once

#include <cstdint>
#include <vector>

#include "engine/CaptureBuffer.h"
#include "engine/SampleRing.h"
#include "engine/StreamResampler.h"
#include "net/OpusEncoderHandle.h"

namespace lumbrane {

// The sender's work for one frame: a frame's worth of host input from the send ring (silence
// when it holds too little), resampled to 48 kHz, muted when asked, recorded by the sent tap
// and Opus-encoded. The sender thread and the latency simulation both run it. One thread.
class FrameSender
{
public:
    static constexpr int largestFrameFloats = 1920;
    static constexpr int packetCapacity = 1500;

    // frameSize: samples per channel at 48 kHz (960, 480 or 240).
    explicit FrameSender(int frameSize);

    // The packet length (> 0), or what the encoder returned (0 or -1).
    int makeFrame(SampleRing& ring, double hostRate, bool muted, OpusEncoderHandle& encoder, CaptureBuffer& sentTap);

    int frameSize() const { return frame; }
    // The steering of the host input's consumption (0 = the nominal rate ratio).
    double speedCorrection() const { return correction; }
    // Host-rate floats dropped so far because they stood unused for a whole window.
    std::size_t trimmedFloats() const { return trimmed; }
    const float* frameData() const { return frameBuffer.data(); }
    const std::uint8_t* packetData() const { return packet.data(); }

private:
    // Input that stayed in the ring beyond a whole frame for a whole window (half a second)
    // is latency nobody asked for: a late host block, or a sender that lost its schedule,
    // leaves it behind for good. A sender that catches up within the window keeps it all.
    // The audio device and the clock the sender sleeps on run apart by up to a few hundred
    // ppm: each window steers the consumption a little so that what stands in the ring after
    // a read stays near half a frame, and neither piles up nor runs out.
    void trimStandingInput(SampleRing& ring, std::size_t frameFloats, double hostRate);

    int frame;
    int windowFrames;
    int framesInWindow = 0;
    std::size_t windowLeastFill = 0;
    std::size_t trimmed = 0;
    std::vector<float> frameBuffer;
    std::vector<std::uint8_t> packet;
    std::vector<float> hostInput;
    StreamResampler resampler;
    bool started = false;
    double correction = 0.0;
    double wantedCorrection = 0.0;
};

}  // namespace lumbrane
