#include "room/support/RoomRecorder.h"

#include <algorithm>
#include <cmath>

namespace lumbrane::test {

std::vector<nlohmann::json> RoomRecorder::ofKind(const std::string& kind, size_t from) const
{
    return events.matching(EventLog::kind(kind), from);
}

std::vector<nlohmann::json> RoomRecorder::waitKind(const std::string& kind, size_t count,
                                                   std::chrono::milliseconds timeout, size_t from) const
{
    return events.waitFor(EventLog::kind(kind), count, timeout, from);
}

std::vector<std::string> RoomRecorder::statusTexts(size_t from) const
{
    std::vector<std::string> texts;
    for (const auto& event : ofKind("status", from))
        texts.push_back(event["text"]);
    return texts;
}

bool RoomRecorder::waitStatus(const std::string& text, std::chrono::milliseconds timeout, size_t from) const
{
    const auto match = [&](const nlohmann::json& e) { return e["kind"] == "status" && e["text"] == text; };
    return !events.waitFor(match, 1, timeout, from).empty();
}

RoomRecorder::Audio RoomRecorder::audio(const std::string& id) const
{
    std::lock_guard lock(audioMutex_);
    const auto it = audio_.find(id);
    return it == audio_.end() ? Audio{} : it->second;
}

bool RoomRecorder::waitLoudAudio(const std::string& id, long frames, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(audioMutex_);
    return audioChanged_.wait_for(lock, timeout, [&] {
        const auto it = audio_.find(id);
        return it != audio_.end() && it->second.loudFrames >= frames;
    });
}

long RoomRecorder::totalFrames() const
{
    std::lock_guard lock(audioMutex_);
    long frames = 0;
    for (const auto& [id, audio] : audio_)
        frames += audio.frames;
    return frames;
}

void RoomRecorder::record(nlohmann::json event)
{
    if (left_)
        ++late_;
    events.add(std::move(event));
}

void RoomRecorder::countAudio(const std::string& id, const float* samples, int frames)
{
    if (left_)
        ++late_;
    float peak = 0.0f;
    for (int i = 0; i < frames * 2; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    std::lock_guard lock(audioMutex_);
    auto& audio = audio_[id];
    audio.frames += frames;
    // Decoded silence and concealment sit far below this.
    if (peak > 0.01f)
        audio.loudFrames += frames;
    audioChanged_.notify_all();
}

}  // namespace lumbrane::test
