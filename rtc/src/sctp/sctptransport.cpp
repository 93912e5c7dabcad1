#include "sctp/sctptransport.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/eventloop.hpp"
#include "common/logging.hpp"

namespace rtc::impl {
namespace {

using namespace std::chrono_literals;

// Payload protocol identifiers of data channels.
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

constexpr size_t kCommonHeaderSize = 12;
constexpr size_t kReadBufferSize = 65536;
// A stream reset can list every stream.
constexpr size_t kMaxNotificationSize = 256 * 1024;
constexpr int kMaxReadsPerRun = 256;
constexpr auto kTimerInterval = 10ms;
// Path and association error limits: far above what loss adds up to; ICE ends a dead path.
constexpr uint16_t kMaxRetransmits = 100;
// What we keep unacknowledged on a short path. A browser reads its UDP socket through a
// 128 KiB receive buffer, about 56 of our datagrams: more in flight than its reading keeps up
// with is dropped there, and every loss halves the congestion window.
constexpr size_t kShortPathSendLimit = 48 * 1024;
// What the limit can grow to on a long path: 1 MiB unacknowledged over 100 ms is 10 MB/s.
constexpr size_t kMaxSendLimit = 1024 * 1024;
// The window we announce. usrsctp's own 128 KiB would hold whoever sends to us to 128 KiB per
// round trip, 1.3 MB/s at 100 ms. Much more costs throughput on a short path, where usrsctp
// then queues more chunks than it handles quickly.
constexpr int kReceiveBuffer = 512 * 1024;
// The limit follows twice the delivery rate times the shortest round trip seen (the path's
// own delay, without queues), measured over windows of this length.
constexpr auto kRateWindow = 100ms;
// The round trip usrsctp reports starts from the handshake's, which a busy machine stretches:
// the limit grows only once the estimate has had this long to come down.
constexpr auto kRttSettling = 500ms;
// The timer keeps running this many ticks after the last transport, so usrsctp can free
// the associations it still holds.
constexpr int kIdleTicks = 500;

int outgoingPacket(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t setDf);
void socketUpcall(struct socket* sock, void* arg, int flags);

void usrsctpDebug(const char* format, ...)
{
    if (!logEnabled(LogLevel::Verbose))
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    RTC_LOG_VERBOSE << "usrsctp: " << text;
}

// usrsctp for the whole process: started on first use, run without threads from a timer on
// the event loop, never finished (connections may close during process exit). Each transport
// is known to usrsctp by a token, never by its address, so a late packet or upcall for a
// transport that is gone finds nothing.
class Usrsctp
{
public:
    struct Entry
    {
        std::weak_ptr<SctpTransport> owner;
        std::weak_ptr<Transport> lower;
    };

    static Usrsctp& instance()
    {
        static Usrsctp* runtime = new Usrsctp;
        return *runtime;
    }

    uintptr_t add(std::weak_ptr<SctpTransport> owner, std::weak_ptr<Transport> lower)
    {
        const uintptr_t token = next_++;
        entries_[token] = Entry{std::move(owner), std::move(lower)};
        idle_ = 0;
        if (!ticking_)
        {
            ticking_ = true;
            last_ = std::chrono::steady_clock::now();
            EventLoop::instance().schedule(kTimerInterval, [this] { tick(); });
        }
        return token;
    }

    void remove(uintptr_t token) { entries_.erase(token); }

    const Entry* find(uintptr_t token) const
    {
        auto it = entries_.find(token);
        return it == entries_.end() ? nullptr : &it->second;
    }

private:
    Usrsctp()
    {
        usrsctp_init_nothreads(0, outgoingPacket, usrsctpDebug);
        // By default usrsctp cuts the congestion window to what is in flight plus four packets
        // whenever the window is not full, and under our send limit it seldom is: every cut
        // starts a slow start again, and on a long path that costs most of the throughput.
        // Bursts stay limited to four packets a send all the same.
        usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
    }

    void tick()
    {
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
        last_ += elapsed;
        usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));

        // A write that found the send buffer full waits for room; look again in case the
        // stack freed it without telling us.
        for (const auto& [token, entry] : entries_)
            if (auto owner = entry.owner.lock())
            {
                owner->adaptSendLimit(now);
                if (owner->hasPending())
                    owner->scheduleProcessing();
            }

