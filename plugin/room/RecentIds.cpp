#include "room/RecentIds.h"

namespace lumbrane {

void RecentIds::add(const std::string& id)
{
    if (capacity == 0 || !ids.insert(id).second)
        return;
    order.push_back(id);
    if (order.size() > capacity)
    {
        ids.erase(order.front());
        order.pop_front();
    }
}

void RecentIds::clear()
{
    order.clear();
    ids.clear();
}

}  // namespace lumbrane
