#include "room/LinkDisposer.h"

namespace lumbrane {

LinkDisposer::LinkDisposer() : thread_([this] { run(); }) {}

LinkDisposer::~LinkDisposer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LinkDisposer::hand(std::shared_ptr<void> object)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(object));
    }
    wake_.notify_one();
}

void LinkDisposer::drain()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void LinkDisposer::run()
{
    std::unique_lock lock(mutex_);
    for (;;)
    {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            break;
        std::vector<std::shared_ptr<void>> batch;
        batch.swap(queue_);
        busy_ = true;
        lock.unlock();
        batch.clear();
        lock.lock();
        busy_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

}  // namespace lumbrane
