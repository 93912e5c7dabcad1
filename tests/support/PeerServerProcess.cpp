#include "support/PeerServerProcess.h"

#include <stdexcept>

namespace lumbrane::test {

namespace {

std::optional<nlohmann::json> eventOf(const ChildProcess::Line& line)
{
    if (line.stream != ChildProcess::Stream::err)
        return std::nullopt;
    auto data = nlohmann::json::parse(line.text, nullptr, false);
    if (!data.is_object() || !data.contains("event"))
        return std::nullopt;
    return data;
}

}  // namespace

PeerServerProcess::PeerServerProcess(PeerServerOptions options) : options_(std::move(options))
{
    std::vector<std::string> argv = {"node",
                                     std::string(LUMBRANE_TOOLS_DIR) + "/peer-server.js",
                                     "--key",
                                     options_.key,
                                     "--path",
                                     options_.path,
                                     "--open-delay",
                                     std::to_string(options_.openDelay.count()),
                                     "--expire-timeout",
                                     std::to_string(options_.expireTimeout.count())};
    if (options_.tls)
    {
        argv.insert(argv.end(), {"--tls-key", options_.tls->keyFile.string(), "--tls-cert",
                                 options_.tls->certFile.string()});
    }
    child_ = std::make_unique<ChildProcess>(std::move(argv));

    const auto portLine = child_->waitForLine(
        [](const ChildProcess::Line& line) { return line.stream == ChildProcess::Stream::out; },
        std::chrono::seconds(15));
    if (portLine)
    {
        try
        {
            port_ = std::stoi(portLine->text);
        }
        catch (const std::exception&)
        {
        }
    }
    if (port_ <= 0)
    {
        std::string output;
        for (const auto& line : child_->lines())
            output += line.text + "\n";
        throw std::runtime_error("peer-server.js did not report a port:\n" + output);
    }
}

std::string PeerServerProcess::url() const
{
    std::string path = options_.path;
    if (path.empty() || path.back() != '/')
        path += '/';
    return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
           path + "peerjs";
}

size_t PeerServerProcess::mark() const { return child_->lines().size(); }

std::vector<PeerServerProcess::Event> PeerServerProcess::events(const EventPredicate& match,
                                                                size_t from) const
{
    std::vector<Event> found;
    const auto lines = child_->lines();
    for (size_t i = from; i < lines.size(); ++i)
    {
        auto data = eventOf(lines[i]);
        if (data && match(*data))
            found.push_back({lines[i].at, std::move(*data)});
    }
    return found;
}

std::optional<PeerServerProcess::Event> PeerServerProcess::waitForEvent(
    const EventPredicate& match, std::chrono::milliseconds timeout, size_t from) const
{
    const auto line = child_->waitForLine(
        [&](const ChildProcess::Line& candidate) {
            auto data = eventOf(candidate);
            return data && match(*data);
        },
        timeout, from);
    if (!line)
        return std::nullopt;
    return Event{line->at, *eventOf(*line)};
}

std::vector<PeerServerProcess::Event> PeerServerProcess::framesFrom(const std::string& id,
                                                                    size_t from) const
{
    return events(isEvent("frame", id), from);
}

void PeerServerProcess::kill() { child_->kill(); }

PeerServerProcess::EventPredicate PeerServerProcess::isEvent(const std::string& event,
                                                             const std::string& id)
{
    return [event, id](const nlohmann::json& data) {
        const auto field = [&](const char* key) {
            const auto it = data.find(key);
            return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        return field("event") == event && field("id") == id;
    };
}

}  // namespace lumbrane::test
