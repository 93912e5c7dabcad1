#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <rtc/peerconnection.hpp>

#include "net/BinaryPack.h"

namespace lumbrane {

class SignalingClient;

// One PeerJS data connection to one peer: a peer connection of its own with one reliable,
// ordered data channel, speaking JSON or BinaryPack. It never reconnects and never destroys
// itself; trouble is reported through onClosed.
class DataLink
{
public:
    enum class Serialization
    {
        json = 0,
        binaryPack = 1
    };

    struct Config
    {
        rtc::Configuration rtcConfig;
        std::string peerId;
        std::string serialization;
    };

    struct AcceptConfig
    {
        rtc::Configuration rtcConfig;
        std::string peerId;
        std::string connectionId;
        std::string sdp;
        std::string serialization;
    };

    DataLink() = default;
    ~DataLink();
    DataLink(const DataLink&) = delete;
    DataLink& operator=(const DataLink&) = delete;

    void open(SignalingClient* signalingClient, const Config& config);
    bool accept(SignalingClient* signalingClient, const AcceptConfig& config);

    void send(const nlohmann::json& message);
    // As send, but tells whether the message went out: false when the channel is absent or
    // not open, or refused it (larger than the peer's max message size, for one).
    bool trySend(const nlohmann::json& message);
    // The channel is present and open.
    bool isOpen() const;
    void sendBinary(const uint8_t* data, size_t size);
    size_t bufferedAmount() const;

    bool matches(const nlohmann::json& message) const;
    void handleSignal(const nlohmann::json& message);
    // The peer has shown it is there: a connectivity check of its own reached us (it needs
    // the credentials of our answer), or the connection is up. A trickled candidate proves
    // nothing, since anybody can send one.
    bool heardFrom() const { return checkReceived.load() || connected.load(); }
    // Why the peer connection failed or its channel could not open, in a few words for a
    // person ("no network path" when ICE found no way to the peer); empty unless one of them
    // failed. For the link's own callbacks and the thread that owns the link.
    std::string failureCause() const;
    // The data channel has been open at some time.
    bool wasOpened() const { return openReported.load(); }
    void close();

    std::function<void()> onOpen;
    std::function<void(const nlohmann::json&)> onMessage;
    std::function<void(const nlohmann::json::binary_t&)> onBinary;
    std::function<void()> onClosed;

    SignalingClient* signaling = nullptr;
    std::string peerId;
    std::string connectionId;
    Serialization serialization = Serialization::json;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> channel;

    static Serialization serializationFrom(const std::string& text);

private:
    std::string prefix() const { return "data[" + connectionId + "]: "; }
    void installConnectionHandlers(bool answering);
    void attachChannel();
    void onLocalOffer(const rtc::Description& description, const std::string& serializationText);
    void onLocalAnswer(const rtc::Description& description);
    void onLocalCandidate(const rtc::Candidate& candidate);
    void onStateChange(rtc::PeerConnection::State state);
    void onDataChannel(std::shared_ptr<rtc::DataChannel> incoming);
    void onChannelOpen();
    void onChannelMessage(rtc::message_variant message);
    void onChannelClosed();
    void dispatch(const nlohmann::json& value);
    void reportOpen();

    BinaryPack::ChunkAssembler assembler;
    std::mutex sendMutex;
    uint32_t nextChunkId = 1;
    // The owner hears of an open channel once, however it came to be open.
    std::atomic<bool> openReported{false};
    std::atomic<bool> checkReceived{false};
    std::atomic<bool> connected{false};
    mutable std::mutex channelMutex;
};

}  // namespace lumbrane
