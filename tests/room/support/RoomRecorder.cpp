#include "room/support/RoomRecorder.h"

#include <algorithm>
#include <cmath>

namespace lumbrane::test {

void RoomRecorder::add(nlohmann::json event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

size_t RoomRecorder::mark() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<nlohmann::json> RoomRecorder::events(size_t from) const
{
    std::lock_guard lock(mutex_);
    if (from >= events_.size())
        return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
}

std::vector<nlohmann::json> RoomRecorder::ofKind(const std::string& kind, size_t from) const
{
    std::vector<nlohmann::json> found;
    for (auto& event : events(from))
        if (event["kind"] == kind)
            found.push_back(std::move(event));
    return found;
}

std::vector<std::string> RoomRecorder::statusTexts(size_t from) const
{
    std::vector<std::string> texts;
    for (const auto& event : ofKind("status", from))
        texts.push_back(event["text"]);
    return texts;
}

std::vector<nlohmann::json> RoomRecorder::waitFor(const Match& match, size_t count, std::chrono::milliseconds timeout,
                                                  size_t from) const
{
    std::unique_lock lock(mutex_);
    std::vector<nlohmann::json> found;
    changed_.wait_for(lock, timeout, [&] {
        found.clear();
        for (size_t i = from; i < events_.size(); ++i)
            if (match(events_[i]))
                found.push_back(events_[i]);
        return found.size() >= count;
    });
    return found;
}

std::vector<nlohmann::json> RoomRecorder::waitKind(const std::string& kind, size_t count,
                                                   std::chrono::milliseconds timeout, size_t from) const
{
    return waitFor([&](const nlohmann::json& e) { return e["kind"] == kind; }, count, timeout, from);
}

bool RoomRecorder::waitStatus(const std::string& text, std::chrono::milliseconds timeout, size_t from) const
{
    return !waitFor([&](const nlohmann::json& e) { return e["kind"] == "status" && e["text"] == text; }, 1, timeout,
                    from)
                .empty();
}

RoomRecorder::Audio RoomRecorder::audio(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    const auto it = audio_.find(id);
    return it == audio_.end() ? Audio{} : it->second;
}

std::map<std::string, RoomRecorder::Audio> RoomRecorder::allAudio() const
{
    std::lock_guard lock(mutex_);
    return audio_;
}

bool RoomRecorder::waitLoudAudio(const std::string& id, long frames, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto it = audio_.find(id);
        return it != audio_.end() && it->second.loudFrames >= frames;
    });
}

void RoomRecorder::countAudio(const std::string& id, const float* samples, int frames)
{
    float peak = 0.0f;
    for (int i = 0; i < frames * 2; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    std::lock_guard lock(mutex_);
    auto& audio = audio_[id];
    audio.frames += frames;
    // Decoded silence and concealment sit far below this.
    if (peak > 0.01f)
        audio.loudFrames += frames;
    changed_.notify_all();
}

}  // namespace lumbrane::test
