/*
 * Checks how SDP offers are built and how offers from a peer are answered. Most tests take a
 * stored offer, change a few lines of its text with replaced(), parse it into a Description and
 * pass it to buildAnswer() with the fixed parameters from local(). The result is turned back into
 * text, and has() looks for whole lines in it, often within the one section that sectionOf() cuts
 * out. The tests share only constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rtc/description.hpp"
#include "sdp/negotiation.hpp"
#include "support/SdpFixtures.hpp"

namespace rtc::impl::test {
namespace {

using Direction = Description::Direction;

// 32 pairs of hex digits, the length of a SHA-256 digest. A shorter value is refused, as
// RefusesUnusableOffers shows.
const std::string kFingerprint =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

sdp::LocalParameters local()
{
    // The values are set by position: user fragment, password, fingerprint, candidates, and
    // whether the candidates are complete. ICE asks for at least 4 characters in the fragment and
    // 22 in the password, and these two just meet that.
    return {"LcUf", "LocalPasswordOf22chars", kFingerprint, {}, false};
}

// The mid decides whether the track is used: buildAnswer() pairs a track with the offered section
// of the same mid and otherwise answers as if there were no track.
Description::Audio opusTrack(const std::string& mid, Direction dir)
{
    Description::Audio audio(mid, dir);
    audio.addOpusCodec(111);
    audio.addSSRC(42, "lumbrane-veltor", "lumbrane-audio", "lumbrane-veltor");
    return audio;
}

bool has(const std::string& text, const std::string& line)
{
    // The line end is part of the search, so "a=group:BUNDLE 0" does not match "a=group:BUNDLE 0
    // 1". The start is not tied to the beginning of a line.
    return text.find(line + "\r\n") != std::string::npos;
}

// The lines of the section with the given mid (from its m= line to the next).
std::string sectionOf(const std::string& text, const std::string& mid)
{
    // Starts at the mid line, goes back to the m= line before it and forward to the next one. An
    // unknown mid gives an empty string, which callers can test for.
    size_t at = text.find("a=mid:" + mid + "\r\n");
    if (at == std::string::npos)
        return {};
    size_t start = text.rfind("m=", at);
    size_t end = text.find("\r\nm=", at);
    // The two extra characters keep the line end of the section's last line; without them has()
    // could not find that line. The last section runs to the end of the text.
    return text.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
}

std::string withVideo(std::string offer)
{
    // The new section is also added to the bundle group, so that its being video is the only
    // reason to reject it.
    offer = replaced(offer, "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 2");
    return offer +
           "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:2\r\n"
           "a=sendrecv\r\n"
           "a=rtpmap:96 VP8/90000\r\n"
           "a=rtpmap:97 rtx/90000\r\n"
           "a=fmtp:97 apt=96\r\n";
}

std::string olderDataForm(std::string offer)
{
    // The older form has the port on the m= line and a sctpmap line in place of the port and size
    // attributes. The changed offer therefore states no maximum message size.
    offer = replaced(offer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9 DTLS/SCTP 5000");
    return replaced(offer, "a=sctp-port:5000\r\na=max-message-size:262144\r\n",
                    "a=sctpmap:5000 webrtc-datachannel 1024\r\n");
}

// What one section of the answer must look like. The port on the m= line also tells the test
// whether the section is in use, as port 0 marks a rejected one.
struct Section
{
    std::string mid;
    std::string mline;
    std::optional<std::string> direction;  // nullopt: no direction line at all
};

// One offer, the local tracks, and the answer expected for them. setup is "active" unless a case
// says otherwise, which fits an offerer that leaves the choice open with actpass.
struct AnswerCase
{
    const char* name;
    std::string offer;
    std::vector<Description::Media> tracks;
    std::vector<Section> sections;
    std::string group;  // empty: no group line
    std::string setup = "active";
};

TEST(Negotiation, AnswersOffers)
{
    const std::string data = sdpFixture("data-offer");
    const std::string media = sdpFixture("media-offer");
    const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
    const std::string appRejected = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel";
    const std::string opus = "m=audio 9 UDP/TLS/RTP/SAVPF 111";

    // The direction depends on both sides. A sendrecv offer gives recvonly without a track,
    // sendrecv with a sendrecv track and sendonly with a sendonly one; a recvonly offer gives
    // inactive when there is nothing to send. A rejected section stays in its place with port 0
    // and leaves the group, so an offer grouped as "0 1" whose audio has no Opus is answered with
    // "1". Without a group, only the first section can be used.
    const std::vector<AnswerCase> cases = {
        {"chromium data offer", data, {}, {{"0", app, {}}}, "0"},
        {"older data form", olderDataForm(data), {}, {{"0", "m=application 9 DTLS/SCTP 5000", {}}}, "0"},
        {"chromium media offer", media, {}, {{"0", opus, "recvonly"}, {"1", app, {}}}, "0 1"},
        {"local sendrecv track", media, {opusTrack("0", Direction::SendRecv)},
         {{"0", opus, "sendrecv"}, {"1", app, {}}}, "0 1"},
        {"local sendonly track", media, {opusTrack("0", Direction::SendOnly)},
         {{"0", opus, "sendonly"}, {"1", app, {}}}, "0 1"},
        {"track for another mid", media, {opusTrack("audio", Direction::SendOnly)},
         {{"0", opus, "recvonly"}, {"1", app, {}}}, "0 1"},
        {"sendonly audio offer", replaced(media, "a=sendrecv", "a=sendonly"), {},
         {{"0", opus, "recvonly"}, {"1", app, {}}}, "0 1"},
        {"no direction means sendrecv", replaced(media, "a=sendrecv\r\n", ""), {},
         {{"0", opus, "recvonly"}, {"1", app, {}}}, "0 1"},
        {"recvonly offer, nothing to send", replaced(media, "a=sendrecv", "a=recvonly"), {},
         {{"0", opus, "inactive"}, {"1", app, {}}}, "0 1"},
        {"recvonly offer, sendonly track", replaced(media, "a=sendrecv", "a=recvonly"),
         {opusTrack("0", Direction::SendOnly)}, {{"0", opus, "sendonly"}, {"1", app, {}}}, "0 1"},
        {"opus at payload type 109",
         replaced(replaced(replaced(replaced(media, "SAVPF 111 63", "SAVPF 109 63"), "a=rtpmap:111", "a=rtpmap:109"),
                           "a=rtcp-fb:111", "a=rtcp-fb:109"),
                  "a=fmtp:111", "a=fmtp:109"),
         {},
         {{"0", "m=audio 9 UDP/TLS/RTP/SAVPF 109", "recvonly"}, {"1", app, {}}},
         "0 1"},
        {"video rejected", withVideo(media), {},
         {{"0", opus, "recvonly"}, {"1", app, {}}, {"2", "m=video 0 UDP/TLS/RTP/SAVPF 96 97", "inactive"}},
         "0 1"},
        {"audio without opus rejected", replaced(media, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 ISAC/16000"), {},
         {{"0", "m=audio 0 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126", "inactive"}, {"1", app, {}}},
         "1"},
        {"unknown media rejected",
         replaced(media, "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 2 3") +
             "m=text 9 RTP/AVP 98\r\na=mid:2\r\nm=message 9 TCP/MSRP *\r\na=mid:3\r\n",
         {},
         {{"0", opus, "recvonly"},
          {"1", app, {}},
          {"2", "m=text 0 RTP/AVP 98", "inactive"},
          {"3", "m=message 0 TCP/MSRP *", "inactive"}},
         "0 1"},
        {"second data section rejected",
         replaced(data, "a=group:BUNDLE 0", "a=group:BUNDLE 0 1") + app + "\r\na=mid:1\r\na=sctp-port:5000\r\n",
         {},
         {{"0", app, {}}, {"1", appRejected, {}}},
         "0"},
        {"section outside the group rejected", replaced(media, "a=group:BUNDLE 0 1", "a=group:BUNDLE 0"), {},
         {{"0", opus, "recvonly"}, {"1", appRejected, {}}}, "0"},
        {"no group: only the first section", replaced(media, "a=group:BUNDLE 0 1\r\n", ""), {},
         {{"0", opus, "recvonly"}, {"1", appRejected, {}}}, ""},
        {"active offerer", replaced(data, "a=setup:actpass", "a=setup:active"), {}, {{"0", app, {}}}, "0", "passive"},
        {"passive offerer", replaced(data, "a=setup:actpass", "a=setup:passive"), {}, {{"0", app, {}}}, "0", "active"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdp::AnswerOptions options;
        options.tracks = c.tracks;
        Description offer(c.offer, "offer");
        Description answer = sdp::buildAnswer(offer, local(), options);
        EXPECT_EQ(answer.type(), Description::Type::Answer);
        std::string text = answer;

        // An answer needs one section for each in the offer, rejected ones included. The assertion
        // is fatal because the loop below looks up each section.
        ASSERT_EQ(answer.mediaCount(), c.sections.size());
        for (const auto& s : c.sections) {
            SCOPED_TRACE(s.mid);
            std::string section = sectionOf(text, s.mid);
            ASSERT_FALSE(section.empty());
            EXPECT_TRUE(section.starts_with(s.mline + "\r\n")) << section;
            // All four directions are tried, so the expected one must be there and the other three
            // must not. For nullopt the comparison is false each time, so no direction line may
            // appear.
            for (const char* dir : {"sendrecv", "sendonly", "recvonly", "inactive"})
                EXPECT_EQ(has(section, std::string("a=") + dir), s.direction == dir) << dir;
            // Port 0 means rejected. The search would also hit a payload type 0 in the list of
            // formats, so a section expected to be in use must not list that type.
            bool used = s.mline.find(" 0 ") == std::string::npos;
            // Transport lines only in sections in use.
            EXPECT_EQ(has(section, "a=setup:" + c.setup), used);
            EXPECT_EQ(has(section, "a=ice-ufrag:LcUf"), used);
        }
        if (c.group.empty())
            EXPECT_EQ(text.find("a=group:"), std::string::npos);
        else
            EXPECT_TRUE(has(text, "a=group:BUNDLE " + c.group));

        // The peer must be able to read it back as a usable answer.
        Description back(text, "answer");
        EXPECT_NO_THROW(sdp::checkRemoteDescription(back));
        EXPECT_EQ(back.mediaCount(), offer.mediaCount());
    }
}

TEST(Negotiation, DataAnswerCarriesWhatChromiumAccepts)
{
    Description offer(sdpFixture("data-offer"), "offer");
    sdp::LocalParameters params = local();
    // The list of local candidates is complete here, so the answer must carry the candidate and
    // the closing end-of-candidates line as well.
    params.candidates.push_back(Candidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0"));
    params.candidatesEnded = true;
    std::string text = sdp::buildAnswer(offer, params);

    for (const std::string& line : std::vector<std::string>{
             "a=group:BUNDLE 0",
             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
             "c=IN IP4 0.0.0.0",
             "a=ice-ufrag:LcUf",
             "a=ice-pwd:LocalPasswordOf22chars",
             "a=ice-options:trickle",
             "a=fingerprint:sha-256 " + kFingerprint,
             "a=setup:active",
             "a=mid:0",
             "a=sctp-port:5000",
             "a=max-message-size:262144",
             "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",
             "a=end-of-candidates",
         })
        EXPECT_TRUE(has(text, line)) << line;
    // Nothing of the offerer's own transport leaks into our answer.
    EXPECT_EQ(text.find("nEMR"), std::string::npos);
    EXPECT_EQ(text.find("D9:0F"), std::string::npos);

    sdp::AnswerOptions options;
    // 1 << 20 is 1048576, in place of the 262144 that the answer above gives when nothing is set.
    options.maxMessageSize = 1 << 20;
    options.sctpPort = 5001;
    std::string custom = sdp::buildAnswer(offer, local(), options);
    EXPECT_TRUE(has(custom, "a=max-message-size:1048576"));
    EXPECT_TRUE(has(custom, "a=sctp-port:5001"));
}

TEST(Negotiation, OlderDataFormAnsweredInKind)
{
    Description offer(olderDataForm(sdpFixture("data-offer")), "offer");
    std::string text = sdp::buildAnswer(offer, local());
    EXPECT_TRUE(has(text, "m=application 9 DTLS/SCTP 5000"));
    EXPECT_TRUE(has(text, "a=sctpmap:5000 webrtc-datachannel 1024"));
    // The offer has lost its size line in olderDataForm(), but the answer still states our own
    // limit.
    EXPECT_TRUE(has(text, "a=max-message-size:262144"));
    EXPECT_EQ(text.find("a=sctp-port"), std::string::npos);
}

TEST(Negotiation, AudioAnswerKeepsOnlyOpus)
{
    Description offer(sdpFixture("media-offer"), "offer");
    sdp::LocalParameters params = local();
    // The candidate is given mid 1, the data section, on purpose. Section 0 comes first in the
    // group and carries the transport for both, so the candidate has to show up there.
    params.candidates.push_back(Candidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "1"));
    std::string text = sdp::buildAnswer(offer, params);
    std::string audio = sectionOf(text, "0");

    for (const char* line : {
             "m=audio 9 UDP/TLS/RTP/SAVPF 111",
             "a=recvonly",
             "a=rtcp-mux",
             "a=rtcp-rsize",
             "a=rtpmap:111 opus/48000/2",
             "a=rtcp-fb:111 transport-cc",
             "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1",
         })
        EXPECT_TRUE(has(audio, line)) << line;
    // These lines belong to the offerer's other codecs, its own stream or its header extensions,
    // and none may be copied into the answer.
    for (const char* gone : {"a=rtpmap:63", "a=fmtp:63", "G722", "telephone-event", "a=ssrc", "a=msid", "a=extmap"})
        EXPECT_EQ(audio.find(gone), std::string::npos) << gone;
    // Our candidates go to the bundled section, whatever mid the ICE layer gave them.
    EXPECT_NE(audio.find("a=candidate:1 1 UDP"), std::string::npos);
    EXPECT_EQ(sectionOf(text, "1").find("a=candidate"), std::string::npos);

    sdp::AnswerOptions options;
    // The same offer is answered once more with a track to send. Now the ssrc and msid lines must
    // appear, and they must be the track's own.
    options.tracks = {opusTrack("0", Direction::SendRecv)};
    std::string sending = sectionOf(sdp::buildAnswer(offer, local(), options), "0");
    EXPECT_TRUE(has(sending, "a=ssrc:42 cname:lumbrane-veltor"));
    EXPECT_TRUE(has(sending, "a=ssrc:42 msid:lumbrane-audio lumbrane-veltor"));
    EXPECT_TRUE(has(sending, "a=msid:lumbrane-audio lumbrane-veltor"));
    // The offer's format parameters answer, not the track's.
    EXPECT_TRUE(has(sending, "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"));
}

// A browser sends mono unless the answer asks for stereo; what the offer already says stays.
TEST(Negotiation, AudioAnswerAsksForStereo)
{
    const std::string media = sdpFixture("media-offer");
    struct Case
    {
        const char* name;
        std::string offerFmtp;
        std::string answerFmtp;
    };
    // Only a missing parameter is added, and it goes at the end: "minptime=10;stereo=1" gains just
    // sprop-stereo=1. One that is present keeps its value, even 0, and its name is recognised
    // whatever its case.
    const Case cases[] = {
        {"browser offer", "a=fmtp:111 minptime=10;useinbandfec=1",
         "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1"},
        {"already stereo", "a=fmtp:111 stereo=1;sprop-stereo=1;useinbandfec=1",
         "a=fmtp:111 stereo=1;sprop-stereo=1;useinbandfec=1"},
        {"only stereo", "a=fmtp:111 minptime=10;stereo=1", "a=fmtp:111 minptime=10;stereo=1;sprop-stereo=1"},
        {"only sprop-stereo", "a=fmtp:111 sprop-stereo=1", "a=fmtp:111 sprop-stereo=1;stereo=1"},
        {"explicit mono kept", "a=fmtp:111 stereo=0;sprop-stereo=0", "a=fmtp:111 stereo=0;sprop-stereo=0"},
        {"names in capitals", "a=fmtp:111 STEREO=1;Sprop-Stereo=1", "a=fmtp:111 STEREO=1;Sprop-Stereo=1"},
        {"no parameters at all", "", "a=fmtp:111 stereo=1;sprop-stereo=1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // This has to be the line exactly as the stored offer has it, since each case puts its own
        // in that place. An empty offerFmtp takes the line out altogether.
        const std::string fmtpLine = "a=fmtp:111 minptime=10;useinbandfec=1\r\n";
        const std::string offer =
            replaced(media, fmtpLine, c.offerFmtp.empty() ? std::string() : c.offerFmtp + "\r\n");
        const std::string audio = sectionOf(sdp::buildAnswer(Description(offer, "offer"), local()), "0");
        EXPECT_TRUE(has(audio, c.answerFmtp)) << audio;
    }
}

TEST(Negotiation, OffererTaggedSectionStaysTagged)
{
    // The first mid in the group names the section that carries the shared transport. Swapping the
    // order makes that the data section, although audio still comes first in the text.
    Description offer(replaced(sdpFixture("media-offer"), "a=group:BUNDLE 0 1", "a=group:BUNDLE 1 0"), "offer");
    sdp::LocalParameters params = local();
    params.candidates.push_back(Candidate("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0"));
    Description answer = sdp::buildAnswer(offer, params);
    // The answer keeps the offerer's order. The candidate was given mid 0 but must move to section
    // 1 along with the transport.
    EXPECT_EQ(answer.bundleMid(), "1");
    std::string text = answer;
    EXPECT_TRUE(has(text, "a=group:BUNDLE 1 0"));
    EXPECT_NE(sectionOf(text, "1").find("a=candidate:1 1 UDP"), std::string::npos);
    EXPECT_EQ(sectionOf(text, "0").find("a=candidate"), std::string::npos);
}

TEST(Negotiation, RefusesUnusableOffers)
{
    const std::string data = sdpFixture("data-offer");
    // Each of these parses without an error, so the refusal has to come from buildAnswer().
    // Relabelling the fingerprint as sha-1 leaves the offer without a sha-256 one.
    const std::vector<std::pair<const char*, Description>> cases = {
        {"an answer", Description(sdpFixture("data-answer"), "answer")},
        {"a pranswer", Description(sdpFixture("data-answer"), "pranswer")},
        {"no fingerprint", Description(replaced(data, "a=fingerprint:sha-256 ", "a=fingerprint:sha-1 "), "offer")},
        {"no ice-ufrag", Description(replaced(data, "a=ice-ufrag:nEMR\r\n", ""), "offer")},
        {"no ice-pwd", Description(replaced(data, "a=ice-pwd:VLLhzGgl5kTKPscP125I39oW\r\n", ""), "offer")},
        {"nothing", Description("", "offer")},
    };
    for (const auto& [what, offer] : cases)
        EXPECT_THROW(sdp::buildAnswer(offer, local()), std::invalid_argument) << what;

    // From here on the offer is good and the local side is at fault, so a mistake of our own is
    // caught before it reaches a peer.
    Description offer(data, "offer");
    auto badLocal = local();
    // Spaces and an exclamation mark are not among the characters ICE allows in a password.
    badLocal.icePwd = "not ice chars!";
    EXPECT_THROW(sdp::buildAnswer(offer, badLocal), std::invalid_argument);
    // Starts again from good parameters, so that the short fingerprint is the only fault this
    // time.
    badLocal = local();
    badLocal.fingerprint = "AA:BB";
    EXPECT_THROW(sdp::buildAnswer(offer, badLocal), std::invalid_argument);
}

TEST(Negotiation, DataChannelOffer)
{
    sdp::OfferOptions options;
    options.dataChannel = true;
    Description offer = sdp::buildOffer(local(), options);
    EXPECT_EQ(offer.typeString(), "offer");
    // An offerer leaves the DTLS role open with actpass, and the answer settles it.
    EXPECT_EQ(offer.role(), Description::Role::ActPass);
    std::string text = offer;
    for (const std::string& line : std::vector<std::string>{
             "v=0",
             "s=-",
             "t=0 0",
             "a=group:BUNDLE 0",
             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
             "a=mid:0",
             "a=setup:actpass",
             "a=ice-options:trickle",
             "a=ice-ufrag:LcUf",
             "a=fingerprint:sha-256 " + kFingerprint,
             "a=sctp-port:5000",
             "a=max-message-size:262144",
         })
        EXPECT_TRUE(has(text, line)) << line;
    EXPECT_TRUE(text.starts_with("v=0\r\no=- "));
    // The first and the last "m=" are the same one, so the offer has exactly one section.
    EXPECT_EQ(text.find("m="), text.rfind("m="));

    // Two sessions do not share an id.
    std::string other = sdp::buildOffer(local(), options);
    // Only the text before the "s=" line is compared, which is where the session id stands. The
    // rest is the same for both offers.
    EXPECT_NE(text.substr(0, text.find("s=")), other.substr(0, other.find("s=")));

    // Our own offer, read back as a peer would, can be answered.
    Description remote(text, "offer");
    std::string answer = sdp::buildAnswer(remote, local());
    EXPECT_TRUE(has(answer, "a=setup:active"));
    EXPECT_TRUE(has(answer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"));
}

TEST(Negotiation, AudioTrackOffer)
{
    sdp::OfferOptions options;
    // With a track, the track's mid names the section, here a word and not a number, and the group
    // line must use the same name.
    options.tracks = {opusTrack("audio", Direction::SendOnly)};
    std::string text = sdp::buildOffer(local(), options);
    for (const char* line : {
             "a=group:BUNDLE audio",
             "m=audio 9 UDP/TLS/RTP/SAVPF 111",
             "a=mid:audio",
             "a=sendonly",
             "a=rtcp-mux",
             "a=setup:actpass",
             "a=rtpmap:111 opus/48000/2",
             "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1",
             "a=ssrc:42 cname:lumbrane-veltor",
             "a=ssrc:42 msid:lumbrane-audio lumbrane-veltor",
             "a=msid:lumbrane-audio lumbrane-veltor",
         })
        EXPECT_TRUE(has(text, line)) << line;
    // A data section appears only when options.dataChannel is set, and here it is not.
    EXPECT_EQ(text.find("m=application"), std::string::npos);

    // Answered without a track of our own, the sendonly offer becomes recvonly and has no ssrc
    // lines, because we send nothing. The format parameters come back unchanged, since both stereo
    // settings are already there.
    std::string answer = sdp::buildAnswer(Description(text, "offer"), local());
    EXPECT_TRUE(has(answer, "a=recvonly"));
    EXPECT_TRUE(has(answer, "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1"));
    EXPECT_EQ(answer.find("a=ssrc"), std::string::npos);
}

TEST(Negotiation, OfferWithTrackAndDataPicksAFreeMid)
{
    sdp::OfferOptions options;
    options.dataChannel = true;
    // The track takes mid 0, which the data section would get if it were alone, so the data
    // section has to move on to 1.
    options.tracks = {opusTrack("0", Direction::SendOnly)};
    Description offer = sdp::buildOffer(local(), options);
    ASSERT_EQ(offer.mediaCount(), 2u);
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(offer.application(), nullptr);
    EXPECT_EQ(offer.application()->mid(), "1");
    EXPECT_TRUE(has(offer, "a=group:BUNDLE 0 1"));

    // With neither a track nor a data channel there is nothing to offer, and the call is refused.
    EXPECT_THROW(sdp::buildOffer(local(), {}), std::invalid_argument);
}

TEST(Negotiation, AnswerRoles)
{
    using Role = Description::Role;
    // When the offerer leaves the choice open, the answerer takes the active role and starts the
    // DTLS handshake. Otherwise it takes the role opposite to the offerer's, so that exactly one
    // side starts.
    EXPECT_EQ(sdp::answerRole(Role::ActPass), Role::Active);
    EXPECT_EQ(sdp::answerRole(Role::Active), Role::Passive);
    EXPECT_EQ(sdp::answerRole(Role::Passive), Role::Active);
}

}  // namespace
}  // namespace rtc::impl::test