        if (entries_.empty() && ++idle_ > kIdleTicks)
        {
            ticking_ = false;
            return;
        }
        EventLoop::instance().schedule(kTimerInterval, [this] { tick(); });
    }

    std::unordered_map<uintptr_t, Entry> entries_;
    uintptr_t next_ = 1;
    bool ticking_ = false;
    int idle_ = 0;
    std::chrono::steady_clock::time_point last_;
};

int outgoingPacket(void* addr, void* buffer, size_t length, uint8_t, uint8_t)
{
    const auto* entry = Usrsctp::instance().find(reinterpret_cast<uintptr_t>(addr));
    if (!entry)
        return 0;
    if (auto lower = entry->lower.lock())
        lower->send(static_cast<const byte*>(buffer), length);
    // A datagram the lower layer could not take is a lost packet; SCTP retransmits.
    return 0;
}

void socketUpcall(struct socket*, void* arg, int)
{
    // Never work inside usrsctp's own call: come back from the event loop.
    const auto* entry = Usrsctp::instance().find(reinterpret_cast<uintptr_t>(arg));
    if (!entry)
        return;
    if (auto owner = entry->owner.lock())
        owner->scheduleProcessing();
}

template <typename T>
void setOption(struct socket* sock, int level, int name, const T& value, const char* what)
{
    if (usrsctp_setsockopt(sock, level, name, &value, sizeof value) != 0)
        throw std::runtime_error(std::string("SCTP option ") + what +
                                 " failed: " + std::strerror(errno));
}

uint16_t get16(const byte* p)
{
    return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) << 8 |
                                 std::to_integer<unsigned>(p[1]));
}

uint32_t ppidFor(const SctpMessage& message)
{
    switch (message.type)
    {
    case SctpMessage::Type::Control:
        return kPpidControl;
    case SctpMessage::Type::String:
        return message.data.empty() ? kPpidStringEmpty : kPpidString;
    case SctpMessage::Type::Binary:
        break;
    }
    return message.data.empty() ? kPpidBinaryEmpty : kPpidBinary;
}

}  // namespace

SctpTransport::SctpTransport(std::shared_ptr<Transport> lower, Config config)
    : lower_(std::move(lower)), config_(config), readBuffer_(kReadBufferSize)
{
}

SctpTransport::~SctpTransport()
{
    EventLoop::instance().invokeSync([this] { closeSocket(); });
}

void SctpTransport::start()
{
    if (token_)
        return;
    token_ = Usrsctp::instance().add(weak_from_this(), lower_);
    usrsctp_register_address(reinterpret_cast<void*>(token_));
    lower_->onReceive([weak = weak_from_this()](const byte* data, size_t size) {
        if (auto self = weak.lock())
            self->incoming(data, size);
    });
    changeState(State::Connecting);
    try
    {
        openSocket();
    }
    catch (const std::exception& e)
    {
        RTC_LOG_ERROR << "SCTP could not start: " << e.what();
        closeSocket();
        changeState(State::Failed);
    }
}

void SctpTransport::stop()
{
    if (token_)
        lower_->onReceive(nullptr);
    closeSocket();
    queue_.clear();
    changeState(State::Closed);
}

