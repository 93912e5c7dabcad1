#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumbrane::test {

// Events reported from other threads, kept in arrival order; every wait has a deadline.
class EventLog
{
public:
    using Match = std::function<bool(const nlohmann::json&)>;

    void add(nlohmann::json event);
    size_t mark() const;
    std::vector<nlohmann::json> all(size_t from = 0) const;
    std::vector<nlohmann::json> matching(const Match& match, size_t from = 0) const;
    // Waits until `count` events after `from` match; returns those that did by then.
    std::vector<nlohmann::json> waitFor(const Match& match, size_t count = 1,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                        size_t from = 0) const;

    // Events whose "kind" is `kind` and, when given, whose "value"'s "type" is `type`.
    static Match kind(const std::string& kind, const std::string& type = "");

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
};

}  // namespace lumbrane::test
