/*
 * Forwards the public PeerConnection to a shared implementation object and keeps no connection
 * state of its own here. Getters read that object's current values, commands pass their arguments
 * on by move where they can, and the on... functions store the user's callback in the matching
 * slot, from which the implementation notifies. Destroying the public object closes the
 * connection. The stream operators at the end turn the state enums into text for logs.
 */
#include <ostream>

#include "pc/peerconnection.hpp"
#include "rtc/peerconnection.hpp"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}

PeerConnection::PeerConnection(Configuration config)
    : impl_(std::make_shared<impl::PeerConnection>(std::move(config)))
{
}

PeerConnection::~PeerConnection()
{
    try
    {
        // The implementation is held by shared_ptr and can outlive this object if something else
        // still holds it, so dropping impl_ alone would not be enough to end the connection.
        impl_->close();
    }
    catch (...)
    {
        // A destructor must not throw; the transports are gone either way.
    }
}

void PeerConnection::close() { impl_->close(); }

// Points into the implementation, not at a copy, so the pointer must not be kept beyond the life
// of this object.
const Configuration* PeerConnection::config() const { return &impl_->config(); }

// This getter and the other state getters each load a separate atomic, so two calls in a row may
// describe two different moments.
PeerConnection::State PeerConnection::state() const { return impl_->state(); }

PeerConnection::IceState PeerConnection::iceState() const { return impl_->iceState(); }

PeerConnection::Failure PeerConnection::failure() const { return impl_->failure(); }

PeerConnection::GatheringState PeerConnection::gatheringState() const { return impl_->gatheringState(); }

PeerConnection::SignalingState PeerConnection::signalingState() const { return impl_->signalingState(); }

optional<Description> PeerConnection::localDescription() const { return impl_->localDescription(); }

optional<Description> PeerConnection::remoteDescription() const { return impl_->remoteDescription(); }

// Reads 65536 until the implementation stores another value.
size_t PeerConnection::remoteMaxMessageSize() const { return impl_->remoteMaxMessageSize(); }

void PeerConnection::setLocalDescription(Description::Type type) { impl_->setLocalDescription(type); }

void PeerConnection::setRemoteDescription(Description description)
{
    impl_->setRemoteDescription(std::move(description));
}

void PeerConnection::addRemoteCandidate(Candidate candidate) { impl_->addRemoteCandidate(std::move(candidate)); }

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(string label, DataChannelInit init)
{
    return impl_->createDataChannel(std::move(label), std::move(init));
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback)
{
    impl_->dataChannelCallback.set(std::move(callback));
}

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description)
{
    return impl_->addTrack(std::move(description));
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback)
{
    impl_->trackCallback.set(std::move(callback));
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback)
{
    impl_->localDescriptionCallback.set(std::move(callback));
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback)
{
    impl_->localCandidateCallback.set(std::move(callback));
}

void PeerConnection::onStateChange(std::function<void(State)> callback)
{
    impl_->stateChangeCallback.set(std::move(callback));
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback)
{
    impl_->gatheringStateChangeCallback.set(std::move(callback));
}

void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback)
{
    impl_->signalingStateChangeCallback.set(std::move(callback));
}

void PeerConnection::onRemoteIceCheck(std::function<void()> callback)
{
    impl_->remoteIceCheckCallback.set(std::move(callback));
}

void PeerConnection::resetCallbacks() { impl_->resetCallbacks(); }

std::ostream& operator<<(std::ostream& out, PeerConnection::State state)
{
    // Indexed by the enumerator's numeric value, so the order must follow the enum: value 2 prints
    // "connected".
    static const char* const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    const int index = static_cast<int>(state);
    // The bound must grow with the table. A value outside it, such as 6, prints "unknown" instead
    // of reading past the end.
    return out << (index >= 0 && index < 6 ? names[index] : "unknown");
}

std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state)
{
    static const char* const names[] = {"new", "in-progress", "complete"};
    const int index = static_cast<int>(state);
    return out << (index >= 0 && index < 3 ? names[index] : "unknown");
}

std::ostream& operator<<(std::ostream& out, PeerConnection::Failure failure)
{
    static const char* const names[] = {"none", "ice", "dtls-handshake", "dtls", "srtp", "sctp", "data-channel"};
    // Same scheme with seven names: 2 gives "dtls-handshake", 7 gives "unknown".
    const int index = static_cast<int>(failure);
    return out << (index >= 0 && index < 7 ? names[index] : "unknown");
}

}  // namespace rtc