void SctpTransport::openSocket()
{
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock_)
        throw std::runtime_error(std::string("usrsctp_socket failed: ") + std::strerror(errno));
    usrsctp_set_upcall(sock_, socketUpcall, reinterpret_cast<void*>(token_));
    if (usrsctp_set_non_blocking(sock_, 1) != 0)
        throw std::runtime_error("SCTP socket cannot be non-blocking");
    setSendLimit(kShortPathSendLimit);
    // Before connecting: the INIT announces it.
    setOption(sock_, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer, "SO_RCVBUF");

    // Closing aborts at once instead of lingering on a peer that may be gone.
    setOption(sock_, SOL_SOCKET, SO_LINGER, linger{1, 0}, "SO_LINGER");
    setOption(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
              sctp_assoc_value{SCTP_FUTURE_ASSOC,
                               SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ},
              "SCTP_ENABLE_STREAM_RESET");
    const int on = 1;
    setOption(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO");
    setOption(sock_, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on, "SCTP_EXPLICIT_EOR");
    setOption(sock_, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY");

    sctp_initmsg init{};
    init.sinit_num_ostreams = kMaxStreams;
    init.sinit_max_instreams = kMaxStreams;
    setOption(sock_, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG");

    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT,
                          SCTP_PARTIAL_DELIVERY_EVENT})
    {
        sctp_event event{};
        event.se_assoc_id = SCTP_FUTURE_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        setOption(sock_, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT");
    }

    // The path below is DTLS over UDP: packets must fit in one datagram, not be probed for.
    // A heartbeat about every second keeps something coming back even on an idle channel: the
    // ICE layer counts the peer's silence, not its lost checks. ICE's consent decides when a
    // path is dead, so SCTP's error limits stay far above what minutes of heavy loss add up to
    // (its defaults, 5 for the path and 10 for the association, end it in a burst of losses).
    sctp_paddrparams path{};
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    path.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    path.spp_pathmtu = config_.mtu;
    path.spp_hbinterval = 1000;
    path.spp_pathmaxrxt = kMaxRetransmits;
    setOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "SCTP_PEER_ADDR_PARAMS");

    sctp_assocparams assoc{};
    assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
    assoc.sasoc_asocmaxrxt = kMaxRetransmits;
    setOption(sock_, IPPROTO_SCTP, SCTP_ASSOCINFO, assoc, "SCTP_ASSOCINFO");

    // usrsctp still starts at the old 3 s initial RTO; RFC 9260 lowered it to 1 s. Its 60 s
    // ceiling would leave a channel stalled for a minute after a few losses in a row, and its
    // 1 s floor stalls a lossy short path for a second at every loss fast retransmit misses
    // (under 5 % loss our sending ran at half a browser's). The floor stays above the peer's
    // 200 ms delayed acknowledgement, so a quiet path does not time out for nothing.
    sctp_rtoinfo rto{};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_initial = 1000;
    rto.srto_max = 10000;
    rto.srto_min = 400;
    setOption(sock_, IPPROTO_SCTP, SCTP_RTOINFO, rto, "SCTP_RTOINFO");

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(config_.localPort);
    local.sconn_addr = reinterpret_cast<void*>(token_);
    if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("SCTP bind failed: ") + std::strerror(errno));

    sockaddr_conn remote = local;
    remote.sconn_port = htons(config_.remotePort);
    if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS)
        throw std::runtime_error(std::string("SCTP connect failed: ") + std::strerror(errno));
}

void SctpTransport::setSendLimit(size_t bytes)
{
    const int value = static_cast<int>(bytes);
    if (usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0)
        return;
    sendBufferSize_ = bytes;
}

void SctpTransport::adaptSendLimit(std::chrono::steady_clock::time_point now)
{
    if (!sock_ || state() != State::Connected)
        return;
    sctp_status status{};
    socklen_t size = sizeof status;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &size) == 0)
        minRttMs_ = std::min(minRttMs_, status.sstat_primary.spinfo_srtt);
    if (rateWindowStart_ == std::chrono::steady_clock::time_point{})
    {
        rateWindowStart_ = now;
        rateWindowBytes_ = acceptedBytes_;
        settledAt_ = now + kRttSettling;
        return;
    }
    const auto elapsed = now - rateWindowStart_;
    if (elapsed < kRateWindow)
        return;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    const double rate = static_cast<double>(acceptedBytes_ - rateWindowBytes_) / ms;
    rateWindowStart_ = now;
    rateWindowBytes_ = acceptedBytes_;
    // Only a window that had more to send than it could measures the path; an idle one
    // says nothing about it.
    if (!sendLimited_)
        return;
    sendLimited_ = false;
    peakRate_ = std::max(rate, peakRate_ * 0.75);
    if (now < settledAt_)
        return;
    // usrsctp gives the round trip in whole milliseconds; under one reads as one.
    const double bdp = peakRate_ * std::max<uint32_t>(minRttMs_, 1);
    const size_t target = std::clamp(static_cast<size_t>(2 * bdp), kShortPathSendLimit, kMaxSendLimit);
    if (target > sendBufferSize_ + sendBufferSize_ / 8 || target < sendBufferSize_ - sendBufferSize_ / 8)
        setSendLimit(target);
}

void SctpTransport::closeSocket()
{
    if (sock_)
    {
        usrsctp_set_upcall(sock_, nullptr, nullptr);
        usrsctp_shutdown(sock_, SHUT_RDWR);
        usrsctp_close(sock_);
        sock_ = nullptr;
    }
    if (token_)
    {
        // After usrsctp_close: its ABORT still goes out through the token.
        usrsctp_deregister_address(reinterpret_cast<void*>(token_));
        Usrsctp::instance().remove(token_);
        token_ = 0;
    }
}

