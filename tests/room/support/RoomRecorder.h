#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/EventLog.h"

namespace lumbrane::test {

// What a room (client or host) reports through its callbacks, in order: {"kind":"status",
// "value","text"}, {"kind":"listeners","count"}, {"kind":"peers","count"}, {"kind":"started",
// "id","info"}, {"kind":"ended","id"}, {"kind":"file-message","from","value"}, {"kind":"chunk",
// "from","bytes"}, {"kind":"left","id"}. Decoded audio is only counted, per connection id.
// Once `left` is called, every callback counts as late.
class RoomRecorder
{
public:
    template <typename Room>
    void attach(Room& room)
    {
        room.onStatus = [this](auto value, const std::string& text) {
            record({{"kind", "status"}, {"value", static_cast<int>(value)}, {"text", text}});
        };
        room.onListenerCount = [this](int count) { record({{"kind", "listeners"}, {"count", count}}); };
        if constexpr (requires { room.onPeerCount; })
            room.onPeerCount = [this](int count) { record({{"kind", "peers"}, {"count", count}}); };
        room.onRemoteStreamStarted = [this](const std::string& id, const nlohmann::json& info) {
            if (beforeStarted)
                beforeStarted(id);
            record({{"kind", "started"}, {"id", id}, {"info", info}});
        };
        room.onRemoteAudio = [this](const std::string& id, const float* samples, int frames) {
            countAudio(id, samples, frames);
        };
        room.onRemoteStreamEnded = [this](const std::string& id) { record({{"kind", "ended"}, {"id", id}}); };
        room.onFileMessage = [this](const std::string& from, const nlohmann::json& message) {
            record({{"kind", "file-message"}, {"from", from}, {"value", message}});
        };
        room.onFileChunk = [this](const std::string& from, const nlohmann::json::binary_t& bytes) {
            record({{"kind", "chunk"}, {"from", from}, {"bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
        };
        room.onMemberLeft = [this](const std::string& id) { record({{"kind", "left"}, {"id", id}}); };
    }

    // From now on every callback is late.
    void left() { left_ = true; }
    int lateCallbacks() const { return late_.load(); }

    std::vector<nlohmann::json> ofKind(const std::string& kind, size_t from = 0) const;
    std::vector<nlohmann::json> waitKind(const std::string& kind, size_t count, std::chrono::milliseconds timeout,
                                         size_t from = 0) const;
    std::vector<std::string> statusTexts(size_t from = 0) const;
    bool waitStatus(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) const;

    // Decoded frames seen per connection id, and how many of them carried sound.
    struct Audio
    {
        long frames = 0;
        long loudFrames = 0;
    };
    Audio audio(const std::string& id) const;
    // Decoded frames of every stream together.
    long totalFrames() const;
    bool waitLoudAudio(const std::string& id, long frames, std::chrono::milliseconds timeout) const;

    EventLog events;
    // Runs on the reporting thread before a start is recorded; set while no stream starts.
    std::function<void(const std::string&)> beforeStarted;

private:
    void record(nlohmann::json event);
    void countAudio(const std::string& id, const float* samples, int frames);

    std::atomic<bool> left_{false};
    std::atomic<int> late_{0};

    mutable std::mutex audioMutex_;
    mutable std::condition_variable audioChanged_;
    std::map<std::string, Audio> audio_;
};

}  // namespace lumbrane::test
