#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/OpusEncoderHandle.h"
#include "support/EventLog.h"
#include "support/WaitUntil.h"

namespace lumbrane {
class DataLink;
class MediaLink;
class ReceiveLink;
class SignalingClient;
}  // namespace lumbrane

namespace lumbrane::test {

// A room member made of our own parts: a signalling registration and one data link to the
// host, speaking the room protocol as the test tells it to. Events: {"kind": "open"},
// {"kind": "closed"}, {"kind": "message", "value"}, {"kind": "binary", "size", "first"},
// {"kind": "offer", "src", "connectionId", "metadata"} for every audio call placed to it,
// {"kind": "callOpen", "connectionId"} when such a call's track opened, {"kind": "registered"}.
class RoomMember
{
public:
    struct Options
    {
        std::string serialization = "binary";
        // Answer the audio calls placed to it with incoming audio links that decode what arrives.
        bool answerCalls = false;
        // Registers under this peer id, as a member that comes back does; a fresh one when empty.
        std::string id;
        // Holds the host's answer to its data offer this long before taking it, so that its
        // first checks reach the host that much later, as over a slow path.
        std::chrono::milliseconds answerDelay{0};
    };

    RoomMember(const std::string& serverUrl, std::string hostId, Options options);
    ~RoomMember();

    const std::string& id() const { return id_; }
    bool registered();
    // Opens a data link to the host (a further call replaces the current one, which stays
    // alive until the member goes); true once it opened.
    bool join(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void send(const nlohmann::json& message);
    void sendBinary(const std::vector<std::uint8_t>& bytes);
    // "nickname" and a plug-in's "peer-info" with this listen flag.
    void greet(const std::string& nickname, bool listen);
    // A raw signalling message to the host (a LEAVE, a forged OFFER).
    void signal(const std::string& type, const nlohmann::json& payload);
    // Places an audio call to the host (or to another peer) that sends a tone every 20 ms
    // until stopped; a new call replaces the last one.
    void callHost(const nlohmann::json& metadata);
    void callPeer(const std::string& peerId, const nlohmann::json& metadata);
    void stopCallingHost();
    // Loses the signalling server as a program that went away does; its links stay up.
    void dropSignaling();
    // Drops the data links (their close reaches the host), or only the oldest one.
    void leaveLinks();
    void dropOldestLink();
    // For a call of the host that this member answered: waits for its track, or hangs up.
    bool waitCallOpen(const std::string& connectionId, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void dropCall(const std::string& connectionId);

    int decodedFrames() const { return decodedFrames_.load(); }
    std::vector<nlohmann::json> messages(size_t from = 0) const;

    EventLog events;

private:
    void route(const nlohmann::json& message);
    void answer(const nlohmann::json& message);
    void sendLoop();

    std::string hostId_;
    Options options_;
    std::string id_;
    std::unique_ptr<SignalingClient> signaling_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<DataLink>> dataLinks_;
    std::map<std::string, std::unique_ptr<ReceiveLink>> receiveLinks_;
    std::unique_ptr<MediaLink> call_;
    std::atomic<int> decodedFrames_{0};
    std::atomic<bool> sending_{false};
    std::thread sender_;
    std::vector<std::thread> heldAnswers_;
};

// 20 ms stereo Opus frames of a 440 Hz tone, one after the other.
class ToneSource
{
public:
    static constexpr int frameSamples = 960;

    ToneSource();
    std::vector<std::uint8_t> next();

private:
    OpusEncoderHandle encoder_;
    long long position_ = 0;
};

}  // namespace lumbrane::test
