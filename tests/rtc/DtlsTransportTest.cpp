/*
 * Runs two DTLS endpoints, A and B, against each other in one process through a DtlsPair, whose
 * pipes can drop or observe datagrams. A test typically sets filters, starts the pair, waits for
 * states or messages in the recorders and then compares them. Direct calls on the transports go
 * through EventLoop::invokeSync, which has finished by the time the results are read. The tests
 * cover the handshake, fingerprint checks, loss, time-outs, closing and exported SRTP keys, while
 * tables check the sorting of datagrams, the packing of records and the choice of role.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "rtc/support/DtlsPair.hpp"

namespace rtc::impl {
namespace {

using namespace std::chrono_literals;
using test::DtlsPair;
using test::bytesOf;
using State = Transport::State;

// Gives two lower-case digits per byte, high half first, so 0x5A becomes "5a". Log lines are put
// in lower case before they are searched for it.
string hex(const binary& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    string out;
    for (byte b : bytes)
    {
        out += digits[std::to_integer<int>(b) >> 4];
        out += digits[std::to_integer<int>(b) & 15];
    }
    return out;
}

string lowerCase(string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// googletest finds PrintTo by argument-dependent lookup, which does not look into unnamed
// namespaces; that is why this function stands between two of them.
void PrintTo(DtlsRole role, std::ostream* out) { *out << (role == DtlsRole::Client ? "client" : "server"); }

namespace {

// The parameter is the role of end A, so each test runs with A as the client and again with A as
// the server.
class DtlsRoles : public ::testing::TestWithParam<DtlsRole>
{
};

TEST_P(DtlsRoles, HandshakeCarriesDataBothWaysAndExportsTheSameKeys)
{
    // Made before the pair, so it captures the log from the start of the handshake.
    test::LogCapture logs;
    DtlsPair pair({.roleOfA = GetParam()});
    pair.start();
    ASSERT_TRUE(pair.waitConnected());

    const string large(1100, 'x');
    pair.a.sendText("from a");
    pair.a.sendText(large);
    pair.b.sendText("from b");
    ASSERT_TRUE(pair.b.recorder.waitForMessages(2));
    ASSERT_TRUE(pair.a.recorder.waitForMessages(1));
    EXPECT_EQ(pair.b.recorder.messages()[0], bytesOf("from a"));
    EXPECT_EQ(pair.b.recorder.messages()[1], bytesOf(large));
    EXPECT_EQ(pair.a.recorder.messages()[0], bytesOf("from b"));

    std::optional<SrtpProfile> profileA, profileB;
    std::optional<SrtpKeyingMaterial> keysA, keysB;
    EventLoop::instance().invokeSync([&] {
        EXPECT_EQ(pair.a.dtls->role(), GetParam());
        profileA = pair.a.dtls->srtpProfile();
        profileB = pair.b.dtls->srtpProfile();
        keysA = pair.a.dtls->exportSrtpKeyingMaterial();
        keysB = pair.b.dtls->exportSrtpKeyingMaterial();
    });
    ASSERT_TRUE(profileA && profileB && keysA && keysB);
    // Both ends offer the same list, so the first profile of it wins.
    EXPECT_EQ(*profileA, SrtpProfile::Aes128CmSha1_80);
    EXPECT_EQ(*profileB, *profileA);
    EXPECT_EQ(keysA->profile, *profileA);
    // Keys are named after the role, not the end, so both ends must hold the same clientKey
    // whichever of them is the client. Client and server material must differ from each other, as
    // checked below.
    EXPECT_EQ(keysA->clientKey, keysB->clientKey);
    EXPECT_EQ(keysA->serverKey, keysB->serverKey);
    EXPECT_EQ(keysA->clientSalt, keysB->clientSalt);
    EXPECT_EQ(keysA->serverSalt, keysB->serverSalt);
    EXPECT_EQ(keysA->clientKey.size(), 16u);
    EXPECT_EQ(keysA->clientSalt.size(), 14u);
    EXPECT_NE(keysA->clientKey, keysA->serverKey);
    EXPECT_NE(keysA->clientSalt, keysA->serverSalt);

    // None of the four exported secrets may appear as hex in any captured log line, whatever the
    // case of its letters.
    for (const auto& secret : {keysA->clientKey, keysA->serverKey, keysA->clientSalt, keysA->serverSalt})
        for (const auto& line : logs.lines())
        {
            EXPECT_EQ(lowerCase(line).find(hex(secret)), string::npos) << line;
        }
    // Holds for both parameters, since one of the two ends is the client either way and both log
    // to the same capture.
    EXPECT_TRUE(logs.contains("DTLS connected as client"));
}

INSTANTIATE_TEST_SUITE_P(BothAssignments, DtlsRoles, ::testing::Values(DtlsRole::Client, DtlsRole::Server),
                         [](const auto& info) { return info.param == DtlsRole::Client ? "AIsClient" : "AIsServer"; });

TEST(DtlsTransport, PeerIsCheckedAgainstItsFingerprint)
{
    struct Case
    {
        const char* name;
        // Receives B's real fingerprint and returns the one that A is told to expect.
        std::function<string(const string&)> seenByClient;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"lower-case hex still matches", [](const string& real) { return lowerCase(real); }, true},
        {"another certificate", [](const string&) { return Certificate::generate()->fingerprint(); }, false},
        {"one digit changed",
         [](const string& real) {
             string changed = real;
             // Turns a final 0 into 1 and any other digit into 0, so the result is sure to differ
             // from the real fingerprint.
             changed.back() = changed.back() == '0' ? '1' : '0';
             return changed;
         },
         false},
        {"none known", [](const string&) { return string(); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        DtlsPair pair({.roleOfA = DtlsRole::Client, .fingerprintSeenByA = c.seenByClient});
        pair.start();
        if (c.connects)
        {
            EXPECT_TRUE(pair.waitConnected());
            continue;
        }
        EXPECT_TRUE(pair.a.recorder.waitForState(State::Failed));
        // The server learns of it from the client's alert.
        EXPECT_TRUE(pair.b.recorder.waitForState(State::Failed));
        EXPECT_EQ(pair.a.recorder.states().back(), State::Failed);
        // Searches the whole history, because a client that was Connected for a moment before
        // failing would already have accepted the wrong peer.
        for (auto s : pair.a.recorder.states())
            EXPECT_NE(s, State::Connected);
        EXPECT_TRUE(logs.contains("fingerprint"));
    }
}

TEST(DtlsTransport, ServerChecksTheClientToo)
{
    test::LogCapture logs;
    // A expects the right fingerprint, so the failure has to come from the server's own check of
    // the client's certificate.
    DtlsPair pair({.roleOfA = DtlsRole::Client,
                   .fingerprintSeenByB = [](const string&) { return Certificate::generate()->fingerprint(); }});
    pair.start();
    EXPECT_TRUE(pair.b.recorder.waitForState(State::Failed));
    EXPECT_TRUE(logs.contains("DTLS: peer certificate fingerprint mismatch"));
    for (auto s : pair.b.recorder.states())
        EXPECT_NE(s, State::Connected);
}

TEST(DtlsTransport, LostFlightsAreRetransmitted)
{
    // Each flight of this handshake fits one datagram, so a datagram's index names its flight.
    struct Case
    {
        const char* name;
        bool onClient;
        int datagram;
    };
    const Case cases[] = {
        {"ClientHello", true, 0},
        {"server's first flight", false, 0},
        {"client's certificate and Finished", true, 1},
        {"server's Finished, after the server connected", false, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DtlsPair pair;
        // The filter holds a share of the counter and returns false to drop a datagram. Counting
        // starts at 0: with drop = 1 the first datagram passes, the second is lost and everything
        // after it passes again.
        auto sent = std::make_shared<std::atomic<int>>(0);
        (c.onClient ? pair.a : pair.b).pipe->setFilter([sent, drop = c.datagram](const binary&) {
            return (*sent)++ != drop;
        });
        pair.start();
        EXPECT_TRUE(pair.waitConnected(5s));
        // More than index + 1 datagrams means at least one was sent after the lost one. For index
        // 0 the count must reach 2.
        EXPECT_GT(sent->load(), c.datagram + 1);
        // Being connected is not enough: application data must also get through after the repair.
        pair.b.sendText("after the loss");
        EXPECT_TRUE(pair.a.recorder.waitForMessages(1));
    }
}

TEST(DtlsTransport, HandshakeThatNeverCompletesFails)
{
    DtlsPair pair({.handshakeTimeout = 300ms});
    // Nothing from A gets out, so B hears nothing at all. Each end has to give up through its own
    // time-out.
    pair.a.pipe->setFilter([](const binary&) { return false; });
    pair.start();
    EXPECT_TRUE(pair.a.recorder.waitForState(State::Failed, 3s));
    EXPECT_TRUE(pair.b.recorder.waitForState(State::Failed, 3s));
}

TEST(DtlsTransport, DatagramsWaitForTheLowerTransport)
{
    // The ClientHello goes out at once; its first retransmission would come 1 s later, long
    // after the time-out that starts with the pipes: only the queued one can make it in time.
    DtlsPair pair({.handshakeTimeout = 400ms});
    pair.startDtls();
    // Longer than the 400 ms time-out. If that ran from startDtls(), A would have failed by now,
    // but Connecting must still be its one recorded state.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pair.a.recorder.states(), std::vector<State>{State::Connecting});
    pair.startPipes();
    EXPECT_TRUE(pair.waitConnected(3s));
}

TEST(DtlsTransport, CloseNotifyClosesThePeer)
{
    DtlsPair pair;
    pair.start();
    ASSERT_TRUE(pair.waitConnected());
    // Starts as true so that the check below can pass only if send() really returned false.
    bool sentAfterStop = true;
    EventLoop::instance().invokeSync([&] {
        pair.a.dtls->stop();
        const binary data = bytesOf("late");
        sentAfterStop = pair.a.dtls->send(data.data(), data.size());
    });
    EXPECT_FALSE(sentAfterStop);
    // Read without waiting, since stop() has already run inside invokeSync. B needs a wait because
    // it learns of the closing from A's message.
    EXPECT_EQ(pair.a.recorder.states().back(), State::Closed);
    EXPECT_TRUE(pair.b.recorder.waitForState(State::Closed));
    EXPECT_TRUE(pair.b.recorder.messages().empty());
}

TEST(DtlsTransport, LowerTransportClosingClosesDtls)
{
    DtlsPair pair;
    pair.start();
    ASSERT_TRUE(pair.waitConnected());
    std::vector<State> lowerStates;
    EventLoop::instance().invokeSync([&] {
        pair.a.dtls->onLowerStateChange([&](State s) { lowerStates.push_back(s); });
        pair.a.pipe->stop();
    });
    EXPECT_EQ(pair.a.recorder.states().back(), State::Closed);
    // The handler must have run exactly once, and before invokeSync returned, as nothing waits for
    // it here.
    EXPECT_EQ(lowerStates, std::vector<State>{State::Closed});
}

TEST(DtlsTransport, DemultiplexesByFirstByte)
{
    struct Case
    {
        int first;
        DatagramKind kind;
    };
    // The values sit on both sides of each border: 20 to 63 is DTLS, 128 to 191 is RTP, and the
    // rest is Other. An empty datagram has no first byte and counts as Other too.
    const Case cases[] = {
        {0, DatagramKind::Other},    {3, DatagramKind::Other},   {19, DatagramKind::Other},
        {20, DatagramKind::Dtls},    {22, DatagramKind::Dtls},   {23, DatagramKind::Dtls},
        {63, DatagramKind::Dtls},    {64, DatagramKind::Other},  {127, DatagramKind::Other},
        {128, DatagramKind::Rtp},    {0x90, DatagramKind::Rtp}, {191, DatagramKind::Rtp},
        {192, DatagramKind::Other},  {255, DatagramKind::Other},
    };
    for (const auto& c : cases)
    {
        const byte datagram[] = {static_cast<byte>(c.first), byte{0}, byte{0}};
        EXPECT_EQ(classifyDatagram(datagram, sizeof datagram), c.kind) << c.first;
    }
    EXPECT_EQ(classifyDatagram(nullptr, 0), DatagramKind::Other);
}

TEST(DtlsTransport, MediaGoesAroundDtlsAndGarbageChangesNothing)
{
    test::LogCapture logs;
    DtlsPair pair;
    pair.start();
    ASSERT_TRUE(pair.waitConnected());

    binary rtp(40, byte{0x11});
    // 0x80 is 128, the lowest first byte that is sorted as RTP.
    rtp[0] = byte{0x80};
    rtp[1] = byte{111};
    // The first two entries fall outside the DTLS and RTP ranges. The others start with 23, so
    // they are sorted as DTLS and have to be dropped there. The lying record has a full 13-byte
    // header that announces 40 bytes, but only 2 follow.
    std::vector<binary> garbage = {
        {byte{0}, byte{1}, byte{0}, byte{0}},  // STUN-like
        {byte{200}, byte{1}},
        {byte{23}},                            // a torn record header
        {byte{23}, byte{0xFE}, byte{0xFD}, byte{0}, byte{1}, byte{0}, byte{0}, byte{0},
         byte{0}, byte{0}, byte{9}, byte{0}, byte{40}, byte{1}, byte{2}},  // a record that lies about its length
    };
    binary forged(60, byte{0x5A});
    forged[0] = byte{23};
    garbage.push_back(forged);
    EventLoop::instance().invokeSync([&] {
        EXPECT_TRUE(pair.a.dtls->sendSrtpPacket(rtp.data(), rtp.size()));
        // Sent through the pipe directly, past A's DTLS, so B receives these bytes unencrypted.
        for (const auto& g : garbage)
            pair.a.pipe->send(g.data(), g.size());
    });
    ASSERT_TRUE(pair.b.srtp.waitForMessages(1));
    EXPECT_EQ(pair.b.srtp.messages()[0], rtp);

    pair.a.sendText("still fine");
    ASSERT_TRUE(pair.b.recorder.waitForMessages(1));
    EXPECT_EQ(pair.b.recorder.messages()[0], bytesOf("still fine"));
    // Checked after the later text has arrived, so garbage mistaken for media would have had its
    // chance to show up.
    EXPECT_EQ(pair.b.srtp.messages().size(), 1u);
    EXPECT_EQ(pair.b.recorder.states().back(), State::Connected);
    EXPECT_TRUE(logs.contains("first byte 200"));
}

TEST(DtlsTransport, RecordsArePackedIntoDatagramsWithinTheMtu)
{
    // Builds a record with a 13-byte header whose bytes 11 and 12 hold the payload length, high
    // byte first. The fill value tells records apart when the joined datagrams are compared.
    auto record = [](size_t payload, int fill) {
        binary r(13 + payload, static_cast<byte>(fill));
        r[0] = byte{22};
        r[11] = static_cast<byte>(payload >> 8);
        r[12] = static_cast<byte>(payload & 0xFF);
        return r;
    };
    auto concat = [](const std::vector<binary>& parts) {
        binary all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case
    {
        const char* name;
        std::vector<binary> records;
        std::vector<size_t> datagramSizes;
    };
    // The sizes in the names include the header: 487 + 13 = 500.
    const binary r500 = record(487, 1), r300 = record(287, 2), r1300 = record(1287, 3);
    // The limit is 1200 and may be reached exactly: 500 + 500 + 200 fits in one datagram, while a
    // third 500 would make 1500 and starts a new one. A record over the limit is not split but
    // travels alone. Two stray bytes at the end stay with the datagram before them, giving 302.
    const std::vector<Case> cases = {
        {"one record", {r300}, {300}},
        {"three fit in two", {r500, r500, r500}, {1000, 500}},
        {"exactly the mtu", {r500, r500, record(187, 4)}, {1200}},
        {"oversized goes alone", {r300, r1300, r300}, {300, 1300, 300}},
        {"torn tail kept", {r300, binary{byte{22}, byte{0xFE}}}, {302}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const binary flight = concat(c.records);
        const auto datagrams = packDtlsRecords(flight.data(), flight.size(), 1200);
        std::vector<size_t> sizes;
        for (const auto& d : datagrams)
            sizes.push_back(d.size());
        EXPECT_EQ(sizes, c.datagramSizes);
        // Joined again, the datagrams must equal the input, so no byte is lost, repeated or moved.
        EXPECT_EQ(concat(datagrams), flight);
    }
}

TEST(DtlsTransport, HandshakeDatagramsStayWithinTheMtu)
{
    // Declared before the pair, so the sizes and the mutex outlive the filters that refer to them.
    std::vector<size_t> sizes;
    std::mutex mutex;
    DtlsPair pair;
    for (auto* end : {&pair.a, &pair.b})
        end->pipe->setFilter([&](const binary& d) {
            std::lock_guard lock(mutex);
            sizes.push_back(d.size());
            return true;
        });
    pair.start();
    ASSERT_TRUE(pair.waitConnected());
    // Declared after the pair, so it is released before the pair is destroyed and a filter called
    // during shutdown can still take the mutex.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(sizes.empty());
    for (size_t s : sizes)
        EXPECT_LE(s, 1200u);
}

TEST(DtlsSetup, RoleFollowsTheSetupAttributes)
{
    struct Case
    {
        const char* local;
        const char* remote;
        std::optional<DtlsRole> role;
    };
    // A local or remote "active" or "passive" settles the role, with active meaning client. Two
    // "actpass" sides decide nothing, and neither does "holdconn". When both say "active", the
    // local value wins and the result is Client.
    const Case cases[] = {
        {"active", "actpass", DtlsRole::Client},  {"passive", "actpass", DtlsRole::Server},
        {"actpass", "active", DtlsRole::Server},  {"actpass", "passive", DtlsRole::Client},
        {"actpass", "actpass", std::nullopt},     {"holdconn", "active", std::nullopt},
        {"active", "active", DtlsRole::Client},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dtlsRoleFromSetup(c.local, c.remote), c.role) << c.local << " / " << c.remote;
}

}  // namespace
}  // namespace rtc::impl
