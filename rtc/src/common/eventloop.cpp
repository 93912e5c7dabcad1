#include "common/eventloop.hpp"

#include <glib.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <unordered_map>

#include "common/logging.hpp"

#if defined(__SANITIZE_THREAD__)
#define RTC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RTC_THREAD_SANITIZER 1
#endif
#endif
#ifdef RTC_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace rtc::impl {
namespace {

// GLib hands a posted task to the loop thread under its own futex-based locks, which
// ThreadSanitizer cannot see through; these tell it of that hand-over.
void handOver([[maybe_unused]] void* task)
{
#ifdef RTC_THREAD_SANITIZER
    __tsan_release(task);
#endif
}

void takeOver([[maybe_unused]] void* task)
{
#ifdef RTC_THREAD_SANITIZER
    __tsan_acquire(task);
#endif
}

struct Timers
{
    std::mutex mutex;
    std::unordered_map<EventLoop::TimerId, guint> sources;
    EventLoop::TimerId next = 1;
};

Timers& timers()
{
    static Timers* t = new Timers;
    return *t;
}

struct TimerTask
{
    EventLoop::TimerId id;
    EventLoop::Task task;
};

gboolean runTask(gpointer data)
{
    takeOver(data);
    auto* task = static_cast<EventLoop::Task*>(data);
    try
    {
        (*task)();
    }
    catch (const std::exception& e)
    {
        RTC_LOG_ERROR << "task on network thread threw: " << e.what();
    }
    catch (...)
    {
        RTC_LOG_ERROR << "task on network thread threw";
    }
    return G_SOURCE_REMOVE;
}

void freeTask(gpointer data) { delete static_cast<EventLoop::Task*>(data); }

gboolean runTimer(gpointer data)
{
    auto* timer = static_cast<TimerTask*>(data);
    {
        std::lock_guard lock(timers().mutex);
        if (!timers().sources.erase(timer->id))
            return G_SOURCE_REMOVE;
    }
    runTask(&timer->task);
    return G_SOURCE_REMOVE;
}

void freeTimer(gpointer data) { delete static_cast<TimerTask*>(data); }

gboolean wokenSourceReady(gint fd, GIOCondition condition, gpointer data);

}  // namespace

EventLoop& EventLoop::instance()
{
    static EventLoop* loop = new EventLoop;
    return *loop;
}

EventLoop::EventLoop() : context_(g_main_context_new())
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        RTC_LOG_ERROR << "network thread: no eventfd, woken work will not run";
    else
    {
        GSource* source = g_unix_fd_source_new(wakeFd_, G_IO_IN);
        g_source_set_callback(source, G_SOURCE_FUNC(wokenSourceReady), this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }
    std::promise<std::thread::id> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        pthread_setname_np(pthread_self(), "rtc-net");
        started.set_value(std::this_thread::get_id());
        run();
    });
    threadId_ = ready.get();
    thread_.detach();
}

void EventLoop::run()
{
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop);
}

void EventLoop::queue(Pending& pending)
{
    Pending* head = woken_.load(std::memory_order_relaxed);
    do
        pending.next_ = head;
    while (!woken_.compare_exchange_weak(head, &pending, std::memory_order_release, std::memory_order_relaxed));
    // Only the first of a batch writes: the loop thread takes the whole list at once.
    if (!head && wakeFd_ >= 0)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
}

namespace {

gboolean wokenSourceReady(gint fd, GIOCondition condition, gpointer data)
{
    return gboolean(EventLoop::wokenReady(fd, unsigned(condition), data));
}

}  // namespace

int EventLoop::wokenReady(int fd, unsigned, void* data)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(fd, &count, sizeof count);
    static_cast<EventLoop*>(data)->runWoken();
    return G_SOURCE_CONTINUE;
}

void EventLoop::runWoken()
{
    Pending* list = woken_.exchange(nullptr, std::memory_order_acquire);
    // The list is newest first; serve in the order of waking.
    Pending* ordered = nullptr;
    while (list)
    {
        Pending* following = list->next_;
        list->next_ = ordered;
        ordered = list;
        list = following;
    }
    while (ordered)
    {
        Pending* current = ordered;
        ordered = current->next_;
        current->next_ = nullptr;
        try
        {
            current->runPending();
        }
        catch (const std::exception& e)
        {
            RTC_LOG_ERROR << "woken work on network thread threw: " << e.what();
        }
        catch (...)
        {
            RTC_LOG_ERROR << "woken work on network thread threw";
        }
    }
}

void EventLoop::post(Task task)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* held = new Task(std::move(task));
    handOver(held);
    g_source_set_callback(source, runTask, held, freeTask);
    g_source_attach(source, context_);
    g_source_unref(source);
}

void EventLoop::invokeSync(const Task& task)
{
    if (isLoopThread())
    {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        try
        {
            task();
        }
        catch (...)
        {
            done.set_exception(std::current_exception());
            return;
        }
        done.set_value();
    });
    finished.get();
}

EventLoop::TimerId EventLoop::schedule(std::chrono::milliseconds delay, Task task)
{
    TimerId id;
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, delay.count())));
    {
        std::lock_guard lock(timers().mutex);
        id = timers().next++;
        g_source_set_callback(source, runTimer, new TimerTask{id, std::move(task)}, freeTimer);
        timers().sources[id] = g_source_attach(source, context_);
    }
    g_source_unref(source);
    return id;
}

void EventLoop::cancel(TimerId id)
{
    guint sourceId = 0;
    {
        std::lock_guard lock(timers().mutex);
        auto it = timers().sources.find(id);
        if (it == timers().sources.end())
            return;
        sourceId = it->second;
        timers().sources.erase(it);
    }
    if (GSource* source = g_main_context_find_source_by_id(context_, sourceId))
        g_source_destroy(source);
}

}  // namespace rtc::impl
