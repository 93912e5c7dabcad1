// Usage: datachannel_bench [--mib N] [--runs N]
// Set-up time (median of --runs connections, from the offer to the channel open on both
// sides) and throughput of a reliable ordered data channel (--mib MiB in 64 KiB messages) on
// loopback: ours to ours, ours to headless Chromium and back, and Chromium to Chromium in one
// page as the reference. Needs a loopback-only network:
//   unshare -n bash -c 'ip link set lo up && ./build/tools/bench/datachannel_bench'

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <rtc/rtc.hpp>

#include "support/BrowserPeer.h"

namespace {

using namespace std::chrono_literals;
using lumbrane::test::BrowserPeer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
// The sender keeps its queue below kHighWater and waits for it to fall to kLowWater.
constexpr size_t kHighWater = 16 * kChunk;
constexpr size_t kLowWater = 4 * kChunk;
constexpr auto kOpenTimeout = 10s;
constexpr auto kTransferTimeout = 12s;
const std::string kLabel = "bench";

struct Options
{
    size_t mib = 64;
    int runs = 5;
};

struct Row
{
    explicit Row(std::string path) : path(std::move(path)) {}

    std::string path;
    std::optional<double> setupMs;
    std::optional<double> throughput;
    std::string note;
};

// Wall-clock milliseconds: the page reports its times on the same clock.
double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double remainingMs(Clock::time_point deadline)
{
    return std::max(0.0,
                    std::chrono::duration<double, std::milli>(deadline - Clock::now()).count());
}

std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    return std::chrono::milliseconds(static_cast<long long>(remainingMs(deadline)));
}

std::optional<double> median(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double rate(size_t bytes, double startMs, double endMs)
{
    return bytes / kMiB / std::max(endMs - startMs, 0.001) * 1000.0;
}

std::string mibText(size_t bytes) { return std::to_string(static_cast<long long>(bytes / kMiB)); }

const rtc::Configuration kLoopback = [] {
    rtc::Configuration config;
    config.enableLoopbackOnly = true;
    return config;
}();

// When something first happened, waited for with a deadline from any thread.
class Moment
{
public:
    void mark()
    {
        std::lock_guard lock(mutex_);
        if (!at_)
            at_ = nowMs();
        changed_.notify_all();
    }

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
        if ((bytes += size) >= target)
            done.mark();
    }

    const size_t target;
    std::atomic<size_t> bytes{0};
    Moment done;
};

std::shared_ptr<Counter> countInto(rtc::DataChannel& channel, size_t target)
{
    auto counter = std::make_shared<Counter>(target);
    channel.onMessage([counter](rtc::message_variant message) {
        counter->add(std::visit([](const auto& data) { return data.size(); }, message));
    });
    return counter;
}

struct Sent
{
    double startMs = 0;
    size_t bytes = 0;
    std::string failure;
};

// Sends `total` bytes in kChunk messages; waits on the low-water callback whenever
// kHighWater is queued, so the queue stays bounded.
Sent sendPaced(rtc::DataChannel& channel, size_t total, Clock::time_point deadline)
{
    struct Wake
    {
        std::mutex mutex;
        std::condition_variable low;
    };
    auto wake = std::make_shared<Wake>();
    channel.setBufferedAmountLowThreshold(kLowWater);
    channel.onBufferedAmountLow([wake] {
        std::lock_guard lock(wake->mutex);
        wake->low.notify_all();
    });
    const rtc::binary chunk(kChunk, std::byte{0x5a});
    Sent sent;
    sent.startMs = nowMs();
    while (sent.bytes < total)
    {
        if (Clock::now() >= deadline)
            break;
        if (channel.bufferedAmount() >= kHighWater)
        {
            std::unique_lock lock(wake->mutex);
            // The time-out covers a low-water call that came before this wait began.
            wake->low.wait_for(lock, 20ms, [&] { return channel.bufferedAmount() <= kLowWater; });
            continue;
        }
        const size_t size = std::min(kChunk, total - sent.bytes);
        try
        {
            channel.send(size == kChunk ? chunk : rtc::binary(chunk.begin(), chunk.begin() + size));
        }
        catch (const std::exception& e)
        {
            sent.failure = std::string("send failed: ") + e.what();
            break;
        }
        sent.bytes += size;
    }
    channel.onBufferedAmountLow(nullptr);
    return sent;
}

