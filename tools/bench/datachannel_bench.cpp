// Usage: datachannel_bench [--mib N] [--runs N] [--loss PER_MILLE]
// Reliable ordered data channels between PeerJS peers on loopback, all signalled through one
// real PeerJS server: two of ours (the library under a SignalingClient) and two npm peerjs
// clients in one headless Chromium page, with "raw" serialization so that a message is one
// channel message. Per run, in this order: the set-up time (from the offerer starting to the
// channel open on both sides) of ours->ours, ours->Chromium, Chromium->ours and
// Chromium->Chromium, each a fresh connection with the first named peer offering; then the
// throughput of each of those connections, in that direction, with --mib MiB in 16 KiB and
// in 64 KiB messages (the sender keeps 4 to 16 messages queued). Every figure is also given
// as its ratio to the Chromium->Chromium figure of the same run; the summary is the median
// over the runs. "drops" counts datagrams a UDP socket of the namespace refused while that
// transfer ran. With --loss the namespace's input drops that share of UDP datagrams at random
// (nftables; signalling over TCP is spared) from before the first set-up to the end, and the
// summary adds the 95th percentile of each set-up. Needs a loopback-only network:
//   unshare -n bash -c 'ip link set lo up && ./build/tools/bench/datachannel_bench'
// and for --loss a namespace of its own:
//   tests/support/own-netns.sh ./build/tools/bench/datachannel_bench --loss 50 --runs 20 --mib 4

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rtc/rtc.hpp>

#include "BenchArgs.h"
#include "BenchStats.h"
#include "net/RandomId.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "support/BrowserPeer.h"
#include "support/LossyNetwork.h"
#include "support/PeerServerProcess.h"

namespace {

using namespace std::chrono_literals;
using lumbrane::test::BrowserPeer;
using lumbrane::test::PeerServerProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A double, so that dividing a byte count by it in rated() keeps the fraction.
constexpr double kMiB = 1024.0 * 1024.0;
// Message sizes in bytes. Their positions are the second index of Run::transfers, and both print
// functions build their column titles from them, so a size added here appears in the measurements
// and in both tables.
constexpr std::array<size_t, 2> kChunks{16 * 1024, 64 * 1024};
// One budget for both sides of a connection: the set-ups that we offer turn it into a single
// deadline and let their successive waits share it.
constexpr auto kOpenTimeout = 10s;
// Covers sending and arrival together, because the deadline is fixed before the first message goes
// out. A transfer that misses it is still rated, on the bytes that did arrive.
constexpr auto kTransferTimeout = 15s;
constexpr const char* kSerialization = "raw";

struct Options
{
    size_t mib = 32;
    int runs = 3;
    int lossPerMille = 0;
};

// Wall-clock milliseconds: the page reports its times on the same clock.
double nowMs()
{
    using namespace std::chrono;
    // Only measured times use this clock. Deadlines use the steady Clock, so a step of the wall
    // clock cannot stretch or cut short a time-out.
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Never negative: once the deadline has passed this gives 0 ms, which turns the wait it is passed
// to into a plain check of the current state. The cast drops fractions, so 0.9 ms left also counts
// as 0.
std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The same figure as a plain number, which can be put into the JSON arguments of a page call.
double remainingMs(Clock::time_point deadline) { return static_cast<double>(remaining(deadline).count()); }

// Takes its own copy because it sorts. {3, 1, 2} gives 2; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5; an
// empty list gives no value, which cell() prints as "-".
std::optional<double> median(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Datagrams the namespace's UDP sockets, IPv4 and IPv6, refused for a full receive buffer.
long udpReceiveDrops()
{
    // Stays 0 for a file that cannot be opened, since its read loop then never runs. The counters
    // are running totals, so only the difference of two calls says anything about one transfer.
    long drops = 0;
    std::ifstream v4("/proc/net/snmp");
    std::string line, header;
    while (std::getline(v4, line))
    {
        // The colon belongs to the match: without it the "UdpLite:" lines would be taken too.
        if (line.rfind("Udp:", 0) != 0)
            continue;
        if (header.empty())
        {
            // The kernel writes two "Udp:" lines, first the column names and then the values. The
            // first is kept here and the second is read against it.
            header = line;
            continue;
        }
        // Both lines are walked in step. Each begins with the "Udp:" label, so the labels pair up
        // and every later name meets its own value, whatever column the counter is in.
        std::istringstream names(header), values(line);
        std::string name, value;
        while (names >> name && values >> value)
            if (name == "RcvbufErrors")
                drops += std::stol(value);
        break;
    }
    // The IPv6 table has another layout, one name and value per line, so no header has to be
    // remembered.
    std::ifstream v6("/proc/net/snmp6");
    std::string name;
    long value = 0;
    while (v6 >> name >> value)
        if (name == "Udp6RcvbufErrors")
            drops += value;
    return drops;
}

// When something first happened, waited for with a deadline from any thread.
class Moment
{
public:
    // The first call fixes the time; later calls leave it alone. Counter relies on this, since it
    // marks again for each message that comes after its target was reached.
    void mark()
    {
        std::lock_guard lock(mutex_);
        if (!at_)
            at_ = nowMs();
        changed_.notify_all();
    }

    // Returns at once if the moment has already been marked, so a mark made before the wait is not
    // lost. No value means that the time ran out; a later call may still succeed, as nothing is
    // reset.
    std::optional<double> wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return at_.has_value(); });
        return at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<double> at_;
};

// Bytes arriving on one of our channels, until `target`.
struct Counter
{
    explicit Counter(size_t target) : target(target) {}

