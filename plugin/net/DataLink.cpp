#include "net/DataLink.h"

#include "net/JsonRead.h"
#include "net/LinkSignals.h"
#include "net/Log.h"
#include "net/RandomId.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"

namespace lumbrane {
namespace {

const char* modeName(DataLink::Serialization mode)
{
    return mode == DataLink::Serialization::json ? "json" : "binarypack";
}

}  // namespace

DataLink::Serialization DataLink::serializationFrom(const std::string& text)
{
    return text == "json" ? Serialization::json : Serialization::binaryPack;
}

DataLink::~DataLink() { close(); }

void DataLink::open(SignalingClient* signalingClient, const Config& config)
{
    signaling = signalingClient;
    peerId = config.peerId;
    connectionId = "dc_" + randomId(16);
    serialization = serializationFrom(config.serialization);
    const std::string serializationText = config.serialization;
    try
    {
        pc = std::make_shared<rtc::PeerConnection>(config.rtcConfig);
        Log::info(prefix() + "opening to " + peerId + " (serialization " + modeName(serialization) + ")");
        pc->onLocalDescription([this, serializationText](rtc::Description d) { onLocalOffer(d, serializationText); });
        installConnectionHandlers(false);
        auto created = pc->createDataChannel(connectionId, rtc::DataChannelInit{});
        {
            std::lock_guard lock(channelMutex);
            channel = created;
        }
        attachChannel();
    }
    catch (const std::exception& e)
    {
        Log::warn(prefix() + "could not open: " + e.what());
        close();
    }
}

bool DataLink::accept(SignalingClient* signalingClient, const AcceptConfig& config)
{
    signaling = signalingClient;
    peerId = config.peerId;
    connectionId = config.connectionId;
    serialization = serializationFrom(config.serialization);
    try
    {
        pc = std::make_shared<rtc::PeerConnection>(config.rtcConfig);
        Log::info(prefix() + "accepting from " + peerId + " (serialization " + modeName(serialization) + ")");
        pc->onLocalDescription([this](rtc::Description d) { onLocalAnswer(d); });
        installConnectionHandlers(true);
    }
    catch (const std::exception& e)
    {
        Log::warn(prefix() + "could not accept: " + e.what());
        close();
        return false;
    }
    try
    {
        pc->setRemoteDescription(rtc::Description(config.sdp, "offer"));
    }
    catch (const std::exception& e)
    {
        Log::warn(prefix() + "bad OFFER sdp: " + e.what());
        return false;
    }
    return true;
}

void DataLink::installConnectionHandlers(bool answering)
{
    pc->onLocalCandidate([this](rtc::Candidate c) { onLocalCandidate(c); });
    pc->onStateChange([this](rtc::PeerConnection::State s) { onStateChange(s); });
    pc->onRemoteIceCheck([this] { checkReceived = true; });
    if (answering)
        pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) { onDataChannel(std::move(dc)); });
}

void DataLink::attachChannel()
{
    std::shared_ptr<rtc::DataChannel> held;
    {
        std::lock_guard lock(channelMutex);
        held = channel;
    }
    if (!held)
        return;
    held->onOpen([this] { onChannelOpen(); });
    held->onMessage([this](rtc::message_variant m) { onChannelMessage(std::move(m)); });
    held->onClosed([this] { onChannelClosed(); });
}

void DataLink::onLocalOffer(const rtc::Description& description, const std::string& serializationText)
{
    if (description.type() != rtc::Description::Type::Offer)
        return;
    Log::info(prefix() + "sending OFFER");
    if (signaling)
        signaling->send("OFFER", peerId, dataOfferPayload(connectionId, std::string(description), serializationText));
}

void DataLink::onLocalAnswer(const rtc::Description& description)
{
    if (description.type() != rtc::Description::Type::Answer)
        return;
    Log::info(prefix() + "sending ANSWER");
    if (signaling)
        signaling->send("ANSWER", peerId, dataAnswerPayload(connectionId, std::string(description)));
}

void DataLink::onLocalCandidate(const rtc::Candidate& candidate)
{
    sendLocalCandidate(signaling, peerId, connectionId, "data", candidate, prefix());
}

void DataLink::onStateChange(rtc::PeerConnection::State state)
{
    Log::info(prefix() + "pc state -> " + peerStateName(state));
    if (state == rtc::PeerConnection::State::Connected)
        connected = true;
    if (peerStateEndsLink(state) && onClosed)
        onClosed();
}

std::string DataLink::failureCause() const { return pc ? connectionFailureCause(*pc) : std::string(); }

