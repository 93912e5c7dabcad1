#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/candidate.hpp"
#include "rtc/description.hpp"

namespace rtc::impl::sdp {

// Largest data-channel message we accept, announced in every data section we write.
constexpr size_t kLocalMaxMessageSize = 262144;
// What a peer accepts when it announces no a=max-message-size (RFC 8841).
constexpr size_t kDefaultRemoteMaxMessageSize = 65536;
constexpr uint16_t kDefaultSctpPort = 5000;

// What our side puts into a description of its own: the ICE credentials of its agent, the
// sha-256 fingerprint of its DTLS certificate ("AB:CD:..."), and the candidates gathered so far.
struct LocalParameters
{
    string iceUfrag;
    string icePwd;
    string fingerprint;
    std::vector<Candidate> candidates;
    bool candidatesEnded = false;
};

struct OfferOptions
{
    // Adds one data section (mid "0", or the first free number when a track holds "0").
    bool dataChannel = false;
    size_t maxMessageSize = kLocalMaxMessageSize;
    uint16_t sctpPort = kDefaultSctpPort;
    // Local tracks, written as given and before the data section.
    std::vector<Description::Media> tracks;
};

struct AnswerOptions
{
    size_t maxMessageSize = kLocalMaxMessageSize;
    uint16_t sctpPort = kDefaultSctpPort;
    // Local tracks, matched to offered sections by mid. A matching audio track that sends
    // (sendonly or sendrecv) makes its section send, with the track's SSRC and msid lines; a
    // section without one is answered to receive only.
    std::vector<Description::Media> tracks;
};

// Throws std::invalid_argument unless the remote description can be used: at least one
// section, ICE credentials and a sha-256 fingerprint (without one the peer's certificate
// could not be checked).
void checkRemoteDescription(const Description& remote);

// The answer to a remote offer: the offered mids, in order, each answered or rejected (port
// 0). The first data section in the bundle is answered in the form offered; an audio section
// keeps only the first offered opus/48000/2 payload type with its fmtp and rtcp-fb; video,
// further data sections, sections outside the bundle and anything unknown are rejected.
// An actpass offer gets a=setup:active, an active one passive and a passive one active.
// Throws std::invalid_argument when the offer fails checkRemoteDescription or is an answer.
Description buildAnswer(const Description& offer, const LocalParameters& local,
                        const AnswerOptions& options = {});

// Our offer: a=setup:actpass, trickle, one BUNDLE group over every section. Throws
// std::invalid_argument when it would have no section.
Description buildOffer(const LocalParameters& local, const OfferOptions& options);

Description::Role answerRole(Description::Role offered);

// The largest message the peer accepts: its a=max-message-size, 65536 when it announces none,
// and SIZE_MAX for 0 (no limit).
size_t remoteMaxMessageSize(const Description& remote);
uint16_t remoteSctpPort(const Description& remote);

// The library's own hold on a description's internals, for building local descriptions.
struct DescriptionAccess
{
    static void setRole(Description& description, Description::Role role);
    // Throws std::invalid_argument unless both are ice-chars (RFC 8839).
    static void setIceCredentials(Description& description, string ufrag, string pwd);
    // The BUNDLE group as written (in use or not), or nullopt when there is none.
    static optional<std::vector<string>> bundleGroup(const Description& description);
    // Replaces bundling every section in use by exactly this group (nullopt: none).
    static void setBundleGroup(Description& description, optional<std::vector<string>> group);
};

}  // namespace rtc::impl::sdp