bool SctpTransport::send(const byte*, size_t) { return false; }

bool SctpTransport::send(SctpMessage message)
{
    if (!token_ || state() == State::Failed || state() == State::Closed)
        return false;
    if (message.data.size() > remoteMaxMessageSize())
    {
        RTC_LOG_WARN << "SCTP refusing a message of " << message.data.size()
                     << " bytes: the peer accepts at most " << remoteMaxMessageSize();
        return false;
    }
    queue_.push_back(Outgoing{std::move(message)});
    flush();
    return true;
}

void SctpTransport::closeStream(uint16_t stream)
{
    if (!token_ || state() == State::Failed || state() == State::Closed)
        return;
    if (!resetSent_.insert(stream).second)
        return;
    Outgoing marker;
    marker.message.stream = stream;
    marker.reset = true;
    queue_.push_back(std::move(marker));
    flush();
}

size_t SctpTransport::remoteMaxMessageSize() const
{
    return config_.remoteMaxMessageSize ? config_.remoteMaxMessageSize
                                        : std::numeric_limits<size_t>::max();
}

void SctpTransport::scheduleProcessing()
{
    if (processScheduled_)
        return;
    processScheduled_ = true;
    EventLoop::instance().post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->process();
    });
}

void SctpTransport::incoming(const byte* data, size_t size)
{
    if (!sock_)
        return;
    if (size < kCommonHeaderSize)
    {
        RTC_LOG_WARN << "SCTP dropping a " << size << "-byte packet: shorter than its header";
        return;
    }
    const uint16_t sourcePort = get16(data);
    const uint16_t destinationPort = get16(data + 2);
    if (sourcePort != config_.remotePort || destinationPort != config_.localPort)
    {
        RTC_LOG_WARN << "SCTP dropping a packet for ports " << sourcePort << " -> "
                     << destinationPort;
        return;
    }
    // usrsctp drops a bad checksum silently; check it here so the drop is logged.
    checkBuffer_.assign(data, data + size);
    uint32_t checksum;
    std::memcpy(&checksum, checkBuffer_.data() + 8, sizeof checksum);
    std::memset(checkBuffer_.data() + 8, 0, sizeof checksum);
    if (usrsctp_crc32c(checkBuffer_.data(), checkBuffer_.size()) != checksum)
    {
        RTC_LOG_WARN << "SCTP dropping a " << size << "-byte packet with a bad checksum";
        return;
    }
    usrsctp_conninput(reinterpret_cast<void*>(token_), data, size, 0);
}

void SctpTransport::process()
{
    processScheduled_ = false;
    int reads = 0;
    for (; sock_ && reads < kMaxReadsPerRun; ++reads)
    {
        sockaddr_conn from{};
        socklen_t fromSize = sizeof from;
        sctp_rcvinfo info{};
        socklen_t infoSize = sizeof info;
        unsigned int infoType = SCTP_RECVV_NOINFO;
        int flags = 0;
        const ssize_t n = usrsctp_recvv(sock_, readBuffer_.data(), readBuffer_.size(),
                                        reinterpret_cast<sockaddr*>(&from), &fromSize, &info,
                                        &infoSize, &infoType, &flags);
        if (n <= 0)
            break;
        const auto* data = readBuffer_.data();
        const bool last = (flags & MSG_EOR) != 0;
        if (flags & MSG_NOTIFICATION)
        {
            if (notificationBuffer_.size() + n <= kMaxNotificationSize)
                notificationBuffer_.insert(notificationBuffer_.end(), data, data + n);
            if (last)
            {
                notification(notificationBuffer_);
                notificationBuffer_.clear();
            }
            continue;
        }
        if (infoType == SCTP_RECVV_RCVINFO)
        {
            pieceStream_ = info.rcv_sid;
            piecePpid_ = ntohl(info.rcv_ppid);
        }
        piece(data, static_cast<size_t>(n), last);
    }
    if (reads == kMaxReadsPerRun)
        scheduleProcessing();
    flush();
}

