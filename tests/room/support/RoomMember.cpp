#include "room/support/RoomMember.h"

#include <cmath>
#include <stdexcept>

#include "net/DataLink.h"
#include "net/JsonRead.h"
#include "net/MediaLink.h"
#include "net/RandomId.h"
#include "net/ReceiveLink.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"

namespace lumbrane::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

rtc::Configuration loopbackConfig()
{
    rtc::Configuration config;
    config.enableLoopbackOnly = true;
    return config;
}

}  // namespace

RoomMember::RoomMember(const std::string& serverUrl, std::string hostId, Options options)
    : hostId_(std::move(hostId)),
      options_(std::move(options)),
      id_(options_.id.empty() ? "lmveltor-" + randomId(12) : options_.id),
      signaling_(std::make_unique<SignalingClient>())
{
    signaling_->onOpen = [this] { events.add({{"kind", "registered"}}); };
    signaling_->onMessage = [this](const json& message) { route(message); };
    SignalingClient::Options signalingOptions;
    signalingOptions.url = serverUrl;
    signalingOptions.key = "peerjs";
    signalingOptions.id = id_;
    signaling_->connect(signalingOptions);
}

RoomMember::~RoomMember()
{
    std::vector<std::thread> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(heldAnswers_);
    }
    for (auto& thread : held)
        thread.join();
    stopCallingHost();
    leaveLinks();
    std::map<std::string, std::unique_ptr<ReceiveLink>> calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(receiveLinks_);
    }
    calls.clear();
    signaling_->disconnect();
    // An answer that came while the member was going.
    for (auto& thread : heldAnswers_)
        thread.join();
}

bool RoomMember::registered() { return !events.waitFor(EventLog::kind("registered"), 1, 10s).empty(); }

bool RoomMember::join(std::chrono::milliseconds timeout)
{
    const size_t from = events.mark();
    auto link = std::make_unique<DataLink>();
    DataLink* raw = link.get();
    link->onOpen = [this] { events.add({{"kind", "open"}}); };
    link->onClosed = [this] { events.add({{"kind", "closed"}}); };
    link->onMessage = [this](const json& value) { events.add({{"kind", "message"}, {"value", value}}); };
    link->onBinary = [this](const json::binary_t& bytes) {
        events.add({{"kind", "binary"}, {"size", bytes.size()}, {"first", bytes.empty() ? -1 : int(bytes[0])}});
    };
    {
        std::lock_guard lock(mutex_);
        dataLinks_.push_back(std::move(link));
        raw->open(signaling_.get(), {loopbackConfig(), hostId_, options_.serialization});
    }
    return !events.waitFor(EventLog::kind("open"), 1, timeout, from).empty();
}

void RoomMember::send(const json& message)
{
    std::lock_guard lock(mutex_);
    if (!dataLinks_.empty())
        dataLinks_.back()->send(message);
}

void RoomMember::sendBinary(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard lock(mutex_);
    if (!dataLinks_.empty())
        dataLinks_.back()->sendBinary(bytes.data(), bytes.size());
}

void RoomMember::greet(const std::string& nickname, bool listen)
{
    send({{"name", nickname}, {"type", "nickname"}});
    send({{"binary", true},
          {"client", "test member"},
          {"host", ""},
          {"listen", listen},
          {"peerType", "plugin"},
          {"type", "peer-info"}});
}

void RoomMember::signal(const std::string& type, const json& payload) { signaling_->send(type, hostId_, payload); }

void RoomMember::callHost(const json& metadata) { callPeer(hostId_, metadata); }

void RoomMember::callPeer(const std::string& peerId, const json& metadata)
{
    stopCallingHost();
    {
        std::lock_guard lock(mutex_);
        call_ = std::make_unique<MediaLink>();
        MediaLink::Config config;
        config.rtcConfig = loopbackConfig();
        config.peerId = peerId;
        config.metadata = metadata;
        call_->call(signaling_.get(), config);
    }
    sending_ = true;
    sender_ = std::thread([this] { sendLoop(); });
}

void RoomMember::sendLoop()
{
    ToneSource tone;
    std::uint32_t timestamp = 0;
    // At most a minute of audio, whatever the test does.
    for (int frame = 0; frame < 3000 && sending_; ++frame)
    {
        const auto packet = tone.next();
        {
            std::lock_guard lock(mutex_);
            if (call_)
                call_->sendFrame(packet.data(), packet.size(), timestamp);
        }
        timestamp += ToneSource::frameSamples;
        std::this_thread::sleep_for(20ms);
    }
}