void DataLink::onDataChannel(std::shared_ptr<rtc::DataChannel> incoming)
{
    {
        std::lock_guard lock(channelMutex);
        if (channel)
        {
            // One link carries one channel: a second one would steal its messages.
            Log::warn(prefix() + "refusing a second channel ('" + incoming->label() + "')");
            incoming->close();
            return;
        }
    }
    Log::info(prefix() + "channel arrived ('" + incoming->label() + "')");
    {
        std::lock_guard lock(channelMutex);
        channel = incoming;
    }
    attachChannel();
    if (incoming->isOpen())
        reportOpen();
}

void DataLink::onChannelOpen()
{
    Log::info(prefix() + "channel OPEN");
    reportOpen();
}

void DataLink::reportOpen()
{
    if (openReported.exchange(true))
        return;
    if (onOpen)
        onOpen();
}

void DataLink::onChannelClosed()
{
    if (onClosed)
        onClosed();
}

void DataLink::onChannelMessage(rtc::message_variant message)
{
    if (serialization == Serialization::json)
    {
        try
        {
            const auto [text, size] = std::visit(
                [](const auto& data) {
                    return std::pair{reinterpret_cast<const char*>(data.data()), data.size()};
                },
                message);
            if (jsonNestedDeeperThan({text, size}))
            {
                Log::warn(prefix() + "message nested too deeply, dropped");
                return;
            }
            const auto value = nlohmann::json::parse(text, text + size, nullptr, true, false);
            if (onMessage)
                onMessage(value);
        }
        catch (const std::exception&)
        {
            // Text that is no JSON is dropped without a word.
        }
        return;
    }

    const auto* bytes = std::get_if<rtc::binary>(&message);
    if (!bytes)
        return;
    try
    {
        auto value = BinaryPack::decode(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
        if (auto whole = assembler.feed(std::move(value)))
            dispatch(*whole);
    }
    catch (const std::exception& e)
    {
        Log::warn(prefix() + "bad binarypack frame: " + e.what());
    }
}

void DataLink::dispatch(const nlohmann::json& value)
{
    if (value.is_object())
    {
        auto it = value.find("__peerData");
        if (it != value.end() && it->is_object() && it->value("type", std::string()) == "close")
        {
            Log::info(prefix() + "remote sent graceful close");
            if (onClosed)
                onClosed();
            return;
        }
    }
    if (value.is_binary())
    {
        if (onBinary)
            onBinary(value.get_binary());
        return;
    }
    if (onMessage)
        onMessage(value);
}

void DataLink::send(const nlohmann::json& message) { trySend(message); }

bool DataLink::trySend(const nlohmann::json& message)
{
    std::shared_ptr<rtc::DataChannel> held;
    {
        std::lock_guard lock(channelMutex);
        held = channel;
    }
    if (!held || !held->isOpen())
        return false;
    try
    {
        if (serialization == Serialization::json)
        {
            const std::string text = message.dump();
            held->send(reinterpret_cast<const rtc::byte*>(text.data()), text.size());
            return true;
        }
        std::lock_guard lock(sendMutex);
        for (const auto& frame : BinaryPack::encodeChunked(message, nextChunkId))
            held->send(reinterpret_cast<const rtc::byte*>(frame.data()), frame.size());
        return true;
    }
    catch (const std::exception&)
    {
        // A refused send loses the message; only the caller of trySend hears of it.
        return false;
    }
}

bool DataLink::isOpen() const
{
    std::lock_guard lock(channelMutex);
    return channel && channel->isOpen();
}

void DataLink::sendBinary(const uint8_t* data, size_t size)
{
    if (serialization != Serialization::binaryPack || !isOpen())
        return;
    send(nlohmann::json::binary_t(std::vector<uint8_t>(data, data + size)));
}

size_t DataLink::bufferedAmount() const
{
    std::lock_guard lock(channelMutex);
    try
    {
        return channel ? channel->bufferedAmount() : 0;
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

bool DataLink::matches(const nlohmann::json& message) const { return linkMatches(message, connectionId, peerId); }

void DataLink::handleSignal(const nlohmann::json& message)
{
    if (!pc)
        return;
    applyLinkSignal(*pc, message, prefix(), true);
}

void DataLink::close()
{
    // First, so that no channel can arrive once the held one is taken.
    if (pc)
        pc->resetCallbacks();
    std::shared_ptr<rtc::DataChannel> held;
    {
        std::lock_guard lock(channelMutex);
        held = std::move(channel);
        channel.reset();
    }
    shutDownLink(pc, held);
}

}  // namespace lumbrane