// Throughput over what arrived: everything, or what had come by the deadline.
void reportTransfer(Row& row, double startMs, size_t delivered, double endMs, size_t total,
                    const std::string& failure)
{
    row.throughput = rate(delivered, startMs, endMs);
    if (!failure.empty())
        row.note = failure;
    else if (delivered < total)
        row.note = "only " + mibText(delivered) + " of " + mibText(total) + " MiB arrived within " +
                   std::to_string(kTransferTimeout.count()) + " s";
}

// Two of our connections signalled directly to each other.
struct OursPair
{
    Moment localOpen;
    Moment remoteOpen;
    std::mutex mutex;
    std::shared_ptr<rtc::DataChannel> remote;
    std::shared_ptr<rtc::PeerConnection> offerer = std::make_shared<rtc::PeerConnection>(kLoopback);
    std::shared_ptr<rtc::PeerConnection> answerer =
        std::make_shared<rtc::PeerConnection>(kLoopback);
    std::shared_ptr<rtc::DataChannel> local;

    ~OursPair()
    {
        offerer->resetCallbacks();
        answerer->resetCallbacks();
        if (local)
            local->resetCallbacks();
        if (auto channel = remoteChannel())
            channel->resetCallbacks();
        offerer->close();
        answerer->close();
    }

    std::shared_ptr<rtc::DataChannel> remoteChannel()
    {
        std::lock_guard lock(mutex);
        return remote;
    }

    // Hands what `from` makes straight to `to`.
    static void signal(rtc::PeerConnection& from, std::weak_ptr<rtc::PeerConnection> to)
    {
        from.onLocalDescription([to](rtc::Description d) {
            if (auto peer = to.lock())
                peer->setRemoteDescription(d);
        });
        from.onLocalCandidate([to](rtc::Candidate c) {
            if (auto peer = to.lock())
                peer->addRemoteCandidate(c);
        });
    }

    // Returns the set-up time, or nothing when the channel did not open in time.
    std::optional<double> connect()
    {
        signal(*offerer, answerer);
        signal(*answerer, offerer);
        // A channel that arrives is already open.
        answerer->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
            {
                std::lock_guard lock(mutex);
                remote = channel;
            }
            remoteOpen.mark();
        });
        const double start = nowMs();
        local = offerer->createDataChannel(kLabel);
        local->onOpen([this] { localOpen.mark(); });
        const auto deadline = Clock::now() + kOpenTimeout;
        const auto ours = localOpen.wait(remaining(deadline));
        const auto theirs = remoteOpen.wait(remaining(deadline));
        if (!ours || !theirs)
            return std::nullopt;
        return std::max(*ours, *theirs) - start;
    }
};

// Connects `runs` times, each a fresh link from `make`, and keeps the last one open; the
// row gets the median set-up time.
template <typename Make>
auto connectRuns(int runs, Row& row, const Make& make)
{
    std::vector<double> setups;
    decltype(make(0)) link;
    for (int run = 0; run < runs; ++run)
    {
        link.reset();
        link = make(run);
        if (auto ms = link->connect())
            setups.push_back(*ms);
        else
            row.note =
                "a channel did not open within " + std::to_string(kOpenTimeout.count()) + " s";
    }
    row.setupMs = median(setups);
    return link;
}

Row benchOurs(const Options& options)
{
    Row row("ours->ours");
    const size_t total = options.mib * 1024 * 1024;
    auto pair = connectRuns(options.runs, row, [](int) { return std::make_unique<OursPair>(); });
    auto remote = pair ? pair->remoteChannel() : nullptr;
    if (!remote || !pair->local->isOpen())
        return row;

    auto counter = countInto(*remote, total);
    const auto deadline = Clock::now() + kTransferTimeout;
    const Sent sent = sendPaced(*pair->local, total, deadline);
    const auto end = counter->done.wait(remaining(deadline));
    reportTransfer(row, sent.startMs, counter->bytes, end.value_or(nowMs()), total, sent.failure);
    remote->onMessage(nullptr);
    return row;
}

