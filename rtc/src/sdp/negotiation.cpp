/*
 * Builds the local offer or the answer to a remote offer, and reads the peer's SCTP limits from
 * its description. Both builders first apply the local role, ICE credentials and fingerprint, then
 * add the sections, and add candidates last. An answer goes through the offered sections in order
 * and accepts at most one data section plus the Opus audio sections that can share the single
 * transport. Each of the others gets a rejected counterpart, so the sections of both sides still
 * line up.
 */
#include "sdp/negotiation.hpp"

#include <algorithm>
#include <limits>

#include "sdp/text.hpp"

namespace rtc::impl::sdp {

namespace {

using Direction = Description::Direction;

void applyLocal(Description& description, const LocalParameters& local, Description::Role role)
{
    DescriptionAccess::setRole(description, role);
    DescriptionAccess::setIceCredentials(description, local.iceUfrag, local.icePwd);
    description.setFingerprint(local.fingerprint);
    description.addIceOption("trickle");
}

// Our candidates all belong to the one bundled transport, whatever mid they were gathered for.
void addLocalCandidates(Description& description, const LocalParameters& local)
{
    // Copies each candidate, because its mid is rewritten while the local parameters stay const.
    // Callers add their sections first, so that there is a bundle mid to use.
    for (Candidate candidate : local.candidates) {
        candidate.setMid(description.bundleMid());
        description.addCandidate(std::move(candidate));
    }
    if (local.candidatesEnded)
        description.endCandidates();
}

// Unknown counts as neither sending nor receiving here and in receives(), so a caller that wants
// the SDP default must turn it into SendRecv first.
bool sends(Direction dir)
{
    return dir == Direction::SendOnly || dir == Direction::SendRecv;
}

bool receives(Direction dir)
{
    return dir == Direction::RecvOnly || dir == Direction::SendRecv;
}

Direction directionOf(bool send, bool receive)
{
    if (send && receive)
        return Direction::SendRecv;
    if (send)
        return Direction::SendOnly;
    if (receive)
        return Direction::RecvOnly;
    return Direction::Inactive;
}

optional<int> findOpus(const Description::Media& media)
{
    // Follows the offer's payload order, so the offerer's preferred Opus entry wins if there are
    // several. A null map is skipped.
    for (int pt : media.payloadTypes()) {
        const auto* map = media.rtpMap(pt);
        if (map && equalsIgnoreCase(map->format, "opus") && map->clockRate == 48000 && map->encParams == "2")
            return pt;
    }
    return std::nullopt;
}

bool hasAttribute(const Description::Entry& entry, const string& attr)
{
    auto attrs = entry.attributes();
    return std::find(attrs.begin(), attrs.end(), attr) != attrs.end();
}

bool hasParameter(const Description::Media::RtpMap& map, std::string_view key)
{
    return std::any_of(map.fmtps.begin(), map.fmtps.end(), [&](const string& parameter) {
        // Compares the name before '='; without one, npos takes the whole parameter. "stereo=0"
        // counts as having "stereo", but "sprop-stereo=1" does not.
        return equalsIgnoreCase(std::string_view(parameter).substr(0, parameter.find('=')), key);
    });
}

void addRejected(Description& answer, const Description::Entry& offered)
{
    bool application = offered.type() == "application";
    // The answer needs a section for each offered one, in the same order, so a rejected section
    // repeats the type, protocol, formats and mid with port 0. A data section gets Unknown, which
    // leaves out the direction line.
    Description::Media rejected(offered.type() + " 0 " + offered.description(), offered.mid(),
                                application ? Direction::Unknown : Direction::Inactive);
    rejected.markRemoved();
    answer.addMedia(std::move(rejected));
}

Description::Audio answerAudio(const Description::Media& offered, int opus,
                               const std::vector<Description::Media>& tracks)
{
    // No direction attribute means sendrecv (RFC 3264).
    Direction theirs = offered.direction() == Direction::Unknown ? Direction::SendRecv : offered.direction();
    auto track = std::find_if(tracks.begin(), tracks.end(), [&](const Description::Media& t) {
        return t.mid() == offered.mid() && t.type() == "audio";
    });
    bool haveTrack = track != tracks.end();
    // Each way needs one side to send and the other to receive. A sendrecv track against a
    // sendonly offer gives weSend false and weReceive true, hence recvonly. Without a track we
    // still receive whatever the peer sends.
    bool weSend = haveTrack && sends(track->direction()) && receives(theirs);
    bool weReceive = (!haveTrack || receives(track->direction())) && sends(theirs);

    Description::Audio audio(offered.mid(), directionOf(weSend, weReceive));
    if (hasAttribute(offered, "rtcp-rsize"))
        audio.addAttribute("rtcp-rsize");
    // Starting from a copy of the offered map keeps the offerer's payload number, feedback and
    // parameters.
    Description::Media::RtpMap map = *offered.rtpMap(opus);
    // Without these a browser sends us mono (RFC 7587): ask for stereo unless the offer's
    // parameters already say something about it.
    for (const char* key : {"stereo", "sprop-stereo"})
        if (!hasParameter(map, key))
            map.addParameter(string(key) + "=1");
    audio.addRtpMap(std::move(map));
    // Stream identifiers are announced only when we send. They go through parseSdpLine rather than
    // addAttribute so that the SSRC and cname indexes are filled too.
    if (weSend)
        for (const auto& attr : track->attributes())
            if (attr.starts_with("ssrc:") || attr.starts_with("ssrc-group:") || attr.starts_with("msid:"))
                audio.parseSdpLine("a=" + attr);
    return audio;
}

// The data section in use; a rejected one says nothing about the association.
const Description::Application* dataSection(const Description& description)
{
    for (unsigned int i = 0; i < description.mediaCount(); ++i) {
        auto section = description.media(i);
        if (auto* app = std::get_if<const Description::Application*>(&section); app && !(*app)->isRemoved())
            return *app;
    }
    return nullptr;
}

}  // namespace

// buildAnswer relies on this too, before it copies anything from the offer.
void checkRemoteDescription(const Description& remote)
{
    if (remote.mediaCount() == 0)
        fail("Remote description has no section");
    if (!remote.iceUfrag() || !remote.icePwd())
        fail("Remote description has no ICE credentials");
    if (!remote.fingerprint())
        fail("Remote description has no sha-256 fingerprint");
}

// One side must start the DTLS handshake and the other wait. An offer that leaves the choice open
// is answered with Active, so we start it.
Description::Role answerRole(Description::Role offered)
{
    return offered == Description::Role::Passive ? Description::Role::Active
           : offered == Description::Role::Active ? Description::Role::Passive
                                                  : Description::Role::Active;
}

Description buildAnswer(const Description& offer, const LocalParameters& local, const AnswerOptions& options)
{
    if (offer.type() == Description::Type::Answer || offer.type() == Description::Type::Pranswer)
        fail("Only an offer can be answered");
    checkRemoteDescription(offer);

    Description answer("", Description::Type::Answer);
    applyLocal(answer, local, answerRole(offer.role()));

    // Everything rides one transport: sections outside the offered BUNDLE group (or, with no
    // group, every section after the first in use) cannot be carried.
    // The answer keeps the offer's group and its order, so the offerer's tagged section stays
    // the tagged one; rejected sections drop out of it when written.
    auto group = DescriptionAccess::bundleGroup(offer);
    DescriptionAccess::setBundleGroup(answer, group);
    // Only consulted when the offer has no group; then the section with this mid is the only one
    // that can be accepted.
    string onlyMid = offer.bundleMid();
    auto bundled = [&](const string& mid) {
        return group ? std::find(group->begin(), group->end(), mid) != group->end() : mid == onlyMid;
    };

    bool dataAnswered = false;
    for (unsigned int i = 0; i < offer.mediaCount(); ++i) {
        auto section = offer.media(i);
        if (auto* app = std::get_if<const Description::Application*>(&section)) {
            const auto& offered = **app;
            // dataAnswered is set only on acceptance, so a rejected data section does not stop a
            // later one from being used.
            if (offered.isRemoved() || dataAnswered || !bundled(offered.mid())) {
                addRejected(answer, offered);
                continue;
            }
            // Reusing the offered description keeps its form: an offer in the sctpmap style is
            // answered in that style. setSctpPort then replaces the offerer's port with ours.
            Description::Application data(offered.type() + " 9 " + offered.description(), offered.mid());
            data.setSctpPort(options.sctpPort);
            data.setMaxMessageSize(options.maxMessageSize);
            answer.addMedia(std::move(data));
            dataAnswered = true;
            continue;
        }
        const auto& offered = *std::get<const Description::Media*>(section);
        // Only RTP audio is searched for Opus, so video and other media have no value here and are
        // rejected below.
        optional<int> opus = offered.type() == "audio" && offered.isRtp() ? findOpus(offered) : std::nullopt;
        if (offered.isRemoved() || !opus || !bundled(offered.mid()))
            addRejected(answer, offered);
        else
            answer.addMedia(answerAudio(offered, *opus, options.tracks));
    }

    addLocalCandidates(answer, local);
    return answer;
}

Description buildOffer(const LocalParameters& local, const OfferOptions& options)
{
    Description offer("", Description::Type::Offer);
    // ActPass leaves the choice of DTLS role to the answerer.
    applyLocal(offer, local, Description::Role::ActPass);
    for (const auto& track : options.tracks)
        offer.addMedia(track);
    if (options.dataChannel) {
        // Looks for the lowest number not yet used as a mid: with tracks "0" and "1" the data
        // section becomes "2". The tracks must therefore be added first.
        int n = 0;
        while (offer.hasMid(std::to_string(n)))
            ++n;
        Description::Application data(std::to_string(n));
        data.setSctpPort(options.sctpPort);
        data.setMaxMessageSize(options.maxMessageSize);
        offer.addMedia(std::move(data));
    }
    if (offer.mediaCount() == 0)
        fail("An offer needs a data channel or a track");
    addLocalCandidates(offer, local);
    return offer;
}

// A missing section or attribute gives the default. An explicit 0 means no limit and becomes the
// largest size_t, so callers can compare sizes without a special case.
size_t remoteMaxMessageSize(const Description& remote)
{
    const auto* app = dataSection(remote);
    size_t size = app ? app->maxMessageSize().value_or(kDefaultRemoteMaxMessageSize) : kDefaultRemoteMaxMessageSize;
    return size == 0 ? std::numeric_limits<size_t>::max() : size;
}

// Falls back to the default port both when no data section is in use and when the section names no
// port.
uint16_t remoteSctpPort(const Description& remote)
{
    const auto* app = dataSection(remote);
    return app ? app->sctpPort().value_or(kDefaultSctpPort) : kDefaultSctpPort;
}

}  // namespace rtc::impl::sdp
