#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rtc/peerconnection.hpp>

namespace lumbrane {
class MediaLink;
class ReceiveLink;
}  // namespace lumbrane

namespace lumbrane::test {

// ICE on loopback only, so no test traffic leaves the machine.
rtc::Configuration loopbackRtcConfig();

// A local description split the way it travels over signalling: the SDP without candidates,
// then one CANDIDATE each.
struct SignalledDescription
{
    std::string sdp;
    std::vector<rtc::Candidate> candidates;
};

// Waits (bounded) until the connection has a local description and has gathered all its
// candidates; nullopt on time-out.
std::optional<SignalledDescription> gatheredLocalDescription(
    rtc::PeerConnection& pc, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Broker messages as the signalling server forwards them to a link.
nlohmann::json brokerMessage(const std::string& type, const std::string& src, const nlohmann::json& payload);
nlohmann::json answerMessage(const std::string& src, const std::string& connectionId, const std::string& sdp);
std::vector<nlohmann::json> candidateMessages(const std::string& src, const std::string& connectionId,
                                              const std::vector<rtc::Candidate>& candidates);

// Places `media`'s call (to "listener") and has `receive` answer it (from "caller"), the
// signalling carried by hand as the server would relay it: offer and answer without their
// candidates, then each candidate as a CANDIDATE through matches and handleSignal. The
// tamper functions may change the offer's or the answer's SDP in flight. False when a
// description did not come or the offer was refused; the connection is left to come up.
using Tamper = std::function<std::string(std::string)>;
bool wireCall(MediaLink& media, ReceiveLink& receive, const nlohmann::json& metadata,
              const Tamper& tamperOffer = {}, const Tamper& tamperAnswer = {});

// Polls `done` until it holds or the time is up; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Counts named events from callbacks on other threads; every wait has a deadline.
class EventCounter
{
public:
    void add(const std::string& name);
    int count(const std::string& name) const;
    bool waitFor(const std::string& name, int atLeast = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// One RTP packet with a fixed 12-byte header.
std::vector<std::uint8_t> rtpPacket(std::uint8_t payloadType, std::uint16_t sequence, std::uint32_t timestamp,
                                    std::uint32_t ssrc, const std::vector<std::uint8_t>& payload);
rtc::binary asBinary(const std::vector<std::uint8_t>& bytes);

}  // namespace lumbrane::test