// The browser page, with its clock lined up against ours.
class Page
{
public:
    Page() : browser_(20s)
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
                offset_ = pageNow - (before + after) / 2;
            }
        }
        roundTrip_ = bestRoundTrip;
    }

    BrowserPeer& browser() { return browser_; }
    json call(const std::string& command, json args, std::chrono::milliseconds timeout = 20s)
    {
        return browser_.call(command, std::move(args), timeout);
    }
    double toLocal(double pageMs) const { return pageMs - offset_; }
    double roundTrip() const { return roundTrip_; }
    double offset() const { return offset_; }

    std::optional<json> event(const std::string& raw, const std::string& type,
                              std::chrono::milliseconds timeout, size_t from)
    {
        return browser_.waitEvent(
            [&](const json& e) { return e.value("raw", "") == raw && e.value("type", "") == type; },
            timeout, from);
    }

    // Bytes a raw connection's counter has seen so far.
    size_t received(const std::string& raw)
    {
        const json stats = call("rawStats", json::array({raw}), 2s);
        return stats.value(kLabel, json::object()).value("bytes", size_t{0});
    }

    // Counts on `raw` until `total` bytes are in or the deadline passes; returns the bytes
    // and the time, on our clock.
    std::pair<size_t, double> counted(const std::string& raw, size_t total, size_t from,
                                      Clock::time_point deadline)
    {
        if (auto done = event(raw, "counted", remaining(deadline), from))
            return {total, toLocal((*done)["at"].get<double>())};
        return {received(raw), nowMs()};
    }

private:
    BrowserPeer browser_;
    double offset_ = 0;
    double roundTrip_ = 0;
};

// One of our connections against a raw RTCPeerConnection in the page; we offer.
struct ChromiumLink
{
    Page& page;
    const std::string name;
    Moment open;
    std::shared_ptr<rtc::PeerConnection> pc = std::make_shared<rtc::PeerConnection>(kLoopback);
    std::shared_ptr<rtc::DataChannel> channel;

    ChromiumLink(Page& page, std::string name) : page(page), name(std::move(name)) {}

    ~ChromiumLink()
    {
        pc->resetCallbacks();
        if (channel)
            channel->resetCallbacks();
        pc->close();
        try
        {
            page.call("rawClose", json::array({name}), 5s);
        }
        catch (const std::exception&)
        {
            // The browser may be gone already.
        }
    }

    std::optional<double> connect()
    {
        page.call("rawCreate", json::array({name}));
        const size_t from = page.browser().mark();
        std::weak_ptr<rtc::PeerConnection> weak = pc;
        // Answered on the callback thread, so our candidates reach the page after the offer.
        pc->onLocalDescription([this, weak](rtc::Description offer) {
            try
            {
                const std::string answer =
                    page.call("rawAnswer", json::array({name, std::string(offer)}));
                if (auto peer = weak.lock())
                    peer->setRemoteDescription(rtc::Description(answer, "answer"));
            }
            catch (const std::exception& e)
            {
                std::cerr << "browser answer failed: " << e.what() << "\n";
            }
        });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            try
            {
                page.call("rawAddCandidate", json::array({name, c.candidate(), c.mid()}));
            }
            catch (const std::exception&)
            {
                // A late candidate for a page connection that is gone.
            }
        });
        const double start = nowMs();
        channel = pc->createDataChannel(kLabel);
        channel->onOpen([this] { open.mark(); });

        const auto deadline = Clock::now() + kOpenTimeout;
        std::set<std::string> seen;
        while (!open.wait(0ms) && Clock::now() < deadline)
        {
            auto candidate = page.browser().waitEvent(
                [&](const json& e) {
                    return e.value("raw", "") == name && e.value("type", "") == "candidate" &&
                           !seen.count(e.value("candidate", ""));
                },
                20ms, from);
            if (!candidate)
                continue;
            seen.insert((*candidate)["candidate"].get<std::string>());
            pc->addRemoteCandidate(rtc::Candidate((*candidate)["candidate"].get<std::string>(),
                                                  (*candidate)["mid"].get<std::string>()));
        }
        const auto ours = open.wait(remaining(deadline));
        const auto theirs = page.event(name, "datachannel", remaining(deadline), from);
        if (!ours || !theirs)
            return std::nullopt;
        return std::max(*ours, page.toLocal((*theirs)["at"].get<double>())) - start;
    }
};

