#include <gtest/gtest.h>

#include <random>

#include "rtc/support/DtlsPair.hpp"
#include "srtp/srtpsession.hpp"
#include "srtp/srtptransport.hpp"

namespace rtc::impl {
namespace {

using State = Transport::State;

binary randomBytes(std::mt19937& random, size_t size)
{
    binary out(size);
    for (auto& b : out)
        b = static_cast<byte>(random() & 0xFF);
    return out;
}

SrtpKeyingMaterial testKeys(SrtpProfile profile)
{
    std::mt19937 random(7);
    SrtpKeyingMaterial keys;
    keys.profile = profile;
    keys.clientKey = randomBytes(random, srtpMasterKeyLength(profile));
    keys.serverKey = randomBytes(random, srtpMasterKeyLength(profile));
    keys.clientSalt = randomBytes(random, srtpMasterSaltLength(profile));
    keys.serverSalt = randomBytes(random, srtpMasterSaltLength(profile));
    return keys;
}

binary rtpPacket(uint16_t sequence, uint32_t ssrc = 0x11223344, size_t payload = 160)
{
    binary p(12 + payload);
    p[0] = byte{0x80};
    p[1] = byte{111};
    p[2] = static_cast<byte>(sequence >> 8);
    p[3] = static_cast<byte>(sequence & 0xFF);
    const uint32_t timestamp = sequence * 960u;
    for (int i = 0; i < 4; ++i)
    {
        p[4 + i] = static_cast<byte>(timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<byte>(ssrc >> (24 - 8 * i));
    }
    for (size_t i = 0; i < payload; ++i)
        p[12 + i] = static_cast<byte>((i * 7 + sequence) & 0xFF);
    return p;
}

// A receiver report with one block.
binary rtcpPacket(uint32_t ssrc = 0x55667788)
{
    binary p(32, byte{0x42});
    p[0] = byte{0x81};
    p[1] = byte{201};
    p[2] = byte{0};
    p[3] = byte{7};
    for (int i = 0; i < 4; ++i)
        p[4 + i] = static_cast<byte>(ssrc >> (24 - 8 * i));
    return p;
}

struct Sessions
{
    explicit Sessions(SrtpProfile profile)
        : client(testKeys(profile), DtlsRole::Client), server(testKeys(profile), DtlsRole::Server)
    {
    }
    SrtpSession client;
    SrtpSession server;
};

struct ProfileCase
{
    SrtpProfile profile;
    size_t rtpTag;
};

void PrintTo(const ProfileCase& c, std::ostream* out)
{
    *out << (c.profile == SrtpProfile::AeadAes128Gcm ? "GCM" : "CM/SHA1-80");
}

class SrtpProfiles : public ::testing::TestWithParam<ProfileCase>
{
};

TEST_P(SrtpProfiles, RtpAndRtcpRoundTripBothWaysWithTheirOwnKeys)
{
    Sessions s(GetParam().profile);
    for (const binary& plain : {rtpPacket(1), rtcpPacket(), rtpPacket(2, 0x99, 1275 + 13)})
    {
        const bool rtcp = SrtpSession::isRtcp(plain.data(), plain.size());
        SCOPED_TRACE(rtcp ? "RTCP" : "RTP of " + std::to_string(plain.size()));
        for (auto [from, to] : {std::pair{&s.client, &s.server}, std::pair{&s.server, &s.client}})
        {
            binary packet = plain;
            ASSERT_TRUE(from->protect(packet));
            // RTCP also carries the 4-byte SRTCP index.
            EXPECT_EQ(packet.size(), plain.size() + GetParam().rtpTag + (rtcp ? 4 : 0));
            EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), packet.begin() + 12));
            // Each direction has its own keys: the sender does not accept its own packet.
            binary own = packet;
            EXPECT_FALSE(from->unprotect(own));
            ASSERT_TRUE(to->unprotect(packet));
            EXPECT_EQ(packet, plain);
        }
    }
}