    void add(size_t size)
    {
        // Adding to the atomic yields the new total, so the call that reaches the target sees it
        // itself, without a separate read that another thread could get ahead of.
        if ((bytes += size) >= target)
            done.mark();
    }

    const size_t target;
    // Atomic because a transfer that timed out reads the count while the channel's callback may
    // still be adding to it.
    std::atomic<size_t> bytes{0};
    Moment done;
};

// What the sender knows when it stops. `failure` is empty unless a send threw; running into the
// deadline is not a failure here and shows up only as missing bytes at the receiver.
struct Sent
{
    double startMs = 0;
    std::string failure;
};

// Sends `total` bytes in `chunk`-byte messages, waiting on the low-water callback whenever
// 16 messages are queued.
Sent sendPaced(rtc::DataChannel& channel, size_t total, size_t chunk, Clock::time_point deadline)
{
    // Held through a shared_ptr by the callback as well, so that a low-water call still running
    // when sendPaced returns does not touch a dead mutex.
    struct Wake
    {
        std::mutex mutex;
        std::condition_variable low;
    };
    auto wake = std::make_shared<Wake>();
    // Both marks scale with the message size. For 16 KiB messages sending pauses at 256 KiB queued
    // and resumes at 64 KiB; for 64 KiB messages the marks are 1 MiB and 256 KiB.
    const size_t high = 16 * chunk;
    const size_t lowWater = 4 * chunk;
    channel.setBufferedAmountLowThreshold(lowWater);
    channel.onBufferedAmountLow([wake] {
        std::lock_guard lock(wake->mutex);
        wake->low.notify_all();
    });
    // Filled once, before the clock starts, so that preparing the data is not part of the measured
    // time.
    const rtc::binary data(chunk, std::byte{0x5a});
    Sent sent;
    // Read after the callback and the buffer are in place and right before the first send, so the
    // time covers sending alone.
    sent.startMs = nowMs();
    for (size_t done = 0; done < total && Clock::now() < deadline;)
    {
        if (channel.bufferedAmount() >= high)
        {
            std::unique_lock lock(wake->mutex);
            // The time-out covers a low-water call that came before this wait began.
            wake->low.wait_for(lock, 20ms, [&] { return channel.bufferedAmount() <= lowWater; });
            // Goes back to the loop condition and not on to the send, so the deadline and the
            // queue are both checked again. As each wait lasts about 20 ms at most, a stalled
            // channel cannot hold the loop far beyond the deadline.
            continue;
        }
        // The last message may be shorter than the rest. With --mib in whole MiB and the two sizes
        // of kChunks it never is: 1 MiB is exactly 64 or 16 messages.
        const size_t size = std::min(chunk, total - done);
        try
        {
            channel.send(size == chunk ? data : rtc::binary(data.begin(), data.begin() + size));
        }
        catch (const std::exception& e)
        {
            sent.failure = std::string("send failed: ") + e.what();
            break;
        }
        // Reached only if send did not throw, so a failed message is not counted as handed over.
        done += size;
    }
    channel.onBufferedAmountLow(nullptr);
    return sent;
}

// Built by a lambda that is called on the spot, so that the option can be set and the object still
// be const. Every OurLink creates its connection from it.
const rtc::Configuration kLoopback = [] {
    rtc::Configuration config;
    config.enableLoopbackOnly = true;
    return config;
}();

// One data connection of ours, offered or answered.
struct OurLink
{
    std::string connectionId;
    std::string remoteId;
    std::shared_ptr<rtc::PeerConnection> pc = std::make_shared<rtc::PeerConnection>(kLoopback);
    // Guards `channel` alone. On an answered link a library callback sets the channel while the
    // benchmark thread may be asking for it.
    std::mutex mutex;
    std::shared_ptr<rtc::DataChannel> channel;
    Moment open;

    // Hands out its own reference, so the caller can send for seconds without holding the mutex
    // and the channel lives as long as it is used. Null until a channel has been created or has
    // arrived.
    std::shared_ptr<rtc::DataChannel> currentChannel()
    {
        std::lock_guard lock(mutex);
        return channel;
    }

    void close()
    {
        // The callbacks go first: those installed by OurPeer::watch hold a bare pointer to the
        // peer, and closing must not call back into it. The channel may be missing, if the remote
        // side never got that far.
        pc->resetCallbacks();
        if (auto held = currentChannel())
        {
            held->resetCallbacks();
            held->close();
        }
        pc->close();
    }
};

// One of our peers: a registration with the PeerJS server and the links it offered or
// answered, each signalled the way PeerJS peers do.
class OurPeer
{
public:
    OurPeer(const std::string& url, std::string id) : id_(std::move(id))
    {
        // Both handlers are set before connect(), as the registration can complete, and messages
        // can arrive, from then on.
        signaling_.onOpen = [this] { registered_.mark(); };
        signaling_.onMessage = [this](const json& message) { handle(message); };
        lumbrane::SignalingClient::Options options;
        options.url = url;
        options.key = "peerjs";
        options.id = id_;
        signaling_.connect(options);
        // A peer that cannot register makes the whole benchmark pointless, so this throws through
        // the Bench constructor up to main, which exits with 1.
        if (!registered_.wait(10s))
            throw std::runtime_error("peer " + id_ + " did not register");
    }

