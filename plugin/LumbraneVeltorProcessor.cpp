#include "LumbraneVeltorProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "LumbraneVeltorEditor.h"
#include "StateBlob.h"
#include "net/Log.h"
#include "room/RoomOptions.h"

namespace {

const juce::Identifier stateType{"LumbraneVeltor"};

// Scalars of another type are converted as the framework converts them; anything else (and
// a missing property) takes the default.
juce::String stringProperty(const juce::ValueTree& tree, const char* name, const juce::String& fallback)
{
    const auto& value = tree.getProperty(name);
    if (value.isVoid() || value.isObject() || value.isArray() || value.isBinaryData() || value.isMethod())
        return fallback;
    // The framework's text for a NaN is undefined behaviour.
    if (value.isDouble() && !std::isfinite(static_cast<double>(value)))
        return fallback;
    return value.toString();
}

int intProperty(const juce::ValueTree& tree, const char* name, int fallback)
{
    const auto& value = tree.getProperty(name);
    if (value.isInt() || value.isInt64() || value.isBool())
        return static_cast<int>(value);
    if (value.isDouble())
    {
        const double d = value;
        if (std::isfinite(d) && std::abs(d) < 2.0e9)
            return static_cast<int>(d);
        return fallback;
    }
    if (value.isString())
        return value.toString().getIntValue();
    return fallback;
}

bool boolProperty(const juce::ValueTree& tree, const char* name, bool fallback)
{
    const auto& value = tree.getProperty(name);
    if (value.isVoid() || value.isObject() || value.isArray() || value.isBinaryData() || value.isMethod())
        return fallback;
    return static_cast<bool>(value);
}

double doubleProperty(const juce::ValueTree& tree, const char* name, double fallback)
{
    const auto& value = tree.getProperty(name);
    if (value.isVoid() || value.isObject() || value.isArray() || value.isBinaryData() || value.isMethod())
        return fallback;
    return static_cast<double>(value);
}

}  // namespace

LumbraneVeltorProcessor::LumbraneVeltorProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true))
{
    if (wrapperType == wrapperType_Standalone)
    {
        quitOnSignal = std::make_unique<lumbrane::QuitOnSignal>();
        // Test rigs may keep ICE strictly on loopback (no server contacted, other candidates
        // dropped); the app does not need it, as ICE falls back on loopback by itself when the
        // machine has no other address.
        if (const char* only = std::getenv("LUMBRANE_ICE_LOOPBACK_ONLY"); only != nullptr && std::strcmp(only, "1") == 0)
            lumbrane::setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
    }
}

LumbraneVeltorProcessor::~LumbraneVeltorProcessor()
{
    try
    {
        engine.disconnect();
    }
    catch (...)
    {
    }
    quitOnSignal.reset();
    settingsFile.reset();
}

void LumbraneVeltorProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    engine.prepare(sampleRate, maximumExpectedSamplesPerBlock);
}

void LumbraneVeltorProcessor::releaseResources()
{
    engine.release();
}

void LumbraneVeltorProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Real-time: no allocation, no lock, no wait.
    juce::ScopedNoDenormals noDenormals;
    const int channels = buffer.getNumChannels();
    const int samples = buffer.getNumSamples();
    engine.pushInput(buffer.getArrayOfReadPointers(), channels, samples);
    engine.mixStreamsInto(buffer.getArrayOfWritePointers(), channels, samples);
}

juce::AudioProcessorEditor* LumbraneVeltorProcessor::createEditor()
{
    return new LumbraneVeltorEditor(*this);
}

void LumbraneVeltorProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    juce::ValueTree tree(stateType);
    tree.setProperty("roomCode", roomCode, nullptr);
    tree.setProperty("streamName", streamName, nullptr);
    tree.setProperty("serverUrl", serverUrl, nullptr);
    tree.setProperty("bitrate", bitrate, nullptr);
    tree.setProperty("streamMode", streamMode, nullptr);
    tree.setProperty("jitterTargetMs", jitterTargetMs, nullptr);
    tree.setProperty("skipTlsVerify", skipTlsVerify, nullptr);
    tree.setProperty("listenEnabled", listenEnabled, nullptr);
    tree.setProperty("listenVolume", static_cast<double>(listenVolume), nullptr);
    tree.setProperty("downloadDir", downloadDir, nullptr);
    tree.setProperty("requireApproval", requireApproval, nullptr);
    tree.setProperty("sendMuted", sendMuted, nullptr);
    destination.reset();
    juce::MemoryOutputStream out(destination, false);
    tree.writeToStream(out);
    out.flush();
}

void LumbraneVeltorProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    if (!lumbrane::isReadableStateBlob(data, static_cast<size_t>(sizeInBytes)))
        return;
    const auto tree = juce::ValueTree::readFromData(data, static_cast<size_t>(sizeInBytes));
    if (!tree.isValid())
        return;

    // Whatever a stored state says, the fields get values the rest of the plug-in can use.
    roomCode = stringProperty(tree, "roomCode", {});
    streamName = stringProperty(tree, "streamName", "DAW Audio");
    serverUrl = stringProperty(tree, "serverUrl", {});
    bitrate = lumbrane::StreamEngine::sanitiseBitrate(intProperty(tree, "bitrate", 256000));
    const int mode = intProperty(tree, "streamMode", 0);
    streamMode = mode == 1 || mode == 2 ? mode : 0;
    jitterTargetMs = lumbrane::StreamEngine::sanitiseJitterTargetMs(intProperty(tree, "jitterTargetMs", 0));
    skipTlsVerify = boolProperty(tree, "skipTlsVerify", false);
    listenEnabled = boolProperty(tree, "listenEnabled", false);
    // Limited while still a double: narrowing a huge value would make it infinite.
    const double volume = doubleProperty(tree, "listenVolume", 1.0);
    listenVolume = lumbrane::StreamEngine::sanitiseListenVolume(
        std::isfinite(volume) ? static_cast<float>(std::clamp(volume, -1.0, 2.0)) : 1.0f);
    downloadDir = stringProperty(tree, "downloadDir", {});
    // A relative folder would land files wherever the host happens to run.
    if (downloadDir.isNotEmpty() && !juce::File::isAbsolutePath(downloadDir))
        downloadDir = {};
    requireApproval = boolProperty(tree, "requireApproval", true);
    sendMuted = boolProperty(tree, "sendMuted", false);

    engine.setListenVolume(listenVolume);
    engine.setJitterTargetMs(jitterTargetMs);
    engine.getFileTransfer().requireApproval.store(requireApproval);
    engine.setSendMuted(sendMuted);
    if (downloadDir.isNotEmpty())
        engine.setDownloadDirectory(juce::File(downloadDir).getFullPathName());
}

bool LumbraneVeltorProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    if (in.isDisabled() || out.isDisabled())
        return false;
    if (in != juce::AudioChannelSet::mono() && in != juce::AudioChannelSet::stereo())
        return false;
    return in == out;
}

juce::PropertiesFile::Options LumbraneVeltorProcessor::settingsFileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "LumbraneVeltor";
    options.filenameSuffix = "settings";
    options.folderName = "Lumbrane";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

juce::PropertiesFile& LumbraneVeltorProcessor::getSettingsFile()
{
    if (settingsFile == nullptr)
    {
        const auto options = settingsFileOptions();
        const auto file = options.getDefaultFile();
        // An unreadable file leaves the defaults in force; the framework writes the file again
        // only once a setting changes, so the user's file is not replaced before then.
        if (file.existsAsFile() && file.getSize() > 0 && juce::parseXML(file) == nullptr)
            lumbrane::Log::warn("settings: " + file.getFullPathName().toStdString() +
                                " cannot be read; using the defaults");
        settingsFile = std::make_unique<juce::PropertiesFile>(options);
    }
    return *settingsFile;
}

juce::String LumbraneVeltorProcessor::getApiKey()
{
    return getSettingsFile().getValue("apiKey", juce::String(lumbrane::builtInApiKey()));
}

juce::String LumbraneVeltorProcessor::getTurnUser()
{
    return getSettingsFile().getValue("turnUser", juce::String(lumbrane::builtInTurnUser()));
}

juce::String LumbraneVeltorProcessor::getTurnCredential()
{
    return getSettingsFile().getValue("turnCredential", juce::String(lumbrane::builtInTurnCredential()));
}

juce::String LumbraneVeltorProcessor::getLastDisplayName()
{
    return getSettingsFile().getValue("lastDisplayName", {});
}

void LumbraneVeltorProcessor::setLastDisplayName(const juce::String& name)
{
    if (name.isEmpty())
        return;
    auto& file = getSettingsFile();
    file.setValue("lastDisplayName", name);
    file.saveIfNeeded();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LumbraneVeltorProcessor();
}
