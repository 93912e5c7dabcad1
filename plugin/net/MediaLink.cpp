/*
 * Places one outgoing Opus call and feeds it encoded frames. call() builds the connection, the
 * track and the RTP handler chain, then starts the offer. The local description and candidates
 * come back through callbacks and leave by the signalling client, while the peer's answer and
 * candidates enter through handleSignal. sendFrame passes packets on once the track is open. The
 * callbacks capture this, so close() has to detach them before the object goes, and the destructor
 * sees to that.
 */
#include "net/MediaLink.h"

#include <random>

#include <rtc/rtcpnackresponder.hpp>
#include <rtc/rtppacketizer.hpp>

#include "net/LinkSignals.h"
#include "net/Log.h"
#include "net/RandomId.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"

namespace lumbrane {
namespace {

constexpr std::uint32_t opusClockRate = 48000;
constexpr std::size_t nackHistory = 512;

std::uint32_t freshRandomWord()
{
    std::mt19937 engine(std::random_device{}());
    return static_cast<std::uint32_t>(engine());
}

}  // namespace

MediaLink::~MediaLink() { close(); }

bool MediaLink::senderReportDue(std::uint32_t timestamp, std::uint32_t lastReported,
                                const rtc::RtpPacketizationConfig& config)
{
    // The unsigned difference stays right across a wrap: from 4294957296 to 40000 is 50000 ticks,
    // about 1.04 s at 48000 Hz, so a report is due. Exactly 48000 ticks is not yet enough.
    return config.timestampToSeconds(timestamp - lastReported) > 1.0;
}

void MediaLink::call(SignalingClient* signalingClient, const Config& config)
{
    signaling = signalingClient;
    peerId = config.peerId;
    metadata = config.metadata;
    // A new id for each call means that signals meant for an earlier one no longer match.
    connectionId = "mc_" + randomId(16);
    const std::uint32_t ssrc = config.ssrc != 0 ? config.ssrc : freshRandomWord();
    timestampBase = freshRandomWord();
    try
    {
        pc = std::make_shared<rtc::PeerConnection>(config.rtcConfig);
        Log::info(prefix() + "calling " + peerId);
        pc->onLocalDescription([this](rtc::Description d) { onLocalDescription(d); });
        pc->onLocalCandidate([this](rtc::Candidate c) { onLocalCandidate(c); });
        pc->onStateChange([this](rtc::PeerConnection::State s) { onStateChange(s); });

        rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec(config.payloadType, rtc::DEFAULT_OPUS_AUDIO_PROFILE);
        audio.addSSRC(ssrc, config.cname, config.msid, config.cname);
        track = pc->addTrack(audio);

        // The packetizer and the reporter share this object, which is how the timestamp set in
        // sendFrame reaches the outgoing packet.
        rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, config.cname, config.payloadType,
                                                                  opusClockRate);
        auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<opusClockRate>>(rtpConfig);
        srReporter = std::make_shared<rtc::RtcpSrReporter>(rtpConfig);
        // The packetizer heads the chain, so the reporter and the NACK responder behind it work on
        // finished RTP packets.
        packetizer->addToChain(srReporter);
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(nackHistory));
        track->setMediaHandler(packetizer);

        track->onOpen([this] { onTrackOpen(); });
        track->onClosed([this] { onTrackClosed(); });
        // This comes last because it sets off the offer and the candidates, and the callbacks and
        // the track's handler must be in place by then.
        pc->setLocalDescription();
    }
    catch (const std::exception& e)
    {
        Log::warn(prefix() + "could not call: " + e.what());
        // Closing leaves pc and track null, so sendFrame and handleSignal return at their first
        // check.
        close();
    }
}

void MediaLink::sendFrame(const std::uint8_t* data, std::size_t size, std::uint32_t timestamp)
{
    if (!track || !track->isOpen() || !rtpConfig)
        return;
    // The sum may wrap, as RTP timestamps do: base 4294967000 plus 960 gives 664. It must be
    // stored before the report check, which reads it.
    rtpConfig->timestamp = timestampBase + timestamp;
    if (srReporter && senderReportDue(rtpConfig->timestamp, srReporter->lastReportedTimestamp(), *rtpConfig))
        srReporter->setNeedsToReport();
    try
    {
        track->send(reinterpret_cast<const rtc::byte*>(data), size);
    }
    catch (...)
    {
        // A refused send loses this frame for this listener; the next one is tried as usual.
    }
}

void MediaLink::onLocalDescription(const rtc::Description& description)
{
    // This side places the call, so an offer is the one description it has to send.
    if (description.type() != rtc::Description::Type::Offer)
        return;
    Log::info(prefix() + "sending OFFER");
    if (signaling)
        signaling->send("OFFER", peerId, mediaOfferPayload(connectionId, std::string(description), metadata));
}

void MediaLink::onLocalCandidate(const rtc::Candidate& candidate)
{
    sendLocalCandidate(signaling, peerId, connectionId, "media", candidate, prefix());
}

void MediaLink::onStateChange(rtc::PeerConnection::State state)
{
    Log::info(prefix() + "pc state -> " + peerStateNumber(state));
    // Nobody above shows why an audio link ended: the log says it.
    if (state == rtc::PeerConnection::State::Failed && pc)
        Log::warn(prefix() + "failed: " + connectionFailureCause(*pc));
    if (peerStateEndsLink(state) && onClosed)
        onClosed();
}

void MediaLink::onTrackOpen()
{
    Log::info(prefix() + "track OPEN — audio flowing");
    if (onOpen)
        onOpen();
}

void MediaLink::onTrackClosed()
{
    Log::info(prefix() + "track closed");
    if (onClosed)
        onClosed();
}

bool MediaLink::matches(const nlohmann::json& message) const { return linkMatches(message, connectionId, peerId); }

void MediaLink::handleSignal(const nlohmann::json& message)
{
    // Answers are taken because this link sent the offer.
    if (pc)
        applyLinkSignal(*pc, message, prefix(), true);
}

void MediaLink::close()
{
    shutDownLink(pc, track);
    // shutDownLink releases pc but not the track. Dropping it here makes sendFrame return early,
    // and a second close finds both null.
    track.reset();
}

}  // namespace lumbrane