    ~OurPeer()
    {
        // Order matters. Messages are cut off first, so that no late offer adds a link after the
        // map was emptied; then the links close, which removes the callbacks that send through
        // signaling_; only then is signalling shut down.
        signaling_.onMessage = nullptr;
        for (auto& [id, link] : takeLinks())
            link->close();
        signaling_.disconnect();
    }

    const std::string& id() const { return id_; }

    // Offers a channel to `remoteId`; the link's `open` marks when our side opened.
    std::shared_ptr<OurLink> offer(const std::string& remoteId)
    {
        auto link = std::make_shared<OurLink>();
        // One id with three uses: the key in links_ on both peers, the connection id in the
        // signalling payloads and the label of the data channel.
        link->connectionId = "dc_" + lumbrane::randomId(16);
        link->remoteId = remoteId;
        {
            // The link is entered, and its callbacks are set by watch(), before the channel is
            // created. Creating the channel is what starts the negotiation, and by then the offer
            // must have a handler to send it and the answer a link for handle() to find.
            std::lock_guard lock(mutex_);
            links_[link->connectionId] = link;
        }
        watch(*link, "OFFER");
        auto channel = link->pc->createDataChannel(link->connectionId);
        // The link owns the connection and the channel, which own their callbacks. A strong
        // reference in the callback would close that circle and the link would never be freed.
        std::weak_ptr<OurLink> weak = link;
        channel->onOpen([weak] {
            if (auto held = weak.lock())
                held->open.mark();
        });
        std::lock_guard lock(link->mutex);
        link->channel = channel;
        return link;
    }

    // The link a remote offer made, once it has arrived.
    std::shared_ptr<OurLink> waitLink(const std::string& connectionId, std::chrono::milliseconds timeout)
    {
        // Waits for answer() to enter the link. The condition is tested before sleeping, so an
        // offer that was handled earlier is found at once. Gives null when the time runs out; a
        // link that is found need not be open yet.
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return links_.count(connectionId) > 0; });
        auto it = links_.find(connectionId);
        return it == links_.end() ? nullptr : it->second;
    }

    void drop(const std::string& connectionId)
    {
        // The link is taken out under the lock but closed after it is released, so that a slow
        // shutdown does not hold up message handling, which needs the same mutex. An unknown id is
        // ignored.
        std::shared_ptr<OurLink> link;
        {
            std::lock_guard lock(mutex_);
            auto it = links_.find(connectionId);
            if (it == links_.end())
                return;
            link = it->second;
            links_.erase(it);
        }
        link->close();
    }

private:
    // Leaves an empty map behind, so the destructor can close the links without holding the lock.
    std::map<std::string, std::shared_ptr<OurLink>> takeLinks()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(links_, {});
    }

    std::shared_ptr<OurLink> find(const std::string& connectionId)
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(connectionId);
        return it == links_.end() ? nullptr : it->second;
    }

    // Our description and candidates go to the link's remote peer.
    void watch(OurLink& link, const std::string& descriptionType)
    {
        // The callbacks run long after this call, so they take copies of the two ids. Capturing
        // the link itself would tie it to its own connection and keep both alive. `this` is a bare
        // pointer, which is why a link must be closed before its peer is gone.
        const std::string connectionId = link.connectionId;
        const std::string remoteId = link.remoteId;
        link.pc->onLocalDescription([this, connectionId, remoteId, descriptionType](rtc::Description d) {
            const std::string sdp = std::string(d);
            signaling_.send(descriptionType, remoteId,
                            descriptionType == "OFFER"
                                ? lumbrane::dataOfferPayload(connectionId, sdp, kSerialization)
                                : lumbrane::dataAnswerPayload(connectionId, sdp));
        });
        link.pc->onLocalCandidate([this, connectionId, remoteId](rtc::Candidate c) {
            signaling_.send("CANDIDATE", remoteId,
                            lumbrane::candidatePayload(connectionId, "data", c.candidate(), c.mid()));
        });
    }

    // Turns a remote offer into a link of ours. An offer without a session description is dropped
    // without creating one.
    void answer(const json& message, const json& payload)
    {
        const auto sdp = lumbrane::readSdp(payload);
        if (!sdp)
            return;
        auto link = std::make_shared<OurLink>();
        link->connectionId = lumbrane::readConnectionId(payload);
        link->remoteId = lumbrane::readSource(message);
        // Like the channel handler below, this has to be in place before setRemoteDescription,
        // because applying the offer makes the library produce the answer and its candidates.
        watch(*link, "ANSWER");
        std::weak_ptr<OurLink> weak = link;
        // A channel that arrives is already open.
        link->pc->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> channel) {
            if (auto held = weak.lock())
            {
                {
                    // The channel is stored before `open` is marked, so whoever wakes from waiting
                    // on `open` finds currentChannel() set.
                    std::lock_guard lock(held->mutex);
                    held->channel = channel;
                }
                held->open.mark();
            }
        });
        // Throws on a malformed description, before the link is entered; handle() reports it and
        // no half-made link stays behind. It follows that an answered link which find() returns
        // already has its remote description, which adding a candidate requires.
        link->pc->setRemoteDescription(rtc::Description(*sdp, "offer"));
        std::lock_guard lock(mutex_);
        links_[link->connectionId] = link;
        arrived_.notify_all();
    }

    // Runs for each signalling message. An offer creates a link; an answer or a candidate must
    // name a link that exists, so messages for one already dropped, such as late candidates, are
    // ignored.
    void handle(const json& message)
    {
        const json* payload = lumbrane::readPayload(message);
        if (!payload)
            return;
        const std::string type = message.value("type", "");
        // Bad input from the remote side is reported and skipped here, so that an exception does
        // not escape into the signalling client that made the call.
        try
        {
            if (type == "OFFER")
            {
                answer(message, *payload);
                return;
            }
            auto link = find(lumbrane::readConnectionId(*payload));
            if (!link)
                return;
            if (type == "ANSWER")
            {
                if (auto sdp = lumbrane::readSdp(*payload))
                    link->pc->setRemoteDescription(rtc::Description(*sdp, "answer"));
            }
            else if (type == "CANDIDATE")
            {
                if (auto line = lumbrane::readCandidateLine(*payload))
                    link->pc->addRemoteCandidate(rtc::Candidate(*line, lumbrane::readCandidateMid(*payload)));
            }
        }
        catch (const std::exception& e)
        {
            std::cerr << "peer " << id_ << ": bad " << type << ": " << e.what() << "\n";
        }
    }

    const std::string id_;
    lumbrane::SignalingClient signaling_;
    Moment registered_;
    std::mutex mutex_;
    // Signalled when links_ gains an answered link; used together with mutex_, which guards that
    // map.
    std::condition_variable arrived_;
    std::map<std::string, std::shared_ptr<OurLink>> links_;
};

