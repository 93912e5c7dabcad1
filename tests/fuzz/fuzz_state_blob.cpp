// Saved plug-in states, as a host hands them back: the check first, then the real processor's
// restore. Run under a malloc limit, so a count the check lets through that makes the
// framework's reader allocate far more than the blob holds is a crash, not a slow run.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <juce_events/juce_events.h>

#include "LumbraneVeltorProcessor.h"
#include "StateBlob.h"

namespace fs = std::filesystem;

namespace {

// Restoring a state creates its download folder; every folder made here stays in this one.
const fs::path& sandbox()
{
    // Never destroyed, so the exit handler that removes the folder can still name it.
    static const fs::path* root = [] {
        char pattern[] = "/tmp/lumbrane-fuzz-state-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        const auto* made = new fs::path(fs::canonical(pattern));
        // "~" names the home folder; relative folders are refused by the restore itself.
        ::setenv("HOME", made->c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(sandbox(), ignored);
        });
        return made;
    }();
    return *root;
}

bool insideSandbox(const juce::String& folder)
{
    const auto path = fs::path(juce::File(folder).getFullPathName().toStdString()).lexically_normal();
    const auto [end, ignored] = std::mismatch(sandbox().begin(), sandbox().end(), path.begin(), path.end());
    return end == sandbox().end();
}

struct Fields
{
    juce::String roomCode, streamName, serverUrl, downloadDir;
    int bitrate, streamMode, jitterTargetMs;
    bool skipTlsVerify, listenEnabled, requireApproval, sendMuted;
    float listenVolume;

    explicit Fields(const LumbraneVeltorProcessor& p)
        : roomCode(p.roomCode), streamName(p.streamName), serverUrl(p.serverUrl), downloadDir(p.downloadDir),
          bitrate(p.bitrate), streamMode(p.streamMode), jitterTargetMs(p.jitterTargetMs),
          skipTlsVerify(p.skipTlsVerify), listenEnabled(p.listenEnabled), requireApproval(p.requireApproval),
          sendMuted(p.sendMuted), listenVolume(p.listenVolume)
    {
    }

    bool operator==(const Fields&) const = default;
};

LumbraneVeltorProcessor& processor()
{
    static juce::ScopedJuceInitialiser_GUI framework;
    static LumbraneVeltorProcessor instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sandbox();
    processor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > static_cast<std::size_t>(INT32_MAX))
        return 0;
    auto& p = processor();
    const bool readable = lumbrane::isReadableStateBlob(data, size);
    if (readable)
    {
        // Safe to read now: this is what the restore reads too.
        const auto tree = juce::ValueTree::readFromData(data, size);
        if (!tree.isValid())
            std::abort();
        // Only text can name a folder; the framework's text for a NaN is undefined behaviour.
        const auto& stored = tree["downloadDir"];
        const auto folder = stored.isString() ? stored.toString() : juce::String();
        if (folder.isNotEmpty() && juce::File::isAbsolutePath(folder) && !insideSandbox(folder))
            return 0;
    }
    const Fields before(p);
    p.setStateInformation(data, static_cast<int>(size));
    const Fields after(p);
    if (!readable && !(after == before))
        std::abort();
    if (after.bitrate < 96000 || after.bitrate > 320000 || !std::isfinite(after.listenVolume))
        std::abort();
    return 0;
}
