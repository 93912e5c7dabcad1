#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumbrane::test {

// What a room reports through its callbacks, in order, with bounded waits. Events are JSON:
// {"kind":"status","value","text"}, {"kind":"listeners","count"}, {"kind":"peers","count"},
// {"kind":"started","id","info"}, {"kind":"ended","id"}, {"kind":"file-message","from","value"},
// {"kind":"chunk","from","bytes"}. Audio is only counted, per connection id.
class RoomRecorder
{
public:
    using Match = std::function<bool(const nlohmann::json&)>;

    template <typename Room>
    void attach(Room& room)
    {
        room.onStatus = [this](auto value, const std::string& text) {
            add({{"kind", "status"}, {"value", static_cast<int>(value)}, {"text", text}});
        };
        room.onListenerCount = [this](int count) { add({{"kind", "listeners"}, {"count", count}}); };
        if constexpr (requires { room.onPeerCount; })
            room.onPeerCount = [this](int count) { add({{"kind", "peers"}, {"count", count}}); };
        room.onRemoteStreamStarted = [this](const std::string& id, const nlohmann::json& info) {
            add({{"kind", "started"}, {"id", id}, {"info", info}});
        };
        room.onRemoteAudio = [this](const std::string& id, const float* samples, int frames) {
            countAudio(id, samples, frames);
        };
        room.onRemoteStreamEnded = [this](const std::string& id) { add({{"kind", "ended"}, {"id", id}}); };
        room.onFileMessage = [this](const std::string& from, const nlohmann::json& message) {
            add({{"kind", "file-message"}, {"from", from}, {"value", message}});
        };
        room.onFileChunk = [this](const std::string& from, const nlohmann::json::binary_t& bytes) {
            add({{"kind", "chunk"}, {"from", from}, {"bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}});
        };
    }

    void add(nlohmann::json event);
    size_t mark() const;
    std::vector<nlohmann::json> events(size_t from = 0) const;
    std::vector<nlohmann::json> ofKind(const std::string& kind, size_t from = 0) const;
    // Status texts in order.
    std::vector<std::string> statusTexts(size_t from = 0) const;

    // Waits until `count` events after `from` match; returns those that did.
    std::vector<nlohmann::json> waitFor(const Match& match, size_t count, std::chrono::milliseconds timeout,
                                        size_t from = 0) const;
    std::vector<nlohmann::json> waitKind(const std::string& kind, size_t count, std::chrono::milliseconds timeout,
                                         size_t from = 0) const;
    bool waitStatus(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) const;

    // Decoded frames seen per connection id, and how many of them carried sound.
    struct Audio
    {
        long frames = 0;
        long loudFrames = 0;
    };
    Audio audio(const std::string& id) const;
    std::map<std::string, Audio> allAudio() const;
    bool waitLoudAudio(const std::string& id, long frames, std::chrono::milliseconds timeout) const;

private:
    void countAudio(const std::string& id, const float* samples, int frames);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    std::map<std::string, Audio> audio_;
};

}  // namespace lumbrane::test