// The browser page, with its clock lined up against ours.
class Page
{
public:
    // Measures the difference between the page's clock and ours five times and keeps one result,
    // on which all later conversions rest.
    Page() : browser_(30s)
    {
        // The call with the shortest round trip places the page's clock best.
        double bestRoundTrip = std::numeric_limits<double>::max();
        for (int i = 0; i < 5; ++i)
        {
            const double before = nowMs();
            const double pageNow = browser_.call("now", json::array()).get<double>();
            const double after = nowMs();
            if (after - before < bestRoundTrip)
            {
                bestRoundTrip = after - before;
                // Assumes that the page read its clock halfway through the call, which is wrong by
                // at most half the round trip. Sent at 1000, answered at 1006 with a page time of
                // 1503: the offset is 1503 - 1003 = 500, and toLocal(1600) gives 1100.
                offset_ = pageNow - (before + after) / 2;
            }
        }
    }

    json call(const std::string& command, json args, std::chrono::milliseconds timeout = 20s)
    {
        return browser_.call(command, std::move(args), timeout);
    }
    // Taken before an action and later passed as `from`, so that an event of the same type left on
    // the same connection by an earlier transfer is not mistaken for the new one.
    size_t mark() const { return browser_.mark(); }
    double toLocal(double pageMs) const { return pageMs - offset_; }

    // When the page saw `type` on connection `conn`, on our clock.
    std::optional<double> eventAt(const std::string& conn, const std::string& type,
                                  std::chrono::milliseconds timeout, size_t from)
    {
        // The defaults make an event without these fields compare as empty text, so it is passed
        // over and does not throw.
        auto event = browser_.waitEvent(
            [&](const json& e) { return e.value("conn", "") == conn && e.value("type", "") == type; }, timeout,
            from);
        // An event without a usable time is treated like one that never came.
        if (!event || !(*event)["at"].is_number())
            return std::nullopt;
        return toLocal((*event)["at"].get<double>());
    }

    std::vector<json> events(const std::string& conn, const std::string& type, size_t from)
    {
        // No limit on the number and no waiting time: this collects what has already been
        // reported.
        return browser_.collectEvents(
            [&](const json& e) { return e.value("conn", "") == conn && e.value("type", "") == type; },
            std::numeric_limits<size_t>::max(), 0ms, from);
    }

private:
    BrowserPeer browser_;
    double offset_ = 0;
};

// The values index setupMs, transfers and kPathNames, so the order here and in the names must
// agree. kPaths comes last and thereby equals the number of paths; ChromiumChromium is the row all
// ratios refer to.
enum Path
{
    OursOurs,
    OursChromium,
    ChromiumOurs,
    ChromiumChromium,
    kPaths
};
const char* const kPathNames[kPaths] = {"ours->ours", "ours->chromium", "chromium->ours", "chromium->chromium"};

struct Transfer
{
    // In MiB per second. Absent if the path had no connection or the transfer threw, but present
    // for a transfer that ran out of time, whose `note` then says how much arrived.
    std::optional<double> rate;
    long drops = 0;
    std::string note;
};

struct Run
{
    // Indexed by Path, and below by Path and then by position in kChunks.
    std::optional<double> setupMs[kPaths];
    Transfer transfers[kPaths][kChunks.size()];
};

// The four connections of one run; a path whose set-up failed has none.
struct Links
{
    std::shared_ptr<OurLink> oursOurs;       // our first peer's side
    std::shared_ptr<OurLink> oursOursRemote;  // our second peer's side
    std::shared_ptr<OurLink> oursChromium;
    std::string oursChromiumConn;  // the page's name for it
    std::shared_ptr<OurLink> chromiumOurs;
    std::string chromiumOursConn;
    std::string chromiumChromiumConn;  // the offering page peer's side
    std::string chromiumChromiumRemote;
};

class Bench
{
public:
    // The server is already running and the page's clock already aligned when this body starts, as
    // both are members. It registers the two peers on each side once; all runs share them and only
    // the connections are new each time.
    explicit Bench(const Options& options) : options_(options)
    {
        url_ = server_.url();
        // Shared by the four peer ids, which keeps them apart from those of another start of the
        // program.
        const std::string tag = lumbrane::randomId(6);
        ours_[0] = std::make_unique<OurPeer>(url_, "ours-a-" + tag);
        ours_[1] = std::make_unique<OurPeer>(url_, "ours-b-" + tag);
        for (int i = 0; i < 2; ++i)
        {
            const std::string id = std::string("chromium-") + char('a' + i) + "-" + tag;
            page_.call("createPeer", json::array({pageName(i), id, {{"port", server_.port()}, {"path", "/"}}}));
            chromium_[i] = id;
        }
    }