void RoomMember::stopCallingHost()
{
    sending_ = false;
    if (sender_.joinable())
        sender_.join();
    std::unique_ptr<MediaLink> call;
    {
        std::lock_guard lock(mutex_);
        call = std::move(call_);
    }
}

void RoomMember::dropSignaling() { signaling_->disconnect(); }

void RoomMember::leaveLinks()
{
    std::vector<std::unique_ptr<DataLink>> links;
    {
        std::lock_guard lock(mutex_);
        links.swap(dataLinks_);
    }
}

void RoomMember::dropOldestLink()
{
    std::unique_ptr<DataLink> link;
    {
        std::lock_guard lock(mutex_);
        if (dataLinks_.empty())
            return;
        link = std::move(dataLinks_.front());
        dataLinks_.erase(dataLinks_.begin());
    }
}

bool RoomMember::waitCallOpen(const std::string& connectionId, std::chrono::milliseconds timeout)
{
    return !events
                .waitFor(
                    [&](const json& e) {
                        return e.value("kind", "") == "callOpen" && e["connectionId"] == connectionId;
                    },
                    1, timeout)
                .empty();
}

void RoomMember::dropCall(const std::string& connectionId)
{
    std::unique_ptr<ReceiveLink> link;
    {
        std::lock_guard lock(mutex_);
        auto it = receiveLinks_.find(connectionId);
        if (it == receiveLinks_.end())
            return;
        link = std::move(it->second);
        receiveLinks_.erase(it);
    }
}

std::vector<json> RoomMember::messages(size_t from) const
{
    std::vector<json> values;
    for (const auto& e : events.matching(EventLog::kind("message"), from))
        values.push_back(e["value"]);
    return values;
}

void RoomMember::route(const json& message)
{
    std::lock_guard lock(mutex_);
    for (auto& link : dataLinks_)
        if (link->matches(message))
        {
            if (options_.answerDelay.count() > 0 && readStringOr(message, "type", "") == "ANSWER")
            {
                heldAnswers_.emplace_back([this, message, raw = link.get()] {
                    std::this_thread::sleep_for(options_.answerDelay);
                    std::lock_guard later(mutex_);
                    for (auto& held : dataLinks_)
                        if (held.get() == raw)
                            held->handleSignal(message);
                });
                return;
            }
            return link->handleSignal(message);
        }
    if (call_ && call_->matches(message))
        return call_->handleSignal(message);
    for (auto& [id, link] : receiveLinks_)
        if (link->matches(message))
            return link->handleSignal(message);
    const json* payload = readPayload(message);
    if (readStringOr(message, "type", "") != "OFFER" || !payload || readOfferKind(*payload) != "media")
        return;
    events.add({{"kind", "offer"},
                {"src", readSource(message)},
                {"connectionId", readConnectionId(*payload)},
                {"metadata", readMetadata(*payload)}});
    if (options_.answerCalls)
        answer(message);
}

void RoomMember::answer(const json& message)
{
    const json& payload = *readPayload(message);
    auto link = std::make_unique<ReceiveLink>();
    link->onAudio = [this](const float*, int) { ++decodedFrames_; };
    const std::string connectionId = readConnectionId(payload);
    link->onOpen = [this, connectionId] { events.add({{"kind", "callOpen"}, {"connectionId", connectionId}}); };
    ReceiveLink::Config config;
    config.rtcConfig = loopbackConfig();
    config.peerId = readSource(message);
    config.connectionId = readConnectionId(payload);
    config.sdp = readSdp(payload).value_or("");
    config.metadata = readMetadata(payload);
    if (link->answer(signaling_.get(), config))
        receiveLinks_[config.connectionId] = std::move(link);
}

ToneSource::ToneSource()
{
    std::string error;
    if (!encoder_.init({}, error))
        throw std::runtime_error("opus encoder: " + error);
}

std::vector<std::uint8_t> ToneSource::next()
{
    std::vector<float> samples(frameSamples * 2);
    for (int i = 0; i < frameSamples; ++i, ++position_)
    {
        const float value = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * position_ / 48000.0));
        samples[2 * i] = value;
        samples[2 * i + 1] = value;
    }
    std::vector<std::uint8_t> packet(4000);
    const int size = encoder_.encode(samples.data(), frameSamples, packet.data(), static_cast<int>(packet.size()));
    packet.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return packet;
}

}  // namespace lumbrane::test