std::vector<Row> benchOursChromium(Page& page, const Options& options)
{
    Row out("ours->chromium");
    Row in("chromium->ours");
    const size_t total = options.mib * 1024 * 1024;
    auto link = connectRuns(options.runs, out, [&](int run) {
        return std::make_unique<ChromiumLink>(page, "ours" + std::to_string(run));
    });
    if (!link || !link->channel->isOpen())
        return {out, in};

    page.call("rawCount", json::array({link->name, kLabel, total}));
    size_t from = page.browser().mark();
    auto deadline = Clock::now() + kTransferTimeout;
    const Sent sent = sendPaced(*link->channel, total, deadline);
    const auto [outBytes, outEnd] = page.counted(link->name, total, from, deadline);
    reportTransfer(out, sent.startMs, outBytes, outEnd, total, sent.failure);

    auto counter = countInto(*link->channel, total);
    from = page.browser().mark();
    deadline = Clock::now() + kTransferTimeout;
    const double start = page.toLocal(
        page.call("rawPush",
                  json::array({link->name, kLabel, total, kChunk, remainingMs(deadline)}))
            .get<double>());
    const auto end = counter->done.wait(remaining(deadline));
    std::string failure;
    if (auto event = page.event(link->name, "pushed", 0ms, from);
        event && (*event)["error"].is_string())
        failure = "browser send failed: " + (*event)["error"].get<std::string>();
    reportTransfer(in, start, counter->bytes, end.value_or(nowMs()), total, failure);
    link->channel->onMessage(nullptr);
    return {out, in};
}

Row benchChromium(Page& page, const Options& options)
{
    Row row("chromium->chromium");
    const size_t total = options.mib * 1024 * 1024;
    std::vector<double> setups;
    std::string offerer, answerer;
    for (int run = 0; run < options.runs; ++run)
    {
        if (!offerer.empty())
        {
            page.call("rawClose", json::array({offerer}));
            page.call("rawClose", json::array({answerer}));
        }
        offerer = "a" + std::to_string(run);
        answerer = "b" + std::to_string(run);
        try
        {
            setups.push_back(
                page.call("rawLoopPair", json::array({offerer, answerer, kLabel, 10000}), 15s)
                    .get<double>());
        }
        catch (const std::exception& e)
        {
            row.note = e.what();
        }
    }
    row.setupMs = median(setups);
    if (setups.empty())
        return row;

    page.call("rawCount", json::array({answerer, kLabel, total}));
    const size_t from = page.browser().mark();
    const auto deadline = Clock::now() + kTransferTimeout;
    const double start =
        page.call("rawPush", json::array({offerer, kLabel, total, kChunk, remainingMs(deadline)}))
            .get<double>();
    const auto [bytes, end] = page.counted(answerer, total, from, deadline);
    reportTransfer(row, page.toLocal(start), bytes, end, total, "");
    page.call("rawClose", json::array({offerer}));
    page.call("rawClose", json::array({answerer}));
    return row;
}

std::string cell(const std::optional<double>& value)
{
    if (!value)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *value);
    return text;
}

void print(const std::vector<Row>& rows)
{
    std::printf("%-20s %10s %18s\n", "path", "setup_ms", "throughput_MiB_s");
    for (const auto& row : rows)
    {
        std::printf("%-20s %10s %18s", row.path.c_str(), cell(row.setupMs).c_str(),
                    cell(row.throughput).c_str());
        if (!row.note.empty())
            std::printf("  (%s)", row.note.c_str());
        std::printf("\n");
    }
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc || (arg != "--mib" && arg != "--runs"))
            return false;
        char* end = nullptr;
        const long value = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || value < 1 || value > 4096)
            return false;
        if (arg == "--mib")
            options.mib = static_cast<size_t>(value);
        else
            options.runs = static_cast<int>(value);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr, "Usage: datachannel_bench [--mib N] [--runs N]\n");
        return 2;
    }
    rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel, std::string message) {
        std::fprintf(stderr, "rtc: %s\n", message.c_str());
    });

    std::printf("loopback, reliable ordered channel, %zu MiB in %zu KiB messages, %d runs\n",
                options.mib, kChunk / 1024, options.runs);
    std::vector<Row> rows{benchOurs(options)};
    std::optional<Page> page;
    try
    {
        page.emplace();
        std::printf("browser driver round trip %.2f ms, page clock %+.2f ms from ours\n",
                    page->roundTrip(), page->offset());
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "browser paths skipped: %s\n", e.what());
    }
    // A path that breaks still leaves a row saying why.
    auto attempt = [&](std::vector<std::string> paths, const auto& bench) {
        try
        {
            for (auto& row : bench())
                rows.push_back(std::move(row));
        }
        catch (const std::exception& e)
        {
            for (auto& path : paths)
                rows.emplace_back(std::move(path)).note = e.what();
        }
    };
    if (page)
    {
        attempt({"ours->chromium", "chromium->ours"},
                [&] { return benchOursChromium(*page, options); });
        attempt({"chromium->chromium"},
                [&] { return std::vector<Row>{benchChromium(*page, options)}; });
    }
    print(rows);
    return 0;
}