    // All four connections are set up before the first transfer, so while one of them is measured
    // the others are open but idle. A path that failed to open costs only its own figures.
    Run run(int index)
    {
        Run result;
        Links links;
        // The page knows connections by name, so the names carry the run number: run 0 uses "co-0"
        // and "cc-0", run 1 "co-1" and "cc-1". Events of an earlier run then cannot match.
        const std::string suffix = "-" + std::to_string(index);
        result.setupMs[OursOurs] = attempt("set-up ours->ours", [&] { return setupOursOurs(links); });
        result.setupMs[OursChromium] = attempt("set-up ours->chromium", [&] { return setupOursChromium(links); });
        result.setupMs[ChromiumOurs] =
            attempt("set-up chromium->ours", [&] { return setupChromiumOurs(links, "co" + suffix); });
        result.setupMs[ChromiumChromium] =
            attempt("set-up chromium->chromium", [&] { return setupChromiumChromium(links, "cc" + suffix); });

        for (size_t c = 0; c < kChunks.size(); ++c)
        {
            const size_t chunk = kChunks[c];
            result.transfers[OursOurs][c] = measure([&](Transfer& t) {
                // Without a connection the body does nothing, the rate stays unset and the table
                // shows "-".
                if (links.oursOurs && links.oursOursRemote)
                    oursToOurs(*links.oursOurs, *links.oursOursRemote, chunk, t);
            });
            result.transfers[OursChromium][c] = measure([&](Transfer& t) {
                if (links.oursChromium)
                    oursToPage(*links.oursChromium, links.oursChromiumConn, chunk, t);
            });
            result.transfers[ChromiumOurs][c] = measure([&](Transfer& t) {
                if (links.chromiumOurs)
                    pageToOurs(links.chromiumOursConn, *links.chromiumOurs, chunk, t);
            });
            result.transfers[ChromiumChromium][c] = measure([&](Transfer& t) {
                if (!links.chromiumChromiumConn.empty())
                    pageToPage(links.chromiumChromiumConn, links.chromiumChromiumRemote, chunk, t);
            });
        }
        close(links);
        return result;
    }

private:
    // The page's short handle for one of its peers, used in commands to the page. The id under
    // which that peer is registered with the server is kept in chromium_.
    static std::string pageName(int i) { return i == 0 ? "ca" : "cb"; }

    // Runs one set-up and keeps its failure local. A time-out arrives as an empty result and other
    // trouble as an exception; both are reported on stderr and both return no value, so the run
    // goes on with the next path.
    template <typename F>
    std::optional<double> attempt(const char* what, F setup)
    {
        try
        {
            auto ms = setup();
            if (!ms)
                std::cerr << what << ": the channel did not open within " << kOpenTimeout.count() << " s\n";
            return ms;
        }
        catch (const std::exception& e)
        {
            std::cerr << what << " failed: " << e.what() << "\n";
            return std::nullopt;
        }
    }

    template <typename F>
    Transfer measure(F body)
    {
        Transfer transfer;
        // The kernel's counters only grow and cover all sockets of the namespace, so the count for
        // this transfer is the difference around it. It is taken after the catch, so a transfer
        // that threw has its drops counted too.
        const long before = udpReceiveDrops();
        try
        {
            body(transfer);
        }
        catch (const std::exception& e)
        {
            transfer.rate.reset();
            transfer.note = e.what();
        }
        transfer.drops = udpReceiveDrops() - before;
        return transfer;
    }

    std::optional<double> setupOursOurs(Links& links)
    {
        const double start = nowMs();
        auto link = ours_[0]->offer(ours_[1]->id());
        // One deadline for the three waits that follow: what the first uses up is missing from the
        // next, and the whole set-up stays within kOpenTimeout.
        const auto deadline = Clock::now() + kOpenTimeout;
        auto remote = ours_[1]->waitLink(link->connectionId, remaining(deadline));
        const auto ours = link->open.wait(remaining(deadline));
        const auto theirs = remote ? remote->open.wait(remaining(deadline)) : std::nullopt;
        if (!ours || !theirs)
            return std::nullopt;
        links.oursOurs = link;
        links.oursOursRemote = remote;
        // A connection counts as set up when the slower side is open. Started at 1000, with the
        // sides open at 1040 and 1046, it took 46 ms.
        return std::max(*ours, *theirs) - start;
    }

    std::optional<double> setupOursChromium(Links& links)
    {
        // Marked before offering, as the page may report the opening while we are still waiting
        // for our own side.
        const size_t from = page_.mark();
        const double start = nowMs();
        auto link = ours_[0]->offer(chromium_[0]);
        const auto deadline = Clock::now() + kOpenTimeout;
        const auto ours = link->open.wait(remaining(deadline));
        // The page files an incoming connection under its connection id, so the id we chose serves
        // as its name there too.
        const auto theirs = page_.eventAt(link->connectionId, "open", remaining(deadline), from);
        if (!ours || !theirs)
            return std::nullopt;
        links.oursChromium = link;
        links.oursChromiumConn = link->connectionId;
        return std::max(*ours, *theirs) - start;
    }

