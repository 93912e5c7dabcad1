/*
 * Runs two DTLS endpoints against each other in one process and records what each reports.
 * DtlsPair builds pipes, certificates and transports on the loop thread, and the transports'
 * callbacks write states, messages and SRTP packets into each endpoint's recorders. The test
 * thread starts the pipes, then DTLS, and blocks on a recorder until the awaited state or message
 * count is there. LogCapture stands apart and gathers log lines under its own lock.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/eventloop.hpp"
#include "dtls/certificate.hpp"
#include "dtls/dtlstransport.hpp"
#include "rtc/global.hpp"
#include "rtc/support/PipeTransport.hpp"

namespace rtc::impl::test {

// What one endpoint saw, written on the loop thread and waited for on the test thread.
class Recorder
{
public:
    using State = Transport::State;

    void state(State s)
    {
        std::lock_guard lock(mutex_);
        states_.push_back(s);
        changed_.notify_all();
    }
    void message(const byte* data, size_t size)
    {
        std::lock_guard lock(mutex_);
        // Copies the bytes, so the record doesn't depend on the caller's buffer after the callback
        // returns.
        messages_.emplace_back(data, data + size);
        changed_.notify_all();
    }

    // Searches the whole history, so a state that came before the call, or has since been left,
    // still counts. Returns false on timeout.
    bool waitForState(State s, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(states_.begin(), states_.end(), s) != states_.end();
        });
    }
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    }

    std::vector<State> states() const
    {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<binary> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> states_;
    std::vector<binary> messages_;
};

// Every log line of the library while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        // The sink captures `this`, so the object has to stay at one address while logging is on.
        InitLogger(LogLevel::Verbose, [this](LogLevel, string line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        });
    }
    // Sets the level to None before the mutex and lines are destroyed; an earlier logger setup is
    // not restored.
    ~LogCapture() { InitLogger(LogLevel::None); }

    std::vector<string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const string& text) const
    {
        // Works on the copy from lines(), which takes the lock itself; holding mutex_ here as well
        // would deadlock.
        for (const auto& line : lines())
            if (line.find(text) != string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<string> lines_;
};

inline binary bytesOf(const string& text)
{
    binary out;
    for (char c : text)
        out.push_back(static_cast<byte>(c));
    return out;
}

// Declared outside DtlsPair because a nested struct with default member initializers can't serve
// as the `= {}` default argument inside its enclosing class.
struct DtlsPairOptions
{
    DtlsRole roleOfA = DtlsRole::Client;
    std::chrono::milliseconds handshakeTimeout{10000};
    // Each may replace the fingerprint that side checks its peer against.
    std::function<string(const string&)> fingerprintSeenByA;
    std::function<string(const string&)> fingerprintSeenByB;
};

// Two DTLS transports over a pipe pair; `a` takes `roleOfA`. Everything is built, started and
// torn down on the loop thread.
struct DtlsPair
{
    struct Endpoint
    {
        std::shared_ptr<PipeTransport> pipe;
        std::shared_ptr<Certificate> certificate;
        std::shared_ptr<DtlsTransport> dtls;
        Recorder recorder;
        // SRTP packets are kept apart, so waiting for messages on `recorder` counts only what
        // onReceive delivered.
        Recorder srtp;

        void sendText(const string& text)
        {
            const binary data = bytesOf(text);
            // The lambda borrows the local `data`, which works because invokeSync returns only
            // after it has run.
            EventLoop::instance().invokeSync([&] { dtls->send(data.data(), data.size()); });
        }
    };

    using Options = DtlsPairOptions;

    explicit DtlsPair(Options options = {})
    {
        EventLoop::instance().invokeSync([&] {
            auto [pa, pb] = PipeTransport::makePair();
            a.pipe = pa;
            b.pipe = pb;
            // Both certificates must exist before either make() call, since each side is
            // configured with the other's fingerprint.
            a.certificate = Certificate::generate();
            b.certificate = Certificate::generate();
            const DtlsRole roleOfB = options.roleOfA == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client;
            auto seen = [](const std::function<string(const string&)>& change, const string& real) {
                return change ? change(real) : real;
            };
            make(a, options.roleOfA, seen(options.fingerprintSeenByA, b.certificate->fingerprint()),
                 options.handshakeTimeout);
            make(b, roleOfB, seen(options.fingerprintSeenByB, a.certificate->fingerprint()),
                 options.handshakeTimeout);
        });
    }

    ~DtlsPair()
    {
        EventLoop::instance().invokeSync([&] {
            // The transports go before the recorders, which are members and outlive this body,
            // because their callbacks hold raw pointers to them.
            a.dtls.reset();
            b.dtls.reset();
            a.pipe.reset();
            b.pipe.reset();
        });
    }

    void startPipes()
    {
        EventLoop::instance().invokeSync([&] {
            a.pipe->start();
            b.pipe->start();
        });
    }
    void startDtls()
    {
        EventLoop::instance().invokeSync([&] {
            a.dtls->start();
            b.dtls->start();
        });
    }
    void start()
    {
        // A pipe refuses to send until it is connected, so DTLS must start second or its first
        // datagrams would be lost.
        startPipes();
        startDtls();
    }
    // The timeout applies to each side in turn, so the default can take up to 10 seconds in total.
    bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return a.recorder.waitForState(Transport::State::Connected, timeout) &&
               b.recorder.waitForState(Transport::State::Connected, timeout);
    }

    Endpoint a;
    Endpoint b;

private:
    static void make(Endpoint& e, DtlsRole role, string remoteFingerprint, std::chrono::milliseconds timeout)
    {
        DtlsTransport::Config config;
        config.role = role;
        config.certificate = e.certificate;
        config.remoteFingerprint = std::move(remoteFingerprint);
        config.handshakeTimeout = timeout;
        e.dtls = std::make_shared<DtlsTransport>(e.pipe, std::move(config));
        Recorder* recorder = &e.recorder;
        Recorder* srtp = &e.srtp;
        e.dtls->onStateChange([recorder](Transport::State s) { recorder->state(s); });
        e.dtls->onReceive([recorder](const byte* data, size_t size) { recorder->message(data, size); });
        e.dtls->onSrtpPacket([srtp](const byte* data, size_t size) { srtp->message(data, size); });
    }
};

}  // namespace rtc::impl::test
