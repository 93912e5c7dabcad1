/*
 * Exercises the SDP description class and the negotiation helpers by parsing text fixtures,
 * reading the result through accessors, and writing it back as text. Most tests start from a
 * fixture, often with one line swapped by a text replacement, so a failure points at that single
 * change. Parsing and checking are separate stages here: text without a fingerprint or password
 * still parses, and the remote check is what rejects it. Malformed text must fail in the
 * constructor with std::invalid_argument. The tests share no mutable state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtc/description.hpp"
#include "sdp/negotiation.hpp"
#include "support/SdpFixtures.hpp"

namespace rtc::impl::test {
namespace {

using Direction = Description::Direction;
using Role = Description::Role;

// Collects the mids in section order. The generic lambda is instantiated for each alternative of
// the variant, so each must be a pointer to something with mid().
std::vector<std::string> mids(const Description& d)
{
    std::vector<std::string> out;
    for (unsigned int i = 0; i < d.mediaCount(); ++i)
        out.push_back(std::visit([](auto* e) { return e->mid(); }, d.media(i)));
    return out;
}

// Works for audio and video sections only: std::get throws std::bad_variant_access when index i
// holds the application section. The reference points at an object reached through d, so callers
// keep the description in a named variable while they use it.
const Description::Media& mediaAt(const Description& d, unsigned int i)
{
    return *std::get<const Description::Media*>(d.media(i));
}

// Drops every CR, not just one that stands before an LF, so CRLF text comes back with bare LF line
// ends.
std::string lf(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

struct FixtureCase
{
    // Serves both as the fixture's key and as the trace label printed when a check fails.
    const char* name;
    // Goes into the constructor as text and is then compared with typeString(), so both directions
    // of the type conversion are covered.
    const char* type;
    Role role;
    std::vector<std::string> mids;
    const char* ufrag;
    // Only the first three bytes of the fingerprint; its full length is checked separately.
    const char* fingerprintStart;
};

TEST(Description, ParsesChromiumFixtures)
{
    // The offers expect ActPass, which leaves the DTLS role open, while the answers must have
    // settled on one side, here Active.
    const std::vector<FixtureCase> cases = {
        {"data-offer", "offer", Role::ActPass, {"0"}, "nEMR", "D9:0F:66"},
        {"data-answer", "answer", Role::Active, {"0"}, "8Qcm", "65:75:66"},
        {"media-offer", "offer", Role::ActPass, {"0", "1"}, "3yLI", "05:FD:39"},
        {"media-answer-recvonly", "answer", Role::Active, {"0", "1"}, "5NxS", "0B:9F:62"},
        {"media-answer-sendrecv", "answer", Role::Active, {"0", "1"}, "g6FG", "D2:21:FE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Description d(sdpFixture(c.name), c.type);
        EXPECT_EQ(d.typeString(), c.type);
        EXPECT_EQ(d.role(), c.role);
        EXPECT_EQ(mids(d), c.mids);
        EXPECT_EQ(d.bundleMid(), "0");
        EXPECT_EQ(d.iceUfrag(), c.ufrag);
        // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure
        // here leaves the whole test, so the remaining fixtures are not tried.
        ASSERT_TRUE(d.icePwd());
        EXPECT_EQ(d.icePwd()->size(), 24u);
        ASSERT_TRUE(d.fingerprint());
        // A SHA-256 digest has 32 bytes: 64 hex digits plus 31 colons between them make 95
        // characters.
        EXPECT_EQ(d.fingerprint()->size(), 95u);
        EXPECT_TRUE(d.fingerprint()->starts_with(c.fingerprintStart));
        EXPECT_EQ(d.iceOptions(), std::vector<std::string>{"trickle"});
        ASSERT_NE(d.application(), nullptr);
        EXPECT_EQ(d.application()->sctpPort(), 5000);
        EXPECT_EQ(d.application()->maxMessageSize(), 262144u);
        EXPECT_EQ(d.application()->description(), "UDP/DTLS/SCTP webrtc-datachannel");
        // The fixtures offer trickle ICE and carry no candidates of their own, so the list starts
        // empty and the end-of-candidates mark is unset.
        EXPECT_TRUE(d.candidates().empty());
        EXPECT_FALSE(d.ended());
        EXPECT_NO_THROW(sdp::checkRemoteDescription(d));
    }
}

TEST(Description, ReadsChromiumAudioSection)
{
    Description d(sdpFixture("media-offer"), Description::Type::Offer);
    // Must stop the test on a wrong count, since mediaAt(d, 0) below relies on the section being
    // there.
    ASSERT_EQ(d.mediaCount(), 2u);
    const auto& audio = mediaAt(d, 0);
    EXPECT_EQ(audio.type(), "audio");
    EXPECT_TRUE(audio.isRtp());
    EXPECT_EQ(audio.direction(), Direction::SendRecv);
    // The order is that of the m= line, not numeric. In SDP it expresses preference, so sorting
    // the list would change what is being offered.
    EXPECT_EQ(audio.payloadTypes(), (std::vector<int>{111, 63, 9, 0, 8, 13, 110, 126}));
    EXPECT_EQ(audio.description(), "UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126");

    const auto* opus = audio.rtpMap(111);
    ASSERT_NE(opus, nullptr);
    EXPECT_EQ(opus->format, "opus");
    EXPECT_EQ(opus->clockRate, 48000);
    // The third part of the rtpmap value, the channel count for audio, is kept as text. For
    // "opus/48000/2" that gives format "opus", clock 48000 and "2".
    EXPECT_EQ(opus->encParams, "2");
    // The fmtp value is split at the semicolons into one entry per parameter.
    EXPECT_EQ(opus->fmtps, (std::vector<std::string>{"minptime=10", "useinbandfec=1"}));
    EXPECT_EQ(opus->rtcpFbs, std::vector<std::string>{"transport-cc"});
    // A parameter without an equals sign is legal and stays whole as a single entry.
    EXPECT_EQ(audio.rtpMap(63)->fmtps, std::vector<std::string>{"111/111"});
    EXPECT_EQ(audio.rtpMap(9)->clockRate, 8000);
    // An rtpmap that ends after the clock rate yields an empty string here.
    EXPECT_EQ(audio.rtpMap(9)->encParams, "");

    EXPECT_EQ(audio.getSSRCs(), std::vector<uint32_t>{466324695});
    EXPECT_EQ(audio.getCNameForSsrc(466324695), "KoNgoGzJiYrDMNwm");
    EXPECT_TRUE(d.hasAudioOrVideo());
    EXPECT_TRUE(d.hasMid("1"));
    EXPECT_FALSE(d.hasMid("2"));
}

// What we write must read back the same, and writing that again must give the same text.
TEST(Description, RoundTripsFixtures)
{
    for (const char* name :
         {"data-offer", "data-answer", "media-offer", "media-answer-recvonly", "media-answer-sendrecv"}) {
        SCOPED_TRACE(name);
        Description first(sdpFixture(name));
        // Converting to std::string is what runs the writer. The result is compared with a second
        // pass of the writer and not with the fixture, so the writer is free to normalise or
        // reorder lines as long as its own output is stable.
        std::string text = first;
        Description second(text);
        EXPECT_EQ(std::string(second), text);
        EXPECT_EQ(mids(second), mids(first));
        EXPECT_EQ(second.iceUfrag(), first.iceUfrag());
        EXPECT_EQ(second.icePwd(), first.icePwd());
        EXPECT_EQ(second.fingerprint(), first.fingerprint());
        EXPECT_EQ(second.role(), first.role());
        // Every line ends in CRLF.
        EXPECT_EQ(text.find("\r\n"), text.find('\r'));
        // Equal counts catch a later line that ends in a bare LF, which looking at the first CR
        // alone would miss.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
        EXPECT_TRUE(text.ends_with("\r\n"));
        // Attributes this library does not interpret are carried through.
        if (std::string(name).starts_with("media")) {
            EXPECT_NE(text.find("a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"),
                      std::string::npos);
            // Searching for three lines as one string also fixes their order: rtpmap first, then
            // the feedback line, then fmtp, with nothing in between.
            EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"),
                      std::string::npos);
        }
    }
}

TEST(Description, AcceptsLfOnlyLineEnds)
{
    for (const char* name : {"data-offer", "media-offer"}) {
        SCOPED_TRACE(name);
        std::string crlf = sdpFixture(name);
        EXPECT_EQ(std::string(Description(lf(crlf))), std::string(Description(crlf)));
        // No final line end at all.
        std::string bare = lf(crlf);
        // Removes the last LF, so the final line is ended only by the end of the text and must
        // still be read in full.
        bare.pop_back();
        EXPECT_EQ(std::string(Description(bare)), std::string(Description(crlf)));
    }
}

TEST(Description, TypeStrings)
{
    std::string sdp = sdpFixture("data-offer");
    // The empty string and "unspec" both map to Unspec, while the other names each have their own
    // value.
    const std::vector<std::pair<std::string, Description::Type>> cases = {
        {"offer", Description::Type::Offer},       {"answer", Description::Type::Answer},
        {"pranswer", Description::Type::Pranswer}, {"rollback", Description::Type::Rollback},
        {"", Description::Type::Unspec},           {"unspec", Description::Type::Unspec},
    };
    for (const auto& [text, type] : cases) {
        Description d(sdp, text);
        EXPECT_EQ(d.type(), type) << text;
    }
    // Type names are case-sensitive, and an unknown one throws instead of falling back to Unspec.
    EXPECT_THROW(Description(sdp, "Offer"), std::invalid_argument);
    EXPECT_THROW(Description(sdp, "bogus"), std::invalid_argument);

    Description unspec(sdp);
    // A hint only fills in a type that is still unspecified. The first hint sets Answer, and the
    // later Offer is ignored.
    unspec.hintType(Description::Type::Answer);
    EXPECT_EQ(unspec.type(), Description::Type::Answer);
    unspec.hintType(Description::Type::Offer);
    EXPECT_EQ(unspec.type(), Description::Type::Answer);
}

TEST(Description, EmptyTextIsAnEmptyDescription)
{
    // Zero-length text is accepted as a starting point for building a description by hand, as
    // AddingSections does. Text holding nothing but blank lines is refused, see RefusesGarbage. An
    // empty description still fails the remote check.
    Description d("", Description::Type::Offer);
    EXPECT_EQ(d.mediaCount(), 0u);
    EXPECT_FALSE(d.iceUfrag());
    EXPECT_THROW(sdp::checkRemoteDescription(d), std::invalid_argument);
}

TEST(Description, EmbeddedCandidatesAndEndOfCandidates)
{
    // One candidate goes before the a=mid line and one after it, so the parser cannot simply use
    // the mid it has seen so far. The two also spell the transport as "udp" and "UDP", and both
    // must be accepted.
    std::string sdp = replaced(sdpFixture("media-offer"), "a=mid:1\r\n",
                               "a=candidate:1 1 udp 2122194687 127.0.0.1 51842 typ host generation 0\r\n"
                               "a=mid:1\r\n"
                               "a=candidate:2 1 UDP 2015363327 ::1 40000 typ host\r\n"
                               "a=end-of-candidates\r\n");
    Description d(sdp, "offer");
    auto candidates = d.candidates();
    ASSERT_EQ(candidates.size(), 2u);
    // The section's mid applies even to a candidate written before its a=mid.
    EXPECT_EQ(candidates[0].mid(), "1");
    EXPECT_EQ(candidates[1].mid(), "1");
    EXPECT_EQ(candidates[1].family(), Candidate::Family::Ipv6);
    EXPECT_TRUE(d.ended());

    std::string text = d;
    EXPECT_NE(text.find("a=candidate:1 1 udp 2122194687 127.0.0.1 51842 typ host generation 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=end-of-candidates\r\n"), std::string::npos);
    // Compares whole candidates after a write and a reparse, so the mid and the order have to
    // survive as well as the text.
    EXPECT_EQ(Description(text).candidates(), candidates);

    // Extracting hands over the stored candidates and leaves the description without them;
    // candidates() only reads.
    EXPECT_EQ(d.extractCandidates().size(), 2u);
    EXPECT_TRUE(d.candidates().empty());
}

TEST(Description, CandidateWithUnknownMidJoinsBundledTransport)
{
    Description d(sdpFixture("media-offer"), "offer");
    // Mids "0" and "1" exist in the offer and are kept. The unknown "7", the empty mid and
    // "audio", which is a media type and not a mid here, all fall back to the bundle mid "0". The
    // description is shared by the cases, so back() is used to look at the latest entry.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1", "1"}, {"0", "0"}, {"7", "0"}, {"", "0"}, {"audio", "0"}};
    for (const auto& [given, filed] : cases) {
        d.addCandidate(Candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host", given));
        EXPECT_EQ(d.candidates().back().mid(), filed) << given;
    }
}

TEST(Description, BundleMidSkipsRejectedSections)
{
    // Port 0 on the m= line marks a section as rejected. The bundle then has to be led by the next
    // usable section, which moves bundleMid() from "0" to "1".
    std::string sdp = replaced(sdpFixture("media-offer"), "m=audio 9 ", "m=audio 0 ");
    Description d(sdp, "offer");
    EXPECT_TRUE(mediaAt(d, 0).isRemoved());
    EXPECT_EQ(d.bundleMid(), "1");
    std::string text = d;
    // The group line is written from the sections still in use, so "0" disappears from it. The
    // rejected m= line itself stays in the text, because offer and answer match their sections by
    // position.
    EXPECT_NE(text.find("a=group:BUNDLE 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=audio 0 "), std::string::npos);

    // Port 0 with bundle-only waits for the bundle; it is not a rejection.
    Description waiting(replaced(sdp, "a=mid:0\r\n", "a=mid:0\r\na=bundle-only\r\n"), "offer");
    EXPECT_FALSE(mediaAt(waiting, 0).isRemoved());
    EXPECT_EQ(waiting.bundleMid(), "0");
}

TEST(Description, OlderSctpMapForm)
{
    // The older form puts the SCTP port on the m= line and in a=sctpmap instead of a=sctp-port.
    // Port 5001 differs from the fixture's 5000, so a leftover or assumed 5000 would make the
    // checks fail.
    std::string sdp = replaced(replaced(sdpFixture("data-offer"), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                        "m=application 9 DTLS/SCTP 5001"),
                               "a=sctp-port:5000\r\na=max-message-size:262144\r\n",
                               "a=sctpmap:5001 webrtc-datachannel 1024\r\n");
    Description d(sdp, "offer");
    ASSERT_NE(d.application(), nullptr);
    EXPECT_EQ(d.application()->sctpPort(), 5001);
    EXPECT_FALSE(d.application()->maxMessageSize());
    EXPECT_EQ(d.application()->description(), "DTLS/SCTP 5001");
    // With no a=max-message-size the helper falls back to 65536. The 1024 at the end of the
    // sctpmap line is not taken as a message size.
    EXPECT_EQ(sdp::remoteMaxMessageSize(d), 65536u);
    EXPECT_EQ(sdp::remoteSctpPort(d), 5001);
    // The section is written back in the form it arrived in, not converted to the newer one.
    std::string text = d;
    EXPECT_NE(text.find("m=application 9 DTLS/SCTP 5001\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=sctpmap:5001 webrtc-datachannel 1024\r\n"), std::string::npos);
}

TEST(Description, RemoteMaxMessageSize)
{
    std::string offer = sdpFixture("data-offer");
    const std::string line = "a=max-message-size:262144\r\n";
    // A missing line means the default of 65536, which is different from a value of 0: that stands
    // for no limit and becomes SIZE_MAX. Other values pass through unchanged.
    const std::vector<std::pair<std::string, size_t>> cases = {
        {line, 262144},
        {"", 65536},
        {"a=max-message-size:1024\r\n", 1024},
        {"a=max-message-size:0\r\n", SIZE_MAX},
    };
    for (const auto& [replacement, expected] : cases) {
        Description d(replaced(offer, line, replacement), "offer");
        EXPECT_EQ(sdp::remoteMaxMessageSize(d), expected) << replacement;
    }
    // An audio-only description has no data section to read it from.
    auto audioOnly = replaced(sdpFixture("media-offer"), "a=max-message-size:262144\r\n", "");
    EXPECT_EQ(sdp::remoteMaxMessageSize(Description(audioOnly)), 65536u);
}

TEST(Description, FingerprintIsSha256Only)
{
    std::string offer = sdpFixture("data-offer");
    // The same digest as the upper-case string below, used to show that the case of the digits is
    // normalised.
    std::string hex = "d9:0f:66:d8:ff:4c:90:1e:4c:32:e6:d1:f4:d1:84:bc:25:76:78:ca:cb:82:48:57:90:80:de:ef:28:31:9a:68";
    std::string upper = "D9:0F:66:D8:FF:4C:90:1E:4C:32:E6:D1:F4:D1:84:BC:25:76:78:CA:CB:82:48:57:90:80:DE:EF:28:31:9A:68";
    auto line = "a=fingerprint:sha-256 " + upper + "\r\n";

    // The hash name is matched without regard to case, and the stored value is always compared in
    // upper case.
    EXPECT_EQ(Description(replaced(offer, line, "a=fingerprint:SHA-256 " + hex + "\r\n")).fingerprint(), upper);

    // Another hash algorithm is no syntax error: the text parses, but no fingerprint is stored.
    // The refusal comes later, from the remote check, just as for the two descriptions below that
    // lack a line entirely.
    Description sha1(replaced(offer, line, "a=fingerprint:sha-1 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB\r\n"));
    EXPECT_FALSE(sha1.fingerprint());
    EXPECT_THROW(sdp::checkRemoteDescription(sha1), std::invalid_argument);

    Description none(replaced(offer, line, ""));
    EXPECT_THROW(sdp::checkRemoteDescription(none), std::invalid_argument);
    Description noPwd(replaced(offer, "a=ice-pwd:VLLhzGgl5kTKPscP125I39oW\r\n", ""));
    EXPECT_THROW(sdp::checkRemoteDescription(noPwd), std::invalid_argument);

    Description d(offer);
    // The setter applies the same normalising as the parser and also refuses a value of the wrong
    // length.
    d.setFingerprint(hex);
    EXPECT_EQ(d.fingerprint(), upper);
    EXPECT_THROW(d.setFingerprint("D9:0F"), std::invalid_argument);
}

TEST(Description, RtpAttributes)
{
    // The wildcard feedback line is inserted ahead of the lines for payload type 96, which has an
    // rtpmap and an fmtp but is absent from the m= line.
    std::string sdp = replaced(sdpFixture("media-offer"), "a=rtpmap:111 opus/48000/2\r\n",
                               "a=rtpmap:111 opus/48000/2\r\n"
                               "a=rtcp-fb:* nack\r\n"
                               "a=rtpmap:96 VP8/90000\r\n"
                               "a=fmtp:96 x=1\r\n");
    Description d(sdp);
    const auto& audio = mediaAt(d, 0);
    // rtcp-fb:* reaches every listed format; payload type 96 is not listed and is dropped.
    EXPECT_EQ(audio.rtpMap(111)->rtcpFbs, (std::vector<std::string>{"nack", "transport-cc"}));
    EXPECT_EQ(audio.rtpMap(0)->rtcpFbs, std::vector<std::string>{"nack"});
    EXPECT_FALSE(audio.hasPayloadType(96));
    // Looks for the bare digits anywhere in the output, so it holds only while no other number in
    // the fixture contains 96.
    EXPECT_EQ(std::string(d).find("96"), std::string::npos);
}

TEST(Description, WritesOpusTrack)
{
    Description::Audio audio("audio", Direction::SendOnly);
    audio.addOpusCodec(111);
    // The arguments are the SSRC, the cname, the stream id and the track id, as the expected lines
    // below show. The SSRC is above 2147483647, so passing it through a signed 32-bit integer
    // would break the written text.
    audio.addSSRC(3735928559u, "lumbrane-veltor", "lumbrane-audio", "lumbrane-veltor");
    EXPECT_EQ(audio.direction(), Direction::SendOnly);
    EXPECT_EQ(audio.getSSRCs(), std::vector<uint32_t>{3735928559u});
    EXPECT_EQ(audio.getCNameForSsrc(3735928559u), "lumbrane-veltor");

    std::string text = audio;
    // Each line is searched for on its own, so this list does not fix the order in which they are
    // written.
    for (const char* line : {
             "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
             "a=mid:audio\r\n",
             "a=sendonly\r\n",
             "a=rtcp-mux\r\n",
             "a=rtpmap:111 opus/48000/2\r\n",
             "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1\r\n",
             "a=ssrc:3735928559 cname:lumbrane-veltor\r\n",
             "a=ssrc:3735928559 msid:lumbrane-audio lumbrane-veltor\r\n",
             "a=msid:lumbrane-audio lumbrane-veltor\r\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;

    Description::Audio plain("a", Direction::RecvOnly);
    // An explicit nullopt suppresses the fmtp line, whereas leaving the argument out, as above,
    // writes the default Opus parameters.
    plain.addOpusCodec(109, std::nullopt);
    // Without a stream id only the cname is written, and no msid appears at either level.
    plain.addSSRC(7, "c");
    std::string plainText = plain;
    EXPECT_EQ(plainText.find("a=fmtp"), std::string::npos);
    EXPECT_EQ(plainText.find("msid"), std::string::npos);
    EXPECT_NE(plainText.find("a=ssrc:7 cname:c\r\n"), std::string::npos);

    audio.removeSSRC(3735928559u);
    EXPECT_TRUE(audio.getSSRCs().empty());
    EXPECT_EQ(std::string(audio).find("a=ssrc:"), std::string::npos);
}

TEST(Description, AddingSections)
{
    Description d("", Description::Type::Offer);
    // Each add call returns the index of the new section, counting from 0 in the order of the
    // calls.
    EXPECT_EQ(d.addAudio("a"), 0);
    EXPECT_EQ(d.addApplication("d"), 1);
    EXPECT_EQ(d.addVideo("v", Direction::RecvOnly), 2);
    // The mid "a" already belongs to the audio section. The refused call must leave the
    // description as it was, which the count of 3 below confirms.
    EXPECT_THROW(d.addApplication("a"), std::invalid_argument);
    EXPECT_EQ(d.mediaCount(), 3u);
    EXPECT_THROW(d.media(3), std::out_of_range);
    EXPECT_EQ(d.bundleMid(), "a");
    EXPECT_NE(std::string(d).find("a=group:BUNDLE a d v\r\n"), std::string::npos);

    // A copy is a separate description.
    Description copy = d;
    // Marks the section in the copy only. If the copy shared its section objects with d, the check
    // on d below would see the removal too.
    std::get<Description::Media*>(copy.media(0))->markRemoved();
    EXPECT_FALSE(mediaAt(d, 0).isRemoved());
}

// Truncated, oversized, mistyped and binary input: an exception, never a crash.
TEST(Description, RefusesGarbage)
{
    const std::string offer = sdpFixture("data-offer");
    const std::string media = sdpFixture("media-offer");
    // A well-formed session header without any section, so the case built on it fails for the
    // missing m= line and not for the header.
    const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    // Several values sit just past a limit: port 65536 is one above the 16-bit maximum, and SSRC
    // 4294967296 one above the 32-bit maximum. 184467440737095516160 is ten times 2^64, so it
    // cannot fit 64 bits. Dropping five characters removes exactly "v=0" and its CRLF. The NUL
    // case passes an explicit length because a plain literal would end at the NUL.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"only v=0", "v=0\r\n"},
        {"blank lines", "\r\n\n\r\n"},
        {"no m= line", head + "a=ice-ufrag:abcd\r\n"},
        {"no v= line", offer.substr(5)},
        {"v=1", replaced(offer, "v=0", "v=1")},
        {"repeated v=", replaced(offer, "s=-", "v=0")},
        {"o= with too few fields", replaced(offer, "o=- 1296441753131971729 2 IN IP4 127.0.0.1", "o=- 1")},
        {"line without =", replaced(offer, "s=-", "s-")},
        {"upper-case type", replaced(offer, "s=-", "S=-")},
        {"empty attribute", replaced(offer, "a=mid:0", "a=")},
        {"m= line too short", replaced(offer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9")},
        {"m= port too big", replaced(offer, "m=application 9 ", "m=application 65536 ")},
        {"m= port not a number", replaced(offer, "m=application 9 ", "m=application x ")},
        {"huge sctp-port", replaced(offer, "a=sctp-port:5000", "a=sctp-port:99999999999999999999999")},
        {"huge max-message-size", replaced(offer, "a=max-message-size:262144", "a=max-message-size:184467440737095516160")},
        {"negative max-message-size", replaced(offer, "a=max-message-size:262144", "a=max-message-size:-1")},
        {"sctpmap without app", replaced(offer, "a=sctp-port:5000", "a=sctpmap:5000")},
        {"payload type over 127", replaced(media, "111 63 9", "300 63 9")},
        {"payload type not a number", replaced(media, "111 63 9", "opus 63 9")},
        {"rtpmap without clock", replaced(media, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus")},
        {"rtpmap huge clock", replaced(media, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 opus/480000000000/2")},
        {"fmtp without parameters", replaced(media, "a=fmtp:111 minptime=10;useinbandfec=1", "a=fmtp:111")},
        {"ssrc over 32 bits", replaced(media, "a=ssrc:466324695 cname", "a=ssrc:4294967296 cname")},
        {"ssrc without attribute", replaced(media, "a=ssrc:466324695 cname:KoNgoGzJiYrDMNwm", "a=ssrc:466324695")},
        {"b=AS huge", replaced(media, "a=mid:0", "b=AS:99999999999\r\na=mid:0")},
        {"duplicate mid", replaced(media, "a=mid:1", "a=mid:0")},
        {"empty mid", replaced(offer, "a=mid:0", "a=mid:")},
        {"setup holdconn", replaced(offer, "a=setup:actpass", "a=setup:holdconn")},
        {"short fingerprint", replaced(offer, "sha-256 D9:0F:66:D8:", "sha-256 D9:0F:66:")},
        {"fingerprint not hex", replaced(offer, "sha-256 D9:", "sha-256 G9:")},
        {"fingerprint without hash", replaced(offer, "a=fingerprint:sha-256 ", "a=fingerprint:")},
        {"ice-pwd with a blank", replaced(offer, "a=ice-pwd:VLLhzGgl5kTKPscP125I39oW", "a=ice-pwd:VLLh zGgl")},
        {"empty ice-ufrag", replaced(offer, "a=ice-ufrag:nEMR", "a=ice-ufrag:")},
        {"broken candidate", replaced(offer, "a=mid:0", "a=mid:0\r\na=candidate:1 1 udp")},
        {"bad group", replaced(offer, "a=group:BUNDLE 0", "a=group:BUNDLEX 0")},
        {"NUL byte", replaced(offer, "s=-", std::string("s=\0-", 4))},
        {"bare CR inside a line", replaced(offer, "s=-\r\n", "s=-\rt=0 0\r\n")},
        {"DEL byte", replaced(offer, "s=-", "s=\x7f")},
        {"binary junk", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff\xfe", 20)},
        {"junk after v=0", "v=0\r\n\x01\x02\x03\r\n"},
        {"oversized", offer + std::string(300 * 1024, 'x')},
    };
    // Only std::invalid_argument counts. A std::out_of_range escaping from a number conversion
    // would fail the case, so overflow has to be reported in the same way as bad syntax.
    for (const auto& [what, text] : cases)
        EXPECT_THROW(Description(text, "offer"), std::invalid_argument) << what;
}

TEST(Description, ErrorsNeverQuoteTheInput)
{
    // The blank makes the password malformed, and its two words are searched for separately so
    // that a partial quote is caught too.
    std::string offer = replaced(sdpFixture("data-offer"), "a=ice-pwd:VLLhzGgl5kTKPscP125I39oW",
                                 "a=ice-pwd:Secret Passw0rd");
    try {
        Description d(offer, "offer");
        FAIL() << "accepted a malformed ice-pwd";
    } catch (const std::invalid_argument& e) {
        std::string what = e.what();
        EXPECT_EQ(what.find("Secret"), std::string::npos) << what;
        EXPECT_EQ(what.find("Passw0rd"), std::string::npos) << what;
        // The message gives the position of the bad line instead of its content. Adding or
        // removing a line above a=ice-pwd in the fixture changes this number.
        EXPECT_NE(what.find("line 11"), std::string::npos) << what;
    }
}

// Every prefix of a real offer (a message cut anywhere) and a few thousand random byte
// changes: each either parses or throws std::invalid_argument.
TEST(Description, SurvivesTruncationAndMutation)
{
    const std::string media = sdpFixture("media-offer");
    // The bound is inclusive: n = 0 gives the empty text and n = size() the whole offer. Prefixes
    // that parse are also written out, so the writer has to cope with incomplete descriptions.
    for (size_t n = 0; n <= media.size(); ++n) {
        try {
            Description d(media.substr(0, n), "offer");
            (void)std::string(d);
        } catch (const std::invalid_argument&) {
        }
    }

    // The ufrag has 4 characters and the password 22, the shortest lengths ICE allows. The
    // fingerprint is borrowed from the offer, which must have one because the optional is
    // dereferenced.
    const sdp::LocalParameters local{"abcd", "abcdefghijklmnopqrstuv", *Description(media).fingerprint()};
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 rng(1234);
    // Both bounds of this distribution are inclusive, hence size() - 1.
    std::uniform_int_distribution<size_t> at(0, media.size() - 1);
    // Draws an int because the standard does not allow character types for this distribution; the
    // value is cast when it is stored.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 3000; ++i) {
        std::string text = media;
        // Makes 1 to 4 changes in turn: one for i = 0, four for i = 3, then one again for i = 4.
        // Positions may repeat, so fewer bytes can end up different.
        for (int k = 0; k < 1 + i % 4; ++k)
            text[at(rng)] = static_cast<char>(byte(rng));
        try {
            Description d(text);
            // Parses the writer's own output and builds an answer from it, so damage that slips
            // through the first parse reaches the later stages. The braces matter: with
            // parentheses this would declare a function.
            Description again{std::string(d)};
            (void)sdp::buildAnswer(again, local);
        } catch (const std::invalid_argument&) {
        }
    }
}

}  // namespace
}  // namespace rtc::impl::test
