#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#include "QuitOnSignal.h"
#include "engine/StreamEngine.h"

// The plug-in: passes its input through, streams it to the room through the engine and adds
// what the room sends while listening. Holds the persistent settings as plain fields that the
// editor reads and writes on the message thread.
class LumbraneVeltorProcessor : public juce::AudioProcessor
{
public:
    LumbraneVeltorProcessor();
    ~LumbraneVeltorProcessor() override;

    const juce::String getName() const override { return "Lumbrane Veltor"; }
    // The host, around its audio callbacks.
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    // The host's audio thread: no lock, allocation or wait.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // Message thread.
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // The per-user settings file, created on first use. Message thread.
    juce::PropertiesFile& getSettingsFile();
    juce::String getLastDisplayName();
    void setLastDisplayName(const juce::String& name);
    static juce::PropertiesFile::Options settingsFileOptions();
    // The signalling key and the TURN login: the built-in values unless the user's settings
    // file names others. Never part of the plug-in state, never logged.
    juce::String getApiKey();
    juce::String getTurnUser();
    juce::String getTurnCredential();

    juce::String roomCode;
    juce::String streamName{"DAW Audio"};
    juce::String serverUrl;
    int bitrate = 256000;
    int streamMode = 0;
    int jitterTargetMs = 0;
    bool skipTlsVerify = false;
    bool listenEnabled = false;
    float listenVolume = 1.0f;
    juce::String downloadDir;
    bool requireApproval = true;
    bool sendMuted = false;

    lumbrane::StreamEngine engine;

private:
    std::unique_ptr<juce::PropertiesFile> settingsFile;
    // Only when the processor runs as the standalone app.
    std::unique_ptr<lumbrane::QuitOnSignal> quitOnSignal;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LumbraneVeltorProcessor)
};