    std::optional<double> setupChromiumOurs(Links& links, const std::string& conn)
    {
        // The page does the timing itself and returns start and opening on its own clock, which
        // keeps the delay of this call out of the figure. The call gets 5 s more than the opening
        // is allowed.
        const json opened = page_.call(
            "timedConnect",
            json::array({pageName(0), conn, ours_[0]->id(), {{"serialization", kSerialization}, {"reliable", true}}}),
            kOpenTimeout + 5s);
        const std::string connectionId = opened["connectionId"].get<std::string>();
        // By now the page has seen its side open, so ours should be there already or follow
        // shortly; a short wait is enough.
        auto link = ours_[0]->waitLink(connectionId, 1s);
        const auto ours = link ? link->open.wait(1s) : std::nullopt;
        if (!ours)
            return std::nullopt;
        links.chromiumOurs = link;
        links.chromiumOursConn = conn;
        // If the page's side opened last, both times come from the page and the clock offset
        // cancels out. Only when ours was last does the quality of the alignment enter the result.
        return std::max(*ours, page_.toLocal(opened["open"].get<double>())) - page_.toLocal(opened["start"].get<double>());
    }

    std::optional<double> setupChromiumChromium(Links& links, const std::string& conn)
    {
        const size_t from = page_.mark();
        const json opened = page_.call(
            "timedConnect",
            json::array({pageName(0), conn, chromium_[1], {{"serialization", kSerialization}, {"reliable", true}}}),
            kOpenTimeout + 5s);
        const std::string connectionId = opened["connectionId"].get<std::string>();
        // Both ends live in the same page, so they need different names: the offering end is
        // `conn`, the answering end goes by the connection id. Every time used here is the page's,
        // so the clock offset has no effect on the result.
        const auto theirs = page_.eventAt(connectionId, "open", 1s, from);
        if (!theirs)
            return std::nullopt;
        links.chromiumChromiumConn = conn;
        links.chromiumChromiumRemote = connectionId;
        return std::max(page_.toLocal(opened["open"].get<double>()), *theirs) - page_.toLocal(opened["start"].get<double>());
    }

    size_t total() const { return options_.mib * 1024 * 1024; }

    // Turns bytes and milliseconds into MiB/s: 32 MiB in 400 ms is 32 / 400 * 1000 = 80. The lower
    // bound on the time avoids dividing by zero, or by a negative time when two nearly equal
    // readings come from different clocks. A note that is already set, such as a send error, is
    // kept; otherwise 24 of 32 MiB gives "only 75 % arrived in time".
    static void rated(Transfer& t, size_t bytes, double startMs, double endMs, size_t total)
    {
        t.rate = bytes / kMiB / std::max(endMs - startMs, 0.001) * 1000.0;
        if (bytes < total && t.note.empty())
            t.note = "only " + std::to_string(bytes * 100 / total) + " % arrived in time";
    }

    // Replaces the channel's message handler, so each transfer starts from zero with a counter of
    // its own. The handler shares ownership, so a message arriving late still has a counter to go
    // to. Text and binary messages are both counted by their size in bytes.
    static std::shared_ptr<Counter> countInto(rtc::DataChannel& channel, size_t target)
    {
        auto counter = std::make_shared<Counter>(target);
        channel.onMessage([counter](rtc::message_variant message) {
            counter->add(std::visit([](const auto& data) { return data.size(); }, message));
        });
        return counter;
    }

    void oursToOurs(OurLink& from, OurLink& to, size_t chunk, Transfer& t)
    {
        auto sender = from.currentChannel();
        auto receiver = to.currentChannel();
        if (!sender || !receiver)
            return;
        // Counting must be in place before the first send, or early messages would be missed and
        // the target never reached.
        auto counter = countInto(*receiver, total());
        const auto deadline = Clock::now() + kTransferTimeout;
        const Sent sent = sendPaced(*sender, total(), chunk, deadline);
        // Sending ends while messages are still queued or under way, so the end of the transfer is
        // when the receiver has everything, not when sendPaced returns.
        const auto end = counter->done.wait(remaining(deadline));
        // Set before rated(), which adds its own note only if there is none.
        t.note = sent.failure;
        rated(t, counter->bytes, sent.startMs, end.value_or(nowMs()), total());
        receiver->onMessage(nullptr);
    }

    // Bytes counted on a page connection: all of them with the time they were in, or what had
    // come by the deadline.
    std::pair<size_t, double> pageCounted(const std::string& conn, size_t from, Clock::time_point deadline)
    {
        // The page's own time stamp is used, so the time the event takes to reach us does not
        // count. The counter is removed in either case, to leave the connection ready for the next
        // transfer.
        if (auto at = page_.eventAt(conn, "counted", remaining(deadline), from))
        {
            page_.call("uncountConn", json::array({conn}), 5s);
            return {total(), *at};
        }
        // Read before the call, so that its round trip does not lengthen the measured time.
        const double end = nowMs();
        return {page_.call("uncountConn", json::array({conn}), 5s).get<size_t>(), end};
    }

    void oursToPage(OurLink& from, const std::string& conn, size_t chunk, Transfer& t)
    {
        auto sender = from.currentChannel();
        if (!sender)
            return;
        // This call has to come back before anything is sent, so that the page is counting when
        // the first message arrives.
        page_.call("countConn", json::array({conn, total()}));
        const size_t mark = page_.mark();
        const auto deadline = Clock::now() + kTransferTimeout;
        const Sent sent = sendPaced(*sender, total(), chunk, deadline);
        const auto [bytes, end] = pageCounted(conn, mark, deadline);
        t.note = sent.failure;
        rated(t, bytes, sent.startMs, end, total());
    }

