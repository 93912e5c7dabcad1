#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/TlsCert.h"

namespace lumbrane::test {

struct PeerServerOptions
{
    std::string key = "peerjs";
    std::string path = "/";
    std::optional<TlsCert> tls;  // set: wss
    std::chrono::milliseconds openDelay{0};  // holds back the server's "OPEN"
    std::chrono::milliseconds expireTimeout{5000};
};

// A real PeerJS server (tools/peer-server.js under node) on 127.0.0.1 at a free port. What the
// server sees arrives as events: {"event":"connect","id","url"}, {"event":"frame","id","text",
// "binary"}, {"event":"close","id"}. The destructor ends and reaps the server.
class PeerServerProcess
{
public:
    using Clock = ChildProcess::Clock;
    struct Event
    {
        Clock::time_point at;
        nlohmann::json data;
    };
    using EventPredicate = std::function<bool(const nlohmann::json&)>;

    // Throws std::runtime_error when the server does not listen within 15 s.
    explicit PeerServerProcess(PeerServerOptions options = {});

    int port() const { return port_; }
    // "ws://127.0.0.1:<port>/peerjs", or wss with TLS.
    std::string url() const;

    // A position in the event stream, for waiting on what comes after it.
    size_t mark() const;
    std::vector<Event> events(const EventPredicate& match, size_t from = 0) const;
    std::optional<Event> waitForEvent(const EventPredicate& match,
                                      std::chrono::milliseconds timeout, size_t from = 0) const;

    // Text frames that the client registered as `id` sent to the server.
    std::vector<Event> framesFrom(const std::string& id, size_t from = 0) const;

    // Ends the server now, as a crash would.
    void kill();

    static EventPredicate isEvent(const std::string& event, const std::string& id);

private:
    PeerServerOptions options_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

}  // namespace lumbrane::test