void SctpTransport::piece(const byte* data, size_t size, bool last)
{
    if (!discarding_)
    {
        if (reassembly_.size() + size > config_.localMaxMessageSize)
        {
            RTC_LOG_WARN << "SCTP dropping a message on stream " << pieceStream_ << ": larger than "
                         << config_.localMaxMessageSize << " bytes";
            discarding_ = true;
            binary().swap(reassembly_);
        }
        else
        {
            reassembly_.insert(reassembly_.end(), data, data + size);
        }
    }
    if (!last)
        return;
    if (!discarding_)
        received(pieceStream_, piecePpid_, std::exchange(reassembly_, {}));
    discarding_ = false;
}

void SctpTransport::received(uint16_t stream, uint32_t ppid, binary data)
{
    SctpMessage message;
    message.stream = stream;
    switch (ppid)
    {
    case kPpidControl:
        message.type = SctpMessage::Type::Control;
        break;
    case kPpidString:
        message.type = SctpMessage::Type::String;
        break;
    case kPpidBinary:
        message.type = SctpMessage::Type::Binary;
        break;
    case kPpidStringEmpty:
        message.type = SctpMessage::Type::String;
        data.clear();
        break;
    case kPpidBinaryEmpty:
        message.type = SctpMessage::Type::Binary;
        data.clear();
        break;
    default:
        RTC_LOG_WARN << "SCTP ignoring a message with unknown PPID " << ppid << " on stream "
                     << stream;
        return;
    }
    message.data = std::move(data);
    if (message_)
        message_(std::move(message));
}

void SctpTransport::notification(const binary& data)
{
    if (data.size() < sizeof(sctp_notification::sctp_tlv))
    {
        RTC_LOG_WARN << "SCTP notification too short";
        return;
    }
    sctp_notification::sctp_tlv header;
    std::memcpy(&header, data.data(), sizeof header);
    const size_t size = std::min<size_t>(header.sn_length, data.size());
    switch (header.sn_type)
    {
    case SCTP_ASSOC_CHANGE:
        if (size >= sizeof(sctp_assoc_change))
        {
            sctp_assoc_change change;
            std::memcpy(&change, data.data(), sizeof change);
            associationChange(change);
        }
        break;
    case SCTP_STREAM_RESET_EVENT:
        if (size >= sizeof(sctp_stream_reset_event))
        {
            sctp_stream_reset_event event;
            std::memcpy(&event, data.data(), sizeof event);
            std::vector<uint16_t> streams((size - sizeof event) / sizeof(uint16_t));
            std::memcpy(streams.data(), data.data() + sizeof event,
                        streams.size() * sizeof(uint16_t));
            streamReset(event.strreset_flags, streams);
        }
        break;
    case SCTP_SEND_FAILED_EVENT:
        // Expected for messages of channels with limited retransmits or lifetime.
        RTC_LOG_DEBUG << "SCTP gave up sending a message";
        break;
    case SCTP_PARTIAL_DELIVERY_EVENT:
        if (size >= sizeof(sctp_pdapi_event))
        {
            sctp_pdapi_event event;
            std::memcpy(&event, data.data(), sizeof event);
            if (event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED)
            {
                RTC_LOG_DEBUG << "SCTP partial delivery aborted on stream " << event.pdapi_stream;
                binary().swap(reassembly_);
                discarding_ = false;
            }
        }
        break;
    default:
        RTC_LOG_VERBOSE << "SCTP notification " << header.sn_type;
        break;
    }
}

void SctpTransport::associationChange(const sctp_assoc_change& change)
{
    switch (change.sac_state)
    {
    case SCTP_COMM_UP:
        streamCount_ = std::min(change.sac_outbound_streams, change.sac_inbound_streams);
        RTC_LOG_INFO << "SCTP association up, " << streamCount_ << " streams";
        changeState(State::Connected);
        break;
    case SCTP_COMM_LOST:
        // A peer that closes aborts the association, so after a connection this is a close.
        RTC_LOG_INFO << "SCTP association lost";
        changeState(state() == State::Connected ? State::Closed : State::Failed);
        break;
    case SCTP_SHUTDOWN_COMP:
        RTC_LOG_INFO << "SCTP association shut down";
        changeState(State::Closed);
        break;
    case SCTP_CANT_STR_ASSOC:
        RTC_LOG_WARN << "SCTP association could not start";
        changeState(State::Failed);
        break;
    case SCTP_RESTART:
        RTC_LOG_WARN << "SCTP association restarted by the peer";
        break;
    default:
        break;
    }
}