    // The page pushes on `conn`; returns when it started, on our clock.
    double push(const std::string& conn, size_t chunk, Clock::time_point deadline, size_t& mark)
    {
        // Handed back to the caller and set before the push begins, so that both the "pushed"
        // event and the receiver's "counted" event lie after it.
        mark = page_.mark();
        // The page is given the time left and not a point in time, since its clock differs from
        // ours.
        return page_.toLocal(
            page_.call("pushConn", json::array({conn, total(), chunk, remainingMs(deadline)})).get<double>());
    }

    // The error a page push ended with, if any.
    std::string pushFailure(const std::string& conn, size_t mark)
    {
        // Looks only at what has been reported so far, so callers ask after they have waited for
        // the receiver. The event is const here, so each "pushed" event must have an "error"
        // field; one that is not text means no error.
        for (const json& e : page_.events(conn, "pushed", mark))
            if (e["error"].is_string())
                return "browser send failed: " + e["error"].get<std::string>();
        return {};
    }

    void pageToOurs(const std::string& conn, OurLink& to, size_t chunk, Transfer& t)
    {
        auto receiver = to.currentChannel();
        if (!receiver)
            return;
        auto counter = countInto(*receiver, total());
        const auto deadline = Clock::now() + kTransferTimeout;
        size_t mark = 0;
        const double start = push(conn, chunk, deadline, mark);
        // Our side does the counting, so the end is on our own clock, while the start was
        // converted from the page's.
        const auto end = counter->done.wait(remaining(deadline));
        t.note = pushFailure(conn, mark);
        rated(t, counter->bytes, start, end.value_or(nowMs()), total());
        receiver->onMessage(nullptr);
    }

    void pageToPage(const std::string& conn, const std::string& remote, size_t chunk, Transfer& t)
    {
        // The two names are the two ends of one connection: the page counts on `remote` and pushes
        // on `conn`.
        page_.call("countConn", json::array({remote, total()}));
        const auto deadline = Clock::now() + kTransferTimeout;
        size_t mark = 0;
        const double start = push(conn, chunk, deadline, mark);
        const auto [bytes, end] = pageCounted(remote, mark, deadline);
        t.note = pushFailure(conn, mark);
        rated(t, bytes, start, end, total());
    }

    void close(Links& links)
    {
        if (links.oursOurs)
        {
            // Both peers hold this connection in their own map under the same id, so each has to
            // drop its end.
            ours_[1]->drop(links.oursOurs->connectionId);
            ours_[0]->drop(links.oursOurs->connectionId);
        }
        if (links.oursChromium)
            ours_[0]->drop(links.oursChromium->connectionId);
        if (links.chromiumOurs)
            ours_[0]->drop(links.chromiumOurs->connectionId);
        // A name is filled in only by a set-up that succeeded, so an empty one means there is
        // nothing to close on the page.
        for (const std::string* conn : {&links.oursChromiumConn, &links.chromiumOursConn,
                                        &links.chromiumChromiumConn, &links.chromiumChromiumRemote})
            if (!conn->empty())
                page_.call("closeConn", json::array({*conn}), 5s);
    }

    const Options options_;
    // Members are built in this order and destroyed in reverse: the server must exist before the
    // page's and our own peers register with it, and our peers shut down while it is still
    // running.
    PeerServerProcess server_;
    Page page_;
    std::string url_;
    std::unique_ptr<OurPeer> ours_[2];
    std::string chromium_[2];
};

