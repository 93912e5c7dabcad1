#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "ui/NotificationChime.h"

// A stand-in for the system's audio output, for the chime's tests: a stereo device that
// renders its callback in real time and keeps what it played.
namespace uitest {

// What a fake output device played, and when it ran.
struct Played
{
    std::mutex mutex;
    std::vector<float> left;
    std::vector<float> right;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> running{false};
};

// A stereo output that renders its callback in real time on a thread of its own.
class FakeOutput : public juce::AudioIODevice
{
public:
    FakeOutput(double rateToUse, Played& sink) : juce::AudioIODevice("fake out", "Fake"), rate(rateToUse), played(sink) {}
    ~FakeOutput() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"L", "R"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {rate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {blockSize}; }
    int getDefaultBufferSize() override { return blockSize; }

    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        if (newCallback == nullptr || renderer.joinable())
            return;
        callback = newCallback;
        callback->audioDeviceAboutToStart(this);
        played.starts += 1;
        played.running = true;
        keepRunning = true;
        renderer = std::thread([this] { render(); });
    }
    void stop() override
    {
        if (!renderer.joinable())
            return;
        keepRunning = false;
        renderer.join();
        callback->audioDeviceStopped();
        played.running = false;
        played.stops += 1;
    }
    bool isPlaying() override { return renderer.joinable(); }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return juce::BigInteger(3); }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    static constexpr int blockSize = 256;

    void render()
    {
        std::vector<float> l(blockSize), r(blockSize);
        float* outs[] = {l.data(), r.data()};
        auto next = std::chrono::steady_clock::now();
        while (keepRunning)
        {
            callback->audioDeviceIOCallbackWithContext(nullptr, 0, outs, 2, blockSize, {});
            {
                std::lock_guard lock(played.mutex);
                played.left.insert(played.left.end(), l.begin(), l.end());
                played.right.insert(played.right.end(), r.begin(), r.end());
            }
            next += std::chrono::microseconds(static_cast<long long>(1.0e6 * blockSize / rate));
            std::this_thread::sleep_until(next);
        }
    }

    double rate;
    Played& played;
    bool opened = false;
    std::atomic<bool> keepRunning{false};
    juce::AudioIODeviceCallback* callback = nullptr;
    std::thread renderer;
};

class FakeType : public juce::AudioIODeviceType
{
public:
    FakeType(bool withDevice, double rateToUse, Played& sink)
        : juce::AudioIODeviceType("Fake"), hasDevice(withDevice), rate(rateToUse), played(sink)
    {
    }
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        if (wantInputNames || !hasDevice)
            return {};
        return {"fake out"};
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr && !asInput ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String&) override
    {
        if (!hasDevice || outputName != "fake out")
            return nullptr;
        return new FakeOutput(rate, played);
    }

private:
    bool hasDevice;
    double rate;
    Played& played;
};

class FakeManager : public juce::AudioDeviceManager
{
public:
    FakeManager(bool withDevice, double rateToUse, Played& sink) : hasDevice(withDevice), rate(rateToUse), played(sink) {}
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override
    {
        types.add(new FakeType(hasDevice, rate, played));
    }

private:
    bool hasDevice;
    double rate;
    Played& played;
};

inline lumbrane::ui::ChimeDeviceFactory fakeDevices(bool withDevice, double rate, Played& played)
{
    return [withDevice, rate, &played] { return std::make_unique<FakeManager>(withDevice, rate, played); };
}

}  // namespace uitest
