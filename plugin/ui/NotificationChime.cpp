#include "ui/NotificationChime.h"

#include <algorithm>
#include <cmath>

namespace lumbrane::ui {

void addChimeTone(juce::AudioBuffer<float>& buffer, double frequencyHz, double startSeconds, double lengthSeconds)
{
    const int first = static_cast<int>(startSeconds * chimeSampleRate);
    const int n = static_cast<int>(lengthSeconds * chimeSampleRate);
    if (n <= 0 || first < 0)
        return;
    const int end = std::min(buffer.getNumSamples(), first + n);
    for (int i = first; i < end; ++i)
    {
        const double t = i - first;
        const double envelope = std::exp(-5.0 * t / n);
        const auto value = static_cast<float>(
            envelope * 0.1 * std::sin(2.0 * juce::MathConstants<double>::pi * frequencyHz * t / chimeSampleRate));
        for (int channel = 0; channel < std::min(2, buffer.getNumChannels()); ++channel)
            buffer.addSample(channel, i, value);
    }
}

std::shared_ptr<juce::AudioBuffer<float>> makeChimeBuffer()
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>>(2, chimeLengthSamples);
    buffer->clear();
    addChimeTone(*buffer, 523.25, 0.0, 0.15);
    addChimeTone(*buffer, 659.25, 0.1, 0.15);
    addChimeTone(*buffer, 783.99, 0.2, 0.2);
    return buffer;
}

int chimeHoldMs(int numSamples, double deviceSampleRate)
{
    if (!(deviceSampleRate > 0.0))
        deviceSampleRate = chimeSampleRate;
    return 200 + static_cast<int>(1000.0 * numSamples / deviceSampleRate);
}

namespace {

// Closing a device makes the manager post a change message; holding the message lock while it
// is destroyed keeps that delivery from running into a half-deleted manager. A stop request
// (the message thread waiting for this thread) gives up the lock: nothing is delivered then.
void releaseDevices(std::unique_ptr<juce::AudioDeviceManager> manager, juce::Thread* thread)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        manager.reset();
        return;
    }
    const juce::MessageManagerLock lock(thread);
    manager.reset();
}

}  // namespace

void playChime(std::shared_ptr<juce::AudioBuffer<float>> buffer)
{
    playChime(std::move(buffer), nullptr, {});
}

void playChime(std::shared_ptr<juce::AudioBuffer<float>> buffer, juce::Thread* thread,
               const ChimeDeviceFactory& makeDevices)
{
    if (buffer == nullptr || (thread != nullptr && thread->threadShouldExit()))
        return;
    auto manager = makeDevices ? makeDevices() : std::make_unique<juce::AudioDeviceManager>();
    if (manager == nullptr)
        return;
    manager->initialiseWithDefaultDevices(0, 2);

    if (auto* device = manager->getCurrentAudioDevice(); device != nullptr && device->isOpen())
    {
        juce::MemoryAudioSource source(*buffer, false, false);
        juce::AudioSourcePlayer player;
        player.setSource(&source);
        manager->addAudioCallback(&player);
        const int holdMs = chimeHoldMs(buffer->getNumSamples(), device->getCurrentSampleRate());
        if (thread != nullptr)
            thread->wait(holdMs);
        else
            juce::Thread::sleep(holdMs);
        manager->removeAudioCallback(&player);
        player.setSource(nullptr);
    }
    releaseDevices(std::move(manager), thread);
}

namespace {

class ChimeThread : public juce::Thread
{
public:
    ChimeThread(std::shared_ptr<juce::AudioBuffer<float>> b, ChimeDeviceFactory f)
        : juce::Thread("chime"), buffer(std::move(b)), factory(std::move(f))
    {
    }

    void run() override
    {
        playChime(std::move(buffer), this, factory);
        buffer.reset();
    }

private:
    std::shared_ptr<juce::AudioBuffer<float>> buffer;
    ChimeDeviceFactory factory;
};

}  // namespace

JUCE_IMPLEMENT_SINGLETON(ChimePlayer)

ChimePlayer::~ChimePlayer()
{
    stopAll();
    clearSingletonInstance();
}

ChimePlayer& ChimePlayer::get()
{
    return *getInstance();
}

bool ChimePlayer::play(std::shared_ptr<juce::AudioBuffer<float>> buffer)
{
    reapFinished();
    auto thread = std::make_unique<ChimeThread>(std::move(buffer), deviceFactory);
    if (!thread->startThread())
        return false;
    threads.add(thread.release());
    return true;
}

void ChimePlayer::stopAll()
{
    for (auto* thread : threads)
    {
        thread->signalThreadShouldExit();
        thread->notify();
    }
    // Each ends within its device's close; none is killed.
    for (auto* thread : threads)
        thread->waitForThreadToExit(-1);
    threads.clear();
}

int ChimePlayer::getRunningCount()
{
    reapFinished();
    return threads.size();
}

void ChimePlayer::setDeviceFactory(ChimeDeviceFactory factory)
{
    deviceFactory = std::move(factory);
}

void ChimePlayer::reapFinished()
{
    for (int i = threads.size(); --i >= 0;)
        if (!threads[i]->isThreadRunning())
            threads.remove(i);
}

}  // namespace lumbrane::ui
