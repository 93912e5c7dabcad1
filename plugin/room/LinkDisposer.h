#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumbrane {

// Destroys the links a room has let go of on a thread of its own. A link's destruction
// waits for any of its handlers still running, and those take the room's mutex, so no
// thread that holds that mutex, runs inside one of the link's callbacks or sends audio
// may do it.
class LinkDisposer
{
public:
    LinkDisposer();
    ~LinkDisposer();
    LinkDisposer(const LinkDisposer&) = delete;
    LinkDisposer& operator=(const LinkDisposer&) = delete;

    // Any thread, any lock held: the object is destroyed soon, on the disposer's thread.
    template <typename Link>
    void dispose(std::unique_ptr<Link> link)
    {
        if (link)
            hand(std::shared_ptr<void>(std::move(link)));
    }

    // Returns once everything handed over before the call has been destroyed. Not to be
    // called with the room's mutex held.
    void drain();

private:
    void hand(std::shared_ptr<void> object);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<void>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lumbrane
