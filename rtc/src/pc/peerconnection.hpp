#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "common/callback.hpp"
#include "common/eventloop.hpp"
#include "common/serialqueue.hpp"
#include "common/transport.hpp"
#include "rtc/peerconnection.hpp"

namespace rtc::impl {

class IceTransport;
class DtlsTransport;
class SctpTransport;
class SrtpTransport;
class DataChannelGroup;
class Certificate;
class Track;

// The shared state behind one public PeerConnection. The transports live on the network
// thread and are touched only there; user callbacks go through a serial queue of the
// connection's own, so the network thread never waits on user code.
class PeerConnection final : public std::enable_shared_from_this<PeerConnection>
{
public:
    using State = rtc::PeerConnection::State;
    using GatheringState = rtc::PeerConnection::GatheringState;
    using IceState = rtc::PeerConnection::IceState;
    using Failure = rtc::PeerConnection::Failure;
    using SignalingState = rtc::PeerConnection::SignalingState;

    explicit PeerConnection(Configuration config);
    ~PeerConnection();

    // Any thread.
    void close();
    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    void addRemoteCandidate(Candidate candidate);
    std::shared_ptr<rtc::DataChannel> createDataChannel(string label, DataChannelInit init);
    std::shared_ptr<rtc::Track> addTrack(Description::Media description);
    void resetCallbacks();

    const Configuration& config() const { return config_; }
    State state() const { return state_.load(); }
    GatheringState gatheringState() const { return gatheringState_.load(); }
    IceState iceState() const { return iceState_.load(); }
    Failure failure() const { return failure_.load(); }
    SignalingState signalingState() const { return signalingState_.load(); }
    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;
    size_t remoteMaxMessageSize() const { return remoteMaxMessageSize_.load(); }

    CallbackSlot<std::shared_ptr<rtc::DataChannel>> dataChannelCallback;
    CallbackSlot<std::shared_ptr<rtc::Track>> trackCallback;
    CallbackSlot<Description> localDescriptionCallback;
    CallbackSlot<Candidate> localCandidateCallback;
    CallbackSlot<State> stateChangeCallback;
    CallbackSlot<GatheringState> gatheringStateChangeCallback;
    CallbackSlot<SignalingState> signalingStateChangeCallback;
    CallbackSlot<> remoteIceCheckCallback;

private:
    // Network thread from here on.
    void ensureIce(bool controlling);
    void iceStateChanged(Transport::State state);
    void makeOffer();
    void applyRemote(Description description);
    void startTransports();
    void startDtls();
    void dtlsConnected();
    void iceCandidate(const std::string& line);
    void gatheringDone();
    void deliverRemoteCandidate(const Candidate& candidate);
    void routeMedia(const byte* data, size_t size);
    bool transmitMedia(message_ptr packet);
    void changeState(State next);
    void changeGatheringState(GatheringState next);
    void changeSignalingState(SignalingState next);
    // Records `stage` as the cause (ICE's when ICE has failed beneath it) before the state.
    void fail(Failure stage, const std::string& reason);
    void shutdown();

    template <typename... Args>
    void notify(CallbackSlot<Args...> PeerConnection::*slot, Args... args);

    const Configuration config_;
    const std::shared_ptr<SerialQueue> queue_;
    const SerialQueue::Dispatch dispatch_;
    const std::shared_ptr<Certificate> certificate_;
    const std::shared_ptr<DataChannelGroup> channels_;

    std::atomic<State> state_{State::New};
    std::atomic<GatheringState> gatheringState_{GatheringState::New};
    std::atomic<IceState> iceState_{IceState::New};
    std::atomic<Failure> failure_{Failure::None};
    std::atomic<SignalingState> signalingState_{SignalingState::Stable};
    std::atomic<size_t> remoteMaxMessageSize_{65536};
    std::atomic<bool> closed_{false};

    mutable std::mutex descriptionMutex_;
    optional<Description> localDescription_;
    optional<Description> remoteDescription_;

    std::mutex tracksMutex_;
    std::vector<std::shared_ptr<Track>> tracks_;  // in section order
    // Bumped under tracksMutex_ whenever tracks_ changes.
    std::atomic<std::uint64_t> tracksVersion_{1};

    // Network thread only.
    std::shared_ptr<IceTransport> ice_;
    std::shared_ptr<DtlsTransport> dtls_;
    std::shared_ptr<SctpTransport> sctp_;
    std::shared_ptr<SrtpTransport> srtp_;
    // The tracks as routeMedia last copied them, and the version it copied.
    std::vector<std::shared_ptr<Track>> routeTracks_;
    std::uint64_t routeVersion_ = 0;
    std::vector<std::shared_ptr<Track>> routeTargets_;
    std::vector<binary> earlyDatagrams_;  // arrived before DTLS was there
    std::vector<Candidate> earlyCandidates_;  // arrived before the remote description
    std::vector<Candidate> localCandidates_;
    bool offerer_ = false;
    bool wantDataChannel_ = false;
    bool negotiationNeeded_ = false;
    bool transportsStarted_ = false;
    bool dtlsUp_ = false;
};

}  // namespace rtc::impl
