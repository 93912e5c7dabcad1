#include "room/support/IceOnlyPeer.h"

#include <regex>

#include "common/eventloop.hpp"
#include "ice/icetransport.hpp"
#include "net/JsonRead.h"
#include "net/RandomId.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"

namespace lumbrane::test {

using nlohmann::json;

IceOnlyPeer::IceOnlyPeer(SignalingClient& signaling, std::string hostId, const std::string& offerSdp)
    : signaling_(signaling), hostId_(std::move(hostId)), connectionId_("dc_" + randomId(16))
{
    rtc::impl::IceSettings settings;
    settings.loopbackOnly = true;
    ice_ = std::make_unique<rtc::impl::IceTransport>(settings, rtc::impl::IceTransport::Role::Controlling);
    ice_->onStateChange([this](rtc::impl::Transport::State state) {
        if (state == rtc::impl::Transport::State::Connected)
            connected_ = true;
    });
    ice_->onLocalCandidate([this](const std::string& line) {
        signaling_.send("CANDIDATE", hostId_,
                        {{"candidate", {{"candidate", line}, {"sdpMid", "0"}}},
                         {"connectionId", connectionId_},
                         {"type", "data"}});
    });
    std::string sdp = std::regex_replace(offerSdp, std::regex("a=ice-ufrag:[^\r\n]*"), "a=ice-ufrag:" + ice_->localUfrag());
    sdp = std::regex_replace(sdp, std::regex("a=ice-pwd:[^\r\n]*"), "a=ice-pwd:" + ice_->localPwd());
    signaling_.send("OFFER", hostId_,
                    {{"connectionId", connectionId_},
                     {"serialization", "binary"},
                     {"sdp", {{"sdp", sdp}, {"type", "offer"}}},
                     {"type", "data"}});
    rtc::impl::EventLoop::instance().invokeSync([this] { ice_->gatherLocalCandidates(); });
}

IceOnlyPeer::~IceOnlyPeer() = default;

void IceOnlyPeer::handle(const json& message)
{
    const json* payload = readPayload(message);
    if (!payload || readConnectionId(*payload) != connectionId_)
        return;
    const std::string type = readStringOr(message, "type", "");
    if (type == "ANSWER")
    {
        const std::string sdp = readSdp(*payload).value_or("");
        std::smatch ufrag, pwd;
        if (!std::regex_search(sdp, ufrag, std::regex("a=ice-ufrag:([^\r\n]+)")) ||
            !std::regex_search(sdp, pwd, std::regex("a=ice-pwd:([^\r\n]+)")))
            return;
        const std::string u = ufrag[1], p = pwd[1];
        rtc::impl::EventLoop::instance().invokeSync([&] { ice_->setRemoteCredentials(u, p); });
    }
    else if (type == "CANDIDATE" && payload->contains("candidate") && (*payload)["candidate"].is_object())
    {
        const std::string line = readStringOr((*payload)["candidate"], "candidate", "");
        rtc::impl::EventLoop::instance().invokeSync([&] { ice_->addRemoteCandidate(line); });
    }
}

}  // namespace lumbrane::test