void SctpTransport::streamReset(uint16_t flags, const std::vector<uint16_t>& streams)
{
    if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))
    {
        RTC_LOG_WARN << "SCTP peer refused to reset " << streams.size() << " stream(s)";
        return;
    }
    if (!(flags & SCTP_STREAM_RESET_INCOMING_SSN))
        return;
    for (uint16_t stream : streams)
    {
        // The peer closed its side: close ours in answer unless we began.
        if (!resetSent_.erase(stream))
        {
            Outgoing marker;
            marker.message.stream = stream;
            marker.reset = true;
            queue_.push_back(std::move(marker));
        }
        if (streamClosed_)
            streamClosed_(stream);
        if (!sock_)
            return;
    }
}

void SctpTransport::flush()
{
    if (!sock_ || state() != State::Connected)
        return;
    // Only what was queued on entry: anything a callback queues waits for the next round.
    for (size_t budget = queue_.size(); budget > 0 && !queue_.empty() && sock_; --budget)
    {
        Outgoing& item = queue_.front();
        const WriteResult result = item.reset ? resetOutgoing(item.message.stream) : write(item);
        if (result == WriteResult::Blocked)
            return;
        if (result == WriteResult::Failed && item.offset > 0)
        {
            // The peer holds the start of this message: whatever came next would be joined to it.
            RTC_LOG_ERROR << "SCTP message on stream " << item.message.stream
                          << " cut short, closing";
            closeSocket();
            queue_.clear();
            changeState(State::Failed);
            return;
        }
        const Outgoing done = std::move(item);
        queue_.pop_front();
        if (!done.reset && done.message.type != SctpMessage::Type::Control && dequeued_)
            dequeued_(done.message.stream, done.message.data.size());
    }
    if (!queue_.empty())
        scheduleProcessing();
}

SctpTransport::WriteResult SctpTransport::write(Outgoing& item)
{
    const SctpMessage& message = item.message;
    // An empty message still needs a payload: one zero byte, recognised by its PPID.
    static const byte kEmptyPayload{0};
    const byte* data = message.data.empty() ? &kEmptyPayload : message.data.data() + item.offset;
    const size_t remaining = message.data.empty() ? 1 : message.data.size() - item.offset;
    // A non-blocking send larger than the whole send buffer fails outright instead of
    // waiting for room, so big messages go in pieces no larger than it.
    const size_t size = std::min(remaining, sendBufferSize_);

    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = message.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppidFor(message));
    if (size == remaining)
        spa.sendv_sndinfo.snd_flags |= SCTP_EOR;
    if (message.reliability.unordered)
        spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (message.reliability.maxRetransmits)
    {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *message.reliability.maxRetransmits;
    }
    else if (message.reliability.maxPacketLifeTime)
    {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(
            std::clamp<long long>(message.reliability.maxPacketLifeTime->count(), 0,
                                  std::numeric_limits<uint32_t>::max()));
    }

    // With explicit EOR a message continues over calls until the one that takes its last
    // byte with the EOR flag; a piece taken only in part continues the same way.
    const ssize_t sent =
        usrsctp_sendv(sock_, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (sent < 0)
    {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
        {
            sendLimited_ = true;
            return WriteResult::Blocked;
        }
        RTC_LOG_WARN << "SCTP send on stream " << message.stream
                     << " failed: " << std::strerror(errno);
        return WriteResult::Failed;
    }
    acceptedBytes_ += static_cast<size_t>(sent);
    if (message.data.empty())
        return WriteResult::Done;
    item.offset += static_cast<size_t>(sent);
    if (item.offset >= message.data.size())
        return WriteResult::Done;
    sendLimited_ = true;
    return WriteResult::Blocked;
}

SctpTransport::WriteResult SctpTransport::resetOutgoing(uint16_t stream)
{
    alignas(sctp_reset_streams) byte buffer[sizeof(sctp_reset_streams) + sizeof(uint16_t)] = {};
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer);
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = 1;
    request->srs_stream_list[0] = stream;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer, sizeof buffer) == 0)
        return WriteResult::Done;
    if (errno == EALREADY || errno == EBUSY || errno == EAGAIN || errno == EINPROGRESS)
        return WriteResult::Blocked;
    RTC_LOG_WARN << "SCTP could not reset stream " << stream << ": " << std::strerror(errno);
    return WriteResult::Failed;
}

}  // namespace rtc::impl
