#pragma once

#include <functional>
#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

namespace lumbrane::ui {

constexpr int chimeSampleRate = 48000;
constexpr int chimeLengthSamples = 38400;

// Adds one tone to both channels: a sine from phase 0 at amplitude 0.1, decaying to e^-5 at its
// end; samples past the buffer are dropped.
void addChimeTone(juce::AudioBuffer<float>& buffer, double frequencyHz, double startSeconds, double lengthSeconds);

// The three rising notes: 2 channels of 0.8 s at 48 kHz, silent after the last note.
std::shared_ptr<juce::AudioBuffer<float>> makeChimeBuffer();

// How long a device is kept open for a buffer: its length at the device's rate plus 200 ms.
int chimeHoldMs(int numSamples, double deviceSampleRate);

// Makes the device manager a chime plays through; the default one opens the system's outputs.
using ChimeDeviceFactory = std::function<std::unique_ptr<juce::AudioDeviceManager>()>;

// The chime thread's procedure: opens the default output of its own device manager, plays the
// buffer once from sample 0 and closes the device. Returns at once when no device opens. With
// a thread given, it returns early once that thread is asked to exit.
void playChime(std::shared_ptr<juce::AudioBuffer<float>> buffer);
void playChime(std::shared_ptr<juce::AudioBuffer<float>> buffer, juce::Thread* thread,
               const ChimeDeviceFactory& makeDevices);

// Owns the chime threads, so none outlives the framework: at shutdown (or stopAll) each one is
// asked to stop and joined. Message thread only.
class ChimePlayer : private juce::DeletedAtShutdown
{
public:
    ~ChimePlayer() override;

    // The player, made on first use and deleted with the framework's shutdown.
    static ChimePlayer& get();

    // Starts one chime on a thread of its own and returns at once; false when no thread could
    // be started (no chime then).
    bool play(std::shared_ptr<juce::AudioBuffer<float>> buffer);
    // Asks every chime to stop and waits for their threads.
    void stopAll();
    int getRunningCount();

    void setDeviceFactory(ChimeDeviceFactory factory);

    JUCE_DECLARE_SINGLETON(ChimePlayer, false)

private:
    ChimePlayer() = default;
    void reapFinished();

    ChimeDeviceFactory deviceFactory;
    juce::OwnedArray<juce::Thread> threads;
};

}  // namespace lumbrane::ui