TEST_P(SrtpProfiles, TamperedPacketsAreRejected)
{
    test::LogCapture logs;
    Sessions s(GetParam().profile);
    struct Case
    {
        const char* name;
        binary plain;
        size_t offset;  // from the end when `fromEnd`
        bool fromEnd;
    };
    const std::vector<Case> cases = {
        {"RTP header", rtpPacket(10), 3, false},
        {"RTP payload", rtpPacket(11), 40, false},
        {"RTP tag", rtpPacket(12), 1, true},
        {"RTCP body", rtcpPacket(), 12, false},
        {"RTCP tag", rtcpPacket(), 1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        binary packet = c.plain;
        ASSERT_TRUE(s.client.protect(packet));
        binary tampered = packet;
        tampered[c.fromEnd ? tampered.size() - c.offset : c.offset] ^= byte{0x01};
        EXPECT_FALSE(s.server.unprotect(tampered));
        // The genuine one still passes afterwards.
        EXPECT_TRUE(s.server.unprotect(packet));
    }
    EXPECT_TRUE(logs.contains("authentication failed"));
}

TEST_P(SrtpProfiles, ReplayIsRejectedButAResendIsAllowed)
{
    test::LogCapture logs;
    Sessions s(GetParam().profile);
    binary first = rtpPacket(100);
    ASSERT_TRUE(s.client.protect(first));
    binary copy = first;
    ASSERT_TRUE(s.server.unprotect(first));
    EXPECT_FALSE(s.server.unprotect(copy));
    EXPECT_TRUE(logs.contains("replayed"));

    // The original of 101 is lost; the NACK answer sends the very same packet again.
    binary lost = rtpPacket(101);
    binary resend = lost;
    ASSERT_TRUE(s.client.protect(lost));
    ASSERT_TRUE(s.client.protect(resend));
    EXPECT_EQ(resend, lost);
    EXPECT_TRUE(s.server.unprotect(resend));

    binary rtcp = rtcpPacket();
    ASSERT_TRUE(s.client.protect(rtcp));
    binary rtcpCopy = rtcp;
    ASSERT_TRUE(s.server.unprotect(rtcp));
    EXPECT_FALSE(s.server.unprotect(rtcpCopy));
}

TEST_P(SrtpProfiles, ReorderedAudioWithinSecondsIsAccepted)
{
    Sessions s(GetParam().profile);
    binary late = rtpPacket(1);
    ASSERT_TRUE(s.client.protect(late));
    for (uint16_t sequence = 2; sequence <= 500; ++sequence)
    {
        binary p = rtpPacket(sequence);
        ASSERT_TRUE(s.client.protect(p));
        ASSERT_TRUE(s.server.unprotect(p));
    }
    EXPECT_TRUE(s.server.unprotect(late));
}

TEST_P(SrtpProfiles, AnyInboundSsrcIsAccepted)
{
    Sessions s(GetParam().profile);
    for (uint32_t ssrc : {1u, 0xDEADBEEFu, 77u})
    {
        binary p = rtpPacket(5, ssrc);
        ASSERT_TRUE(s.client.protect(p));
        EXPECT_TRUE(s.server.unprotect(p)) << ssrc;
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpProfiles,
                         ::testing::Values(ProfileCase{SrtpProfile::Aes128CmSha1_80, 10},
                                           ProfileCase{SrtpProfile::AeadAes128Gcm, 16}),
                         [](const auto& info) {
                             return info.param.profile == SrtpProfile::AeadAes128Gcm ? "AeadAes128Gcm"
                                                                                     : "Aes128CmSha1_80";
                         });

TEST(SrtpSession, MalformedInputIsDropped)
{
    Sessions s(SrtpProfile::Aes128CmSha1_80);
    binary version1 = rtpPacket(3);
    ASSERT_TRUE(s.client.protect(version1));
    version1[0] = byte{0x40};
    binary csrcOverrun = rtpPacket(4, 1, 0);
    csrcOverrun[0] = byte{0x8F};  // fifteen CSRCs that are not there
    const std::vector<binary> cases = {
        {}, {byte{0x80}}, binary(11, byte{0x80}), binary(7, byte{0x80}), version1, csrcOverrun, binary(200, byte{0xFF}),
    };
    for (const auto& c : cases)
    {
        binary packet = c;
        EXPECT_FALSE(s.server.unprotect(packet)) << c.size();
    }
    binary tooShort(5, byte{0x80});
    EXPECT_FALSE(s.client.protect(tooShort));
    EXPECT_EQ(tooShort.size(), 5u);
}

TEST(SrtpSession, TellsRtcpFromRtpByPacketType)
{
    struct Case
    {
        int second;
        bool rtcp;
    };
    const Case cases[] = {{0, false},   {111, false}, {111 | 0x80, false}, {191, false}, {192, true},
                          {200, true},  {201, true},  {206, true},         {223, true},  {224, false}};
    for (const auto& c : cases)
    {
        const byte packet[] = {byte{0x80}, static_cast<byte>(c.second)};
        EXPECT_EQ(SrtpSession::isRtcp(packet, sizeof packet), c.rtcp) << c.second;
    }
}

TEST(SrtpSession, RejectsKeysOfTheWrongLength)
{
    auto keys = testKeys(SrtpProfile::AeadAes128Gcm);
    keys.profile = SrtpProfile::Aes128CmSha1_80;  // salts two bytes short
    EXPECT_ANY_THROW(SrtpSession(keys, DtlsRole::Client));
}

struct MediaPair
{
    MediaPair()
    {
        dtls.start();
        connected = dtls.waitConnected();
        if (!connected)
            return;
        EventLoop::instance().invokeSync([&] {
            for (auto [end, media, recorder] : {std::tuple{&dtls.a, &a, &receivedByA}, std::tuple{&dtls.b, &b, &receivedByB}})
            {
                *media = std::make_shared<SrtpTransport>(end->dtls);
                (*media)->onReceive([recorder](const byte* d, size_t n) { recorder->message(d, n); });
                (*media)->start();
            }
        });
    }
    ~MediaPair()
    {
        EventLoop::instance().invokeSync([&] {
            a.reset();
            b.reset();
        });
    }
    bool send(SrtpTransport& from, const binary& packet)
    {
        bool sent = false;
        EventLoop::instance().invokeSync([&] { sent = from.send(packet.data(), packet.size()); });
        return sent;
    }

    test::DtlsPair dtls;
    bool connected = false;
    std::shared_ptr<SrtpTransport> a, b;
    test::Recorder receivedByA, receivedByB;
};

TEST(SrtpTransport, MediaFlowsBothWaysOverDtls)
{
    MediaPair pair;
    ASSERT_TRUE(pair.connected);
    EXPECT_EQ(pair.a->state(), State::Connected);
    EXPECT_EQ(pair.a->profile(), SrtpProfile::Aes128CmSha1_80);

    const binary large = rtpPacket(8, 0xABCDEF, 1300 - 12);
    EXPECT_TRUE(pair.send(*pair.a, rtpPacket(7)));
    EXPECT_TRUE(pair.send(*pair.a, large));
    EXPECT_TRUE(pair.send(*pair.b, rtcpPacket()));
    ASSERT_TRUE(pair.receivedByB.waitForMessages(2));
    ASSERT_TRUE(pair.receivedByA.waitForMessages(1));
    EXPECT_EQ(pair.receivedByB.messages()[0], rtpPacket(7));
    EXPECT_EQ(pair.receivedByB.messages()[1], large);
    EXPECT_EQ(pair.receivedByA.messages()[0], rtcpPacket());
}

TEST(SrtpTransport, UnprotectedMediaIsDropped)
{
    MediaPair pair;
    ASSERT_TRUE(pair.connected);
    const binary plain = rtpPacket(9);
    EventLoop::instance().invokeSync([&] { pair.dtls.a.dtls->sendSrtpPacket(plain.data(), plain.size()); });
    EXPECT_TRUE(pair.send(*pair.a, rtpPacket(10)));
    ASSERT_TRUE(pair.receivedByB.waitForMessages(1));
    EXPECT_EQ(pair.receivedByB.messages().size(), 1u);
    EXPECT_EQ(pair.receivedByB.messages()[0], rtpPacket(10));
}

TEST(SrtpTransport, NeedsAConnectedDtlsTransport)
{
    test::DtlsPair dtls;
    EventLoop::instance().invokeSync([&] {
        auto media = std::make_shared<SrtpTransport>(dtls.a.dtls);
        media->start();
        EXPECT_EQ(media->state(), State::Failed);
        const binary packet = rtpPacket(1);
        EXPECT_FALSE(media->send(packet.data(), packet.size()));
    });
}

}  // namespace
}  // namespace rtc::impl
