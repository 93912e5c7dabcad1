#include "ws/iothread.hpp"

#include <pthread.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "common/logging.hpp"

namespace rtc::impl {

IoThread& IoThread::instance()
{
    static IoThread* thread = new IoThread;
    return *thread;
}

IoThread::IoThread()
{
    std::thread thread([this] { run(); });
    threadId_ = thread.get_id();
    thread.detach();
}

bool IoThread::isIoThread() const { return std::this_thread::get_id() == threadId_; }

void IoThread::run()
{
    pthread_setname_np(pthread_self(), "rtc-io");
    auto work = boost::asio::make_work_guard(context_);
    // A handler that throws must not end the thread every socket depends on.
    for (;;)
    {
        try
        {
            context_.run();
            return;
        }
        catch (const std::exception& e)
        {
            RTC_LOG_ERROR << "task on I/O thread threw: " << e.what();
        }
        catch (...)
        {
            RTC_LOG_ERROR << "task on I/O thread threw";
        }
    }
}

}  // namespace rtc::impl