// The format must take exactly one double. Output longer than the buffer is cut, not overrun.
std::string cell(const std::optional<double>& value, const char* format = "%.1f")
{
    if (!value)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// No value if either figure is missing or the reference is not positive. Read it by column: above
// 1 means slower for a set-up time, but faster for a rate.
std::optional<double> ratio(const std::optional<double>& value, const std::optional<double>& reference)
{
    if (!value || !reference || *reference <= 0)
        return std::nullopt;
    return *value / *reference;
}

void printRun(int index, const Run& run)
{
    std::printf("run %d\n", index + 1);
    std::printf("  %-20s %9s %6s", "path", "setup_ms", "ratio");
    for (size_t chunk : kChunks)
        std::printf(" %9s %6s %6s", (std::to_string(chunk / 1024) + "K_MiB/s").c_str(), "ratio", "drops");
    std::printf("\n");
    for (int p = 0; p < kPaths; ++p)
    {
        // The strings from cell() are temporaries that live until the end of the whole printf
        // statement, so passing their c_str() directly is fine; storing the pointers for later
        // would not be.
        std::printf("  %-20s %9s %6s", kPathNames[p], cell(run.setupMs[p]).c_str(),
                    cell(ratio(run.setupMs[p], run.setupMs[ChromiumChromium]), "%.2f").c_str());
        for (size_t c = 0; c < kChunks.size(); ++c)
        {
            const Transfer& t = run.transfers[p][c];
            std::printf(" %9s %6s %6ld", cell(t.rate).c_str(),
                        cell(ratio(t.rate, run.transfers[ChromiumChromium][c].rate), "%.2f").c_str(), t.drops);
        }
        // Notes follow the last column so that their varying length does not shift the table.
        for (size_t c = 0; c < kChunks.size(); ++c)
            if (!run.transfers[p][c].note.empty())
                std::printf("  (%zu K: %s)", kChunks[c] / 1024, run.transfers[p][c].note.c_str());
        std::printf("\n");
    }
    // Shows the finished run at once even when the output goes to a pipe or a file, where it would
    // otherwise sit in a buffer.
    std::fflush(stdout);
}

void printSummary(const std::vector<Run>& runs)
{
    // Takes the median over the runs in which `get` yields a value. Failed runs are left out, so a
    // figure may rest on fewer runs than the heading names.
    auto collect = [&](auto get) {
        std::vector<double> values;
        for (const Run& run : runs)
            if (auto v = get(run))
                values.push_back(*v);
        return median(values);
    };
    std::printf("median of %zu runs (ratios: to chromium->chromium in the same run)\n", runs.size());
    std::printf("  %-20s %9s %6s", "path", "setup_ms", "ratio");
    for (size_t chunk : kChunks)
        std::printf(" %9s %6s %6s", (std::to_string(chunk / 1024) + "K_MiB/s").c_str(), "ratio", "drops");
    std::printf("\n");
    for (int p = 0; p < kPaths; ++p)
    {
        // The ratio is the median of the per-run ratios, not the ratio of the two medians. Set-ups
        // of 10, 30 and 40 ms against 20, 30 and 20 ms give ratios 0.5, 1 and 2, hence 1.00, where
        // the medians alone would give 30 / 20 = 1.50.
        std::printf("  %-20s %9s %6s", kPathNames[p], cell(collect([&](const Run& r) { return r.setupMs[p]; })).c_str(),
                    cell(collect([&](const Run& r) { return ratio(r.setupMs[p], r.setupMs[ChromiumChromium]); }),
                         "%.2f")
                        .c_str());
        for (size_t c = 0; c < kChunks.size(); ++c)
        {
            // A sum and not a median, and it includes transfers that have no rate.
            long drops = 0;
            for (const Run& run : runs)
                drops += run.transfers[p][c].drops;
            std::printf(" %9s %6s %6ld",
                        cell(collect([&](const Run& r) { return r.transfers[p][c].rate; })).c_str(),
                        cell(collect([&](const Run& r) {
                                 return ratio(r.transfers[p][c].rate, r.transfers[ChromiumChromium][c].rate);
                             }),
                             "%.2f")
                            .c_str(),
                        drops);
        }
        std::printf("\n");
    }
    std::printf("  (drops: summed over the runs)\n");
    // A single run has no spread to show.
    if (runs.size() < 2)
        return;
    std::printf("set-up over %zu runs: median and 95th percentile\n", runs.size());
    for (int p = 0; p < kPaths; ++p)
    {
        std::vector<double> values;
        for (const Run& run : runs)
            if (run.setupMs[p])
                values.push_back(*run.setupMs[p]);
        // Set-ups that failed do not enter the percentiles, so these must be read together with
        // this count: a path can look quick because its slowest attempts never opened.
        const size_t opened = values.size();
        const auto s = bench::summarise(values);
        std::printf("  %-20s p50 %8.1f  p95 %8.1f ms  (%zu of %zu opened)\n", kPathNames[p], s.p50, s.p95, opened,
                    runs.size());
    }
}

bool parse(int argc, char** argv, Options& options)
{
    // The parser fills longs, which start from the defaults so that an option not given keeps its
    // value. `options` is written only once everything was accepted.
    long mib = static_cast<long>(options.mib), runs = options.runs, loss = 0;
    if (!bench::parseCounts(argc, argv, {{"--mib", &mib}, {"--runs", &runs}, {"--loss", &loss}}, 4096) || loss > 999)
        return false;
    options.mib = static_cast<size_t>(mib);
    options.runs = static_cast<int>(runs);
    options.lossPerMille = static_cast<int>(loss);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr, "Usage: datachannel_bench [--mib N] [--runs N] [--loss PER_MILLE (1-999)]\n");
        return 2;
    }
    // Checked before the server and the browser are started, so an unsuitable environment is
    // reported at once.
    if (options.lossPerMille > 0)
        if (const auto why = lumbrane::test::LossyNetwork::unavailableReason(); !why.empty())
        {
            std::fprintf(stderr, "datachannel_bench: no loss here: %s\n", why.c_str());
            return 2;
        }
    // Library warnings go to stderr, which keeps the tables on stdout free of them.
    rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel, std::string message) {
        std::fprintf(stderr, "rtc: %s\n", message.c_str());
    });
    std::printf("loopback, PeerJS peers (raw serialization), reliable ordered channel, %zu MiB per transfer, %d runs, "
                "%.1f %% UDP loss\n",
                options.mib, options.runs, options.lossPerMille / 10.0);
    try
    {
        // Starting the browser, aligning the clocks and registering the peers all happen here,
        // before any loss is switched on. `net` is declared after `bench` and is therefore
        // destroyed first.
        Bench bench(options);
        std::optional<lumbrane::test::LossyNetwork> net;
        if (options.lossPerMille > 0)
        {
            // Created only on request, so a plain run does not need what the loss rule needs.
            net.emplace();
            if (!net->setLoss(options.lossPerMille))
                throw std::runtime_error("nft refused the loss rule");
        }
        std::vector<Run> runs;
        for (int i = 0; i < options.runs; ++i)
        {
            // Each run is printed as soon as it ends, so an exception in a later one does not lose
            // the earlier figures.
            runs.push_back(bench.run(i));
            printRun(i, runs.back());
        }
        printSummary(runs);
    }
    catch (const std::exception& e)
    {
        // Exit status 1 is for a benchmark that started and failed; bad arguments and unavailable
        // loss return 2.
        std::fprintf(stderr, "datachannel_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
