#include "support/EventLog.h"

namespace lumbrane::test {

using nlohmann::json;

void EventLog::add(json event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

size_t EventLog::mark() const
{
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<json> EventLog::all(size_t from) const
{
    return matching([](const json&) { return true; }, from);
}

std::vector<json> EventLog::matching(const Match& match, size_t from) const
{
    std::lock_guard lock(mutex_);
    std::vector<json> found;
    for (size_t i = from; i < events_.size(); ++i)
        if (match(events_[i]))
            found.push_back(events_[i]);
    return found;
}

std::vector<json> EventLog::waitFor(const Match& match, size_t count, std::chrono::milliseconds timeout,
                                    size_t from) const
{
    std::unique_lock lock(mutex_);
    std::vector<json> found;
    changed_.wait_for(lock, timeout, [&] {
        found.clear();
        for (size_t i = from; i < events_.size(); ++i)
            if (match(events_[i]))
                found.push_back(events_[i]);
        return found.size() >= count;
    });
    return found;
}

EventLog::Match EventLog::kind(const std::string& kind, const std::string& type)
{
    return [kind, type](const json& e) {
        if (e.value("kind", "") != kind)
            return false;
        return type.empty() || (e.contains("value") && e["value"].is_object() && e["value"].value("type", "") == type);
    };
}

}  // namespace lumbrane::test
