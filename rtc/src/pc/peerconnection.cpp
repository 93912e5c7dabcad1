#include "pc/peerconnection.hpp"

#include "common/logging.hpp"
#include "dtls/certificate.hpp"
#include "dtls/dtlstransport.hpp"
#include "ice/icetransport.hpp"
#include "pc/track.hpp"
#include "rtp/rtpwire.hpp"
#include "sctp/datachannelgroup.hpp"
#include "sctp/sctptransport.hpp"
#include "sdp/negotiation.hpp"
#include "srtp/srtptransport.hpp"

namespace rtc::impl {
namespace {

IceSettings iceSettings(const Configuration& config)
{
    IceSettings settings;
    settings.loopbackOnly = config.enableLoopbackOnly;
    if (config.portRangeBegin > 1024 || config.portRangeEnd < 65535)
    {
        settings.portRangeBegin = config.portRangeBegin;
        settings.portRangeEnd = config.portRangeEnd;
    }
    for (const auto& server : config.iceServers)
    {
        if (server.type == IceServer::Type::Stun)
        {
            settings.stunServers.push_back({server.hostname, server.port});
            continue;
        }
        IceSettings::TurnServer turn{server.hostname, server.port, server.username, server.password};
        switch (server.relayType)
        {
            case IceServer::RelayType::TurnUdp: turn.relayType = IceSettings::RelayType::Udp; break;
            case IceServer::RelayType::TurnTcp: turn.relayType = IceSettings::RelayType::Tcp; break;
            case IceServer::RelayType::TurnTls: turn.relayType = IceSettings::RelayType::Tls; break;
        }
        settings.turnServers.push_back(std::move(turn));
    }
    return settings;
}

const char* setupText(Description::Role role)
{
    switch (role)
    {
        case Description::Role::Active: return "active";
        case Description::Role::Passive: return "passive";
        case Description::Role::ActPass: break;
    }
    return "actpass";
}

bool isAudioSection(const Description::Media& media)
{
    return media.type() == "audio" && media.isRtp() && !media.isRemoved();
}

// A receiving track learns the sender's SSRCs from the offered section, so that the RTP of
// each offered stream reaches its own track and not simply the first one.
Description::Media receivingTrackDescription(const Description::Media& answered, const Description& offer)
{
    Description::Media media = answered;
    for (unsigned i = 0; i < offer.mediaCount(); ++i)
    {
        auto section = offer.media(i);
        const auto* offered = std::get_if<const Description::Media*>(&section);
        if (!offered || (*offered)->mid() != answered.mid())
            continue;
        for (std::uint32_t ssrc : (*offered)->getSSRCs())
            if (!media.hasSSRC(ssrc))
                media.addSSRC(ssrc, (*offered)->getCNameForSsrc(ssrc));
    }
    return media;
}

}  // namespace

PeerConnection::PeerConnection(Configuration config)
    : config_(std::move(config)),
      queue_(std::make_shared<SerialQueue>()),
      dispatch_(SerialQueue::dispatcher(queue_)),
      certificate_(Certificate::generate()),
      channels_(std::make_shared<DataChannelGroup>(dispatch_))
{
}

PeerConnection::~PeerConnection() = default;

template <typename... Args>
void PeerConnection::notify(CallbackSlot<Args...> PeerConnection::*slot, Args... args)
{
    auto self = shared_from_this();
    dispatch_([self, slot, args...]() mutable { (self.get()->*slot).call(std::move(args)...); });
}

optional<Description> PeerConnection::localDescription() const
{
    std::lock_guard lock(descriptionMutex_);
    return localDescription_;
}

optional<Description> PeerConnection::remoteDescription() const
{
    std::lock_guard lock(descriptionMutex_);
    return remoteDescription_;
}

void PeerConnection::resetCallbacks()
{
    dataChannelCallback.reset();
    trackCallback.reset();
    localDescriptionCallback.reset();
    localCandidateCallback.reset();
    stateChangeCallback.reset();
    gatheringStateChangeCallback.reset();
    signalingStateChangeCallback.reset();
    remoteIceCheckCallback.reset();
}

void PeerConnection::changeState(State next)
{
    State current = state_.load();
    // Closed is final, and Failed gives way only to Closed.
    if (current == next || current == State::Closed || (current == State::Failed && next != State::Closed))
        return;
    state_.store(next);
    RTC_LOG_DEBUG << "peer connection state " << next;
    notify(&PeerConnection::stateChangeCallback, next);
}

void PeerConnection::changeGatheringState(GatheringState next)
{
    if (gatheringState_.exchange(next) != next)
        notify(&PeerConnection::gatheringStateChangeCallback, next);
}

void PeerConnection::changeSignalingState(SignalingState next)
{
    if (signalingState_.exchange(next) != next)
        notify(&PeerConnection::signalingStateChangeCallback, next);
}

void PeerConnection::fail(Failure stage, const std::string& reason)
{
    if (state_.load() == State::Failed || state_.load() == State::Closed)
        return;
    RTC_LOG_WARN << "peer connection failed: " << reason;
    // DTLS reports a failed ICE before we hear of it ourselves; the cause is ICE's all the same.
    if (ice_ && ice_->state() == Transport::State::Failed)
    {
        iceState_.store(IceState::Failed);
        stage = Failure::Ice;
    }
    // Before the state: whoever sees Failed finds its cause.
    failure_.store(stage);
    changeState(State::Failed);
    shutdown();
}

std::shared_ptr<rtc::DataChannel> PeerConnection::createDataChannel(string label, DataChannelInit init)
{
    if (closed_.load())
        throw std::logic_error("peer connection is closed");
    auto channel = channels_->create(std::move(label), std::move(init));
    auto self = shared_from_this();
    EventLoop::instance().post([self] {
        // The first channel starts negotiation by itself, as a browser does.
        self->wantDataChannel_ = true;
        if (self->closed_.load() || self->negotiationNeeded_ || self->localDescription() || self->remoteDescription())
            return;
        self->negotiationNeeded_ = true;
        self->makeOffer();
    });
    return std::make_shared<rtc::DataChannel>(channel);
}

std::shared_ptr<rtc::Track> PeerConnection::addTrack(Description::Media description)
{
    if (closed_.load())
        throw std::logic_error("peer connection is closed");
    auto track = std::make_shared<Track>(std::move(description), dispatch_);
    {
        std::lock_guard lock(tracksMutex_);
        for (const auto& existing : tracks_)
            if (existing->mid() == track->mid())
                throw std::invalid_argument("a track with this mid exists");
        tracks_.push_back(track);
        tracksVersion_.fetch_add(1, std::memory_order_release);
    }
    return std::make_shared<rtc::Track>(track);
}

void PeerConnection::setLocalDescription(Description::Type type)
{
    if (closed_.load())
        return;
    auto self = shared_from_this();
    EventLoop::instance().invokeSync([&] {
        if (self->signalingState_.load() == SignalingState::HaveRemoteOffer)
            return;  // the answer is made as the offer arrives
        if (type == Description::Type::Answer)
            throw std::logic_error("no remote offer to answer");
        if (!self->localDescription())
            self->makeOffer();
    });
}

void PeerConnection::ensureIce(bool controlling)
{
    if (ice_)
        return;
    offerer_ = controlling;
    std::weak_ptr<PeerConnection> self = weak_from_this();
    // Runs on the callback queue already (the group dispatches everything).
    channels_->onDataChannel([self](std::shared_ptr<DataChannel> channel) {
        if (auto pc = self.lock(); pc && !pc->closed_.load())
            pc->dataChannelCallback.call(std::make_shared<rtc::DataChannel>(channel));
    });
    ice_ = std::make_shared<IceTransport>(iceSettings(config_), controlling ? IceTransport::Role::Controlling
                                                                           : IceTransport::Role::Controlled);
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    ice_->onLocalCandidate([weak](const std::string& line) {
        if (auto self = weak.lock())
            self->iceCandidate(line);
    });
    ice_->onGatheringDone([weak] {
        if (auto self = weak.lock())
            self->gatheringDone();
    });
    ice_->onRemoteCheck([weak] {
        if (auto self = weak.lock(); self && !self->closed_.load())
            self->notify(&PeerConnection::remoteIceCheckCallback);
    });
    ice_->onStateChange([weak](Transport::State state) {
        if (auto self = weak.lock())
            self->iceStateChanged(state);
    });
    // Until DTLS takes over, hold what arrives: a ClientHello can beat the remote answer.
    ice_->onReceive([weak](const byte* data, size_t size) {
        if (auto self = weak.lock(); self && self->earlyDatagrams_.size() < 32)
            self->earlyDatagrams_.emplace_back(data, data + size);
    });
}

void PeerConnection::iceStateChanged(Transport::State state)
{
    if (iceState_.load() != IceState::Failed && iceState_.load() != IceState::Closed)
    {
        if (state == Transport::State::Connecting)
            iceState_.store(IceState::Checking);
        else if (state == Transport::State::Connected)
            iceState_.store(IceState::Connected);
        else if (state == Transport::State::Failed)
            iceState_.store(IceState::Failed);
        else if (state == Transport::State::Disconnected && iceState_.load() == IceState::Connected)
            iceState_.store(IceState::Disconnected);
    }
    if (state == Transport::State::Connecting)
        changeState(State::Connecting);
    else if (state == Transport::State::Failed)
        fail(Failure::Ice, "ICE failed");
    else if (state == Transport::State::Disconnected && state_.load() == State::Connected)
        changeState(State::Disconnected);
    else if (state == Transport::State::Connected && state_.load() == State::Disconnected)
        changeState(State::Connected);
}

void PeerConnection::makeOffer()
{
    if (closed_.load())
        return;
    ensureIce(true);
    sdp::LocalParameters local{ice_->localUfrag(), ice_->localPwd(), certificate_->fingerprint(), {}, false};
    sdp::OfferOptions options;
    {
        std::lock_guard lock(tracksMutex_);
        options.dataChannel = wantDataChannel_ || channels_->channelCount() > 0;
        for (const auto& track : tracks_)
            options.tracks.push_back(track->description());
    }
    if (config_.maxMessageSize)
        options.maxMessageSize = *config_.maxMessageSize;
    Description offer = sdp::buildOffer(local, options);
    offer.hintType(Description::Type::Offer);
    {
        std::lock_guard lock(descriptionMutex_);
        localDescription_ = offer;
    }
    changeSignalingState(SignalingState::HaveLocalOffer);
    notify(&PeerConnection::localDescriptionCallback, offer);
    changeGatheringState(GatheringState::InProgress);
    ice_->gatherLocalCandidates();
}

void PeerConnection::setRemoteDescription(Description description)
{
    if (closed_.load())
        throw std::logic_error("peer connection is closed");
    sdp::checkRemoteDescription(description);
    auto self = shared_from_this();
    EventLoop::instance().invokeSync([&] { self->applyRemote(std::move(description)); });
}

void PeerConnection::applyRemote(Description description)
{
    // A failed connection has dropped its transports: a late answer or offer finds nothing to
    // apply to, and must not bring ICE back.
    if (closed_.load() || state_.load() == State::Failed)
    {
        RTC_LOG_DEBUG << "remote description ignored: the connection has ended";
        return;
    }
    Description::Type type = description.type();
    if (type == Description::Type::Unspec)
        type = localDescription() ? Description::Type::Answer : Description::Type::Offer;
    if (type != Description::Type::Offer && type != Description::Type::Answer)
        throw std::invalid_argument("unsupported description type");
    if (remoteDescription())
        throw std::logic_error("remote description already set (renegotiation is not supported)");

    const bool isOffer = type == Description::Type::Offer;
    if (isOffer && signalingState_.load() == SignalingState::HaveLocalOffer)
        throw std::logic_error("remote offer while our own offer is pending");
    if (!isOffer && signalingState_.load() != SignalingState::HaveLocalOffer)
        throw std::logic_error("remote answer without a local offer");

    description.hintType(type);
    optional<Description> answer;
    std::vector<std::shared_ptr<Track>> remoteTracks;
    if (isOffer)
    {
        ensureIce(false);
        sdp::LocalParameters local{ice_->localUfrag(), ice_->localPwd(), certificate_->fingerprint(), {}, false};
        sdp::AnswerOptions options;
        if (config_.maxMessageSize)
            options.maxMessageSize = *config_.maxMessageSize;
        {
            std::lock_guard lock(tracksMutex_);
            for (const auto& track : tracks_)
                options.tracks.push_back(track->description());
        }
        answer = sdp::buildAnswer(description, local, options);
        answer->hintType(Description::Type::Answer);
        std::lock_guard lock(tracksMutex_);
        for (unsigned i = 0; i < answer->mediaCount(); ++i)
        {
            auto section = answer->media(i);
            auto* media = std::get_if<Description::Media*>(&section);
            if (!media || !isAudioSection(**media))
                continue;
            bool local = false;
            for (const auto& track : tracks_)
                local = local || track->mid() == (*media)->mid();
            if (local)
                continue;
            auto track = std::make_shared<Track>(receivingTrackDescription(**media, description), dispatch_);
            tracks_.push_back(track);
            tracksVersion_.fetch_add(1, std::memory_order_release);
            remoteTracks.push_back(track);
        }
    }

    remoteMaxMessageSize_.store(sdp::remoteMaxMessageSize(description));
    {
        std::lock_guard lock(descriptionMutex_);
        remoteDescription_ = description;
        if (isOffer)
            localDescription_ = answer;
    }

    for (const auto& track : remoteTracks)
        notify(&PeerConnection::trackCallback, std::make_shared<rtc::Track>(track));

    if (isOffer)
    {
        changeSignalingState(SignalingState::HaveRemoteOffer);
        notify(&PeerConnection::localDescriptionCallback, *answer);
        changeSignalingState(SignalingState::Stable);
        changeGatheringState(GatheringState::InProgress);
    }
    else
    {
        changeSignalingState(SignalingState::Stable);
    }

    if (!ice_)
        return;
    ice_->setRemoteCredentials(description.iceUfrag().value_or(""), description.icePwd().value_or(""));
    for (const auto& candidate : description.candidates())
        deliverRemoteCandidate(candidate);
    for (const auto& candidate : earlyCandidates_)
        deliverRemoteCandidate(candidate);
    earlyCandidates_.clear();
    if (description.ended())
        ice_->endRemoteCandidates();
    if (isOffer)
        ice_->gatherLocalCandidates();
    startTransports();
}

void PeerConnection::addRemoteCandidate(Candidate candidate)
{
    if (closed_.load())
        return;
    auto self = shared_from_this();
    EventLoop::instance().post([self, candidate = std::move(candidate)] {
        if (self->closed_.load())
            return;
        if (!self->remoteDescription() || !self->ice_)
        {
            if (self->earlyCandidates_.size() < 256)
                self->earlyCandidates_.push_back(candidate);
            return;
        }
        self->deliverRemoteCandidate(candidate);
    });
}

void PeerConnection::deliverRemoteCandidate(const Candidate& candidate)
{
    // Every section shares the one bundled transport, whatever mid the candidate names.
    if (ice_)
        ice_->addRemoteCandidate(candidate.candidate());
}

void PeerConnection::iceCandidate(const std::string& line)
{
    if (closed_.load())
        return;
    Candidate candidate;
    try
    {
        candidate = Candidate(line);
    }
    catch (const std::exception& e)
    {
        RTC_LOG_WARN << "local candidate not understood: " << e.what();
        return;
    }
    optional<Description> local = localDescription();
    candidate.hintMid(local ? local->bundleMid() : "0");
    {
        std::lock_guard lock(descriptionMutex_);
        if (localDescription_)
            localDescription_->addCandidate(candidate);
    }
    notify(&PeerConnection::localCandidateCallback, candidate);
}

void PeerConnection::gatheringDone()
{
    {
        std::lock_guard lock(descriptionMutex_);
        if (localDescription_)
            localDescription_->endCandidates();
    }
    changeGatheringState(GatheringState::Complete);
}

void PeerConnection::startTransports()
{
    if (transportsStarted_ || !ice_)
        return;
    transportsStarted_ = true;
    changeState(State::Connecting);
    startDtls();
}

void PeerConnection::startDtls()
{
    const optional<Description> local = localDescription();
    const optional<Description> remote = remoteDescription();
    auto role = dtlsRoleFromSetup(setupText(local->role()), setupText(remote->role()));
    DtlsTransport::Config config;
    config.role = *role;
    config.certificate = certificate_;
    config.remoteFingerprint = remote->fingerprint().value_or("");
    dtls_ = std::make_shared<DtlsTransport>(ice_, config);
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    dtls_->onStateChange([weak](Transport::State state) {
        auto self = weak.lock();
        if (!self)
            return;
        if (state == Transport::State::Connected)
            self->dtlsConnected();
        else if (state == Transport::State::Failed)
            self->fail(self->dtlsUp_ ? Failure::Dtls : Failure::DtlsHandshake, "DTLS failed");
        // Stopping the transports of a failed connection closes DTLS too: that is no close of
        // the peer's, and the connection stays failed.
        else if (state == Transport::State::Closed && !self->closed_.load() &&
                 self->state_.load() != State::Failed)
        {
            RTC_LOG_DEBUG << "remote closed the DTLS session";
            // What the peer sent before its close may still wait to be read: it goes first.
            if (self->sctp_)
                self->sctp_->process();
            self->channels_->closeAll();
            {
                std::lock_guard lock(self->tracksMutex_);
                for (const auto& track : self->tracks_)
                    track->remoteClose();
            }
            self->changeState(State::Closed);
        }
    });
    dtls_->onLowerStateChange([weak](Transport::State state) {
        if (auto self = weak.lock())
            self->iceStateChanged(state);
    });
    dtls_->start();
    std::vector<binary> early;
    early.swap(earlyDatagrams_);
    // DTLS took over the ICE receive callback in start(); hand it what came before.
    for (const auto& datagram : early)
        EventLoop::instance().post([weak, datagram] {
            auto self = weak.lock();
            if (self && self->dtls_)
                self->dtls_->injectDatagram(datagram.data(), datagram.size());
        });
}

void PeerConnection::dtlsConnected()
{
    dtlsUp_ = true;
    const optional<Description> remote = remoteDescription();
    const optional<Description> local = localDescription();
    bool data = false;
    bool media = false;
    if (local)
        for (unsigned i = 0; i < local->mediaCount(); ++i)
        {
            auto section = local->media(i);
            if (auto* app = std::get_if<const Description::Application*>(&section))
                data = data || !(*app)->isRemoved();
            else if (auto* m = std::get_if<const Description::Media*>(&section))
                media = media || (isAudioSection(**m));
        }

    std::weak_ptr<PeerConnection> weak = weak_from_this();
    if (media)
    {
        srtp_ = std::make_shared<SrtpTransport>(dtls_);
        srtp_->onReceive([weak](const byte* bytes, size_t size) {
            if (auto self = weak.lock())
                self->routeMedia(bytes, size);
        });
        srtp_->onStateChange([weak](Transport::State state) {
            if (auto self = weak.lock(); self && state == Transport::State::Failed)
                self->fail(Failure::Srtp, "SRTP could not be keyed");
        });
        srtp_->start();
        if (srtp_->state() != Transport::State::Failed)
        {
            std::lock_guard lock(tracksMutex_);
            for (const auto& track : tracks_)
                track->open([weak](message_ptr packet) {
                    auto self = weak.lock();
                    return self && self->transmitMedia(std::move(packet));
                });
        }
    }

    if (data)
    {
        SctpTransport::Config config;
        config.remotePort = sdp::remoteSctpPort(*remote);
        config.remoteMaxMessageSize = remoteMaxMessageSize_.load();
        if (config_.maxMessageSize)
            config.localMaxMessageSize = *config_.maxMessageSize;
        sctp_ = std::make_shared<SctpTransport>(dtls_, config);
        channels_->onOpenFailed([weak] {
            auto self = weak.lock();
            auto none = Failure::None;
            if (self)
                self->failure_.compare_exchange_strong(none, Failure::DataChannel);
        });
        channels_->attach(sctp_, dtls_->role() == DtlsRole::Client, [weak](Transport::State state) {
            auto self = weak.lock();
            if (!self)
                return;
            if (state == Transport::State::Connected)
                self->changeState(State::Connected);
            else if (state == Transport::State::Failed)
                self->fail(Failure::Sctp, "SCTP failed");
            // As for DTLS above: a failed connection stays failed while SCTP stops.
            else if (state == Transport::State::Closed && !self->closed_.load() &&
                     self->state_.load() != State::Failed)
                self->changeState(State::Closed);
        });
        sctp_->start();
    }
    else
    {
        changeState(State::Connected);
    }
}

void PeerConnection::routeMedia(const byte* data, size_t size)
{
    // Per packet: no lock and no copies; the track list is copied again only when it changed.
    if (const auto version = tracksVersion_.load(std::memory_order_acquire); version != routeVersion_)
    {
        std::lock_guard lock(tracksMutex_);
        routeTracks_ = tracks_;
        routeVersion_ = version;
    }
    if (routeTracks_.empty())
        return;
    routeTargets_.clear();
    if (rtp::isRtcp(data, size))
        routeTargets_.assign(routeTracks_.begin(), routeTracks_.end());
    else
    {
        const std::uint32_t ssrc = size >= 12 ? rtp::read32(data + 8) : 0;
        for (const auto& track : routeTracks_)
            if (track->receivesSsrcOnLoop(ssrc))
                routeTargets_.push_back(track);
        // A receiving track rarely knows the sender's SSRC: take the first receiving one.
        if (routeTargets_.empty())
            for (const auto& track : routeTracks_)
                if (track->receivesOnLoop())
                {
                    routeTargets_.push_back(track);
                    break;
                }
    }
    for (const auto& track : routeTargets_)
        track->incoming(data, size);
    routeTargets_.clear();
}

bool PeerConnection::transmitMedia(message_ptr packet)
{
    if (closed_.load())
        return false;
    // Tracks hand packets over on the network thread; SRTP protects a copy of its own there.
    if (EventLoop::instance().isLoopThread())
        return srtp_ && srtp_->send(packet->data(), packet->size());
    binary copy(packet->begin(), packet->end());
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    EventLoop::instance().post([weak, copy = std::move(copy)] {
        auto self = weak.lock();
        if (self && self->srtp_ && !self->closed_.load())
            self->srtp_->send(copy.data(), copy.size());
    });
    return true;
}

void PeerConnection::shutdown()
{
    channels_->closeAll();
    {
        std::lock_guard lock(tracksMutex_);
        for (const auto& track : tracks_)
            track->remoteClose();
    }
    if (srtp_)
        srtp_->stop();
    if (sctp_)
        sctp_->stop();
    if (dtls_)
        dtls_->stop();
    if (ice_)
        ice_->stop();
    srtp_.reset();
    sctp_.reset();
    dtls_.reset();
    ice_.reset();
    routeTracks_.clear();
    routeVersion_ = 0;
}

void PeerConnection::close()
{
    if (closed_.exchange(true))
        return;
    auto self = shared_from_this();
    EventLoop::instance().invokeSync([self] { self->shutdown(); });
    // A failure keeps its cause readable after the close.
    auto ice = iceState_.load();
    while (ice != IceState::Failed && !iceState_.compare_exchange_weak(ice, IceState::Closed))
    {
    }
    changeState(State::Closed);
}

}  // namespace rtc::impl
