#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>

namespace lumbrane {

// The last few ids put in, oldest forgotten first: a memory that a peer cannot grow.
class RecentIds
{
public:
    explicit RecentIds(size_t capacity) : capacity(capacity) {}

    void add(const std::string& id);
    bool contains(const std::string& id) const { return ids.count(id) != 0; }
    void clear();

private:
    size_t capacity;
    std::deque<std::string> order;
    std::set<std::string> ids;
};

}  // namespace lumbrane
