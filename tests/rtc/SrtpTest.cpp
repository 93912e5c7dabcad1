#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "rtc/support/DtlsPair.hpp"
#include "srtp/srtpcrypto.hpp"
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

// AES-128 in counter mode from `iv` over `data`, computed here with OpenSSL alone.
binary aesCtr(const binary& key, const unsigned char (&iv)[16], binary data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(data.data()), &out,
                      reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return data;
}

// A session key by the key derivation of RFC 3711 4.3 (key derivation rate 0).
binary deriveKey(const binary& masterKey, const binary& masterSalt, int label, size_t length)
{
    unsigned char iv[16] = {};
    for (size_t i = 0; i < 14; ++i)
        iv[i] = std::to_integer<unsigned char>(masterSalt[i]);
    iv[7] ^= static_cast<unsigned char>(label);
    return aesCtr(masterKey, iv, binary(length));
}

TEST(SrtpSession, ProtectsAsTheRfcComputesIt)
{
    // Our ciphers inside libsrtp must give the bytes any other SRTP stack expects.
    const auto keys = testKeys(SrtpProfile::Aes128CmSha1_80);
    SrtpSession session(keys, DtlsRole::Client);
    for (const uint16_t sequence : {uint16_t(1), uint16_t(2), uint16_t(300)})
    {
        const binary plain = rtpPacket(sequence, 0x11223344, 200);
        binary packet = plain;
        ASSERT_TRUE(session.protect(packet));
        ASSERT_EQ(packet.size(), plain.size() + 10);

        const binary cipherKey = deriveKey(keys.clientKey, keys.clientSalt, 0, 16);
        const binary authKey = deriveKey(keys.clientKey, keys.clientSalt, 1, 20);
        const binary salt = deriveKey(keys.clientKey, keys.clientSalt, 2, 14);
        unsigned char iv[16] = {};
        for (size_t i = 0; i < 14; ++i)
            iv[i] = std::to_integer<unsigned char>(salt[i]);
        for (int i = 0; i < 4; ++i)
            iv[4 + i] ^= std::to_integer<unsigned char>(plain[8 + i]);  // SSRC
        iv[12] ^= std::to_integer<unsigned char>(plain[2]);              // index = sequence, ROC 0
        iv[13] ^= std::to_integer<unsigned char>(plain[3]);
        binary expected(plain.begin(), plain.begin() + 12);
        const binary body = aesCtr(cipherKey, iv, binary(plain.begin() + 12, plain.end()));
        expected.insert(expected.end(), body.begin(), body.end());
        binary authenticated = expected;
        authenticated.resize(authenticated.size() + 4);  // ROC 0
        unsigned char tag[EVP_MAX_MD_SIZE];
        size_t tagLength = 0;
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, authKey.data(), authKey.size(),
                            reinterpret_cast<const unsigned char*>(authenticated.data()), authenticated.size(), tag,
                            sizeof tag, &tagLength),
                  nullptr);
        for (size_t i = 0; i < 10; ++i)
            expected.push_back(byte(tag[i]));
        EXPECT_EQ(packet, expected) << sequence;
    }
}

TEST(SrtpSession, OwnCiphersPassLibsrtpsSelfTests)
{
    SrtpSession session(testKeys(SrtpProfile::Aes128CmSha1_80), DtlsRole::Client);
    // Replacing them again runs libsrtp's known-answer and round-trip checks once more.
    EXPECT_TRUE(installSrtpCrypto());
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
