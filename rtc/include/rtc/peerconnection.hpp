#pragma once

#include <iosfwd>

#include "candidate.hpp"
#include "configuration.hpp"
#include "datachannel.hpp"
#include "description.hpp"
#include "track.hpp"

namespace rtc {

namespace impl {
class PeerConnection;
}

// One WebRTC peer connection: ICE, DTLS, then SCTP for data channels and SRTP for tracks,
// all bundled on one transport. Callbacks run on the library's threads, one at a time per
// connection and never inside the call that caused them; the local description always comes
// before the first local candidate.
class PeerConnection final
{
public:
    enum class State : int
    {
        New = 0,
        Connecting = 1,
        Connected = 2,
        Disconnected = 3,
        Failed = 4,
        Closed = 5
    };

    // Of the connectivity checks alone: a connection that failed with Failed here found no
    // network path to its peer; one that failed with ICE up failed above it (DTLS, SCTP).
    enum class IceState : int
    {
        New = 0,
        Checking = 1,
        Connected = 2,
        Completed = 3,
        Failed = 4,
        Disconnected = 5,
        Closed = 6
    };

    // The layer whose failure ended the connection, set before the state turns Failed and kept
    // after close. A data channel of ours that could not open is recorded too, though the
    // connection stays up; a failure of the connection after it takes its place.
    enum class Failure : int
    {
        None = 0,
        Ice = 1,            // no network path to the peer
        DtlsHandshake = 2,  // the secure handshake did not complete
        Dtls = 3,           // the secure session broke after its handshake
        Srtp = 4,           // media could not be keyed
        Sctp = 5,           // the association failed to establish, or broke
        DataChannel = 6     // a data channel of ours could not open
    };

    enum class GatheringState : int
    {
        New = 0,
        InProgress = 1,
        Complete = 2
    };

    enum class SignalingState : int
    {
        Stable = 0,
        HaveLocalOffer = 1,
        HaveRemoteOffer = 2,
        HaveLocalPranswer = 3,
        HaveRemotePranswer = 4
    };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    ~PeerConnection();

    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void close();

    const Configuration* config() const;
    State state() const;
    IceState iceState() const;
    Failure failure() const;
    GatheringState gatheringState() const;
    SignalingState signalingState() const;
    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;
    size_t remoteMaxMessageSize() const;

    // Unspec makes an offer, or the answer when a remote offer is pending. The description
    // arrives through onLocalDescription.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Throws std::invalid_argument for a description it cannot take; a remote offer is
    // answered automatically.
    void setRemoteDescription(Description description);
    // Candidates that come before the remote description are held until it arrives.
    void addRemoteCandidate(Candidate candidate);

    // Creating the first channel starts negotiation (an offer) by itself.
    std::shared_ptr<DataChannel> createDataChannel(string label, DataChannelInit init = {});
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel> dataChannel)> callback);

    std::shared_ptr<Track> addTrack(Description::Media description);
    void onTrack(std::function<void(std::shared_ptr<Track> track)> callback);

    void onLocalDescription(std::function<void(Description description)> callback);
    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onStateChange(std::function<void(State state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);
    void onSignalingStateChange(std::function<void(SignalingState state)> callback);
    // Beyond the usual API: called once, when the first connectivity check from the peer has
    // arrived that ICE took as the peer's (it carries our ufrag and passed the integrity check
    // with our password). Unlike a trickled candidate, which anybody can send, it shows that
    // the peer read our description and that its packets reach us.
    void onRemoteIceCheck(std::function<void()> callback);

    void resetCallbacks();

private:
    std::shared_ptr<impl::PeerConnection> impl_;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);
std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state);
std::ostream& operator<<(std::ostream& out, PeerConnection::Failure failure);

}  // namespace rtc
