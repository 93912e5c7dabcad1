#pragma once

#include <thread>

#include <boost/asio/io_context.hpp>

namespace rtc::impl {

// The library's I/O thread for sockets (WebSocket): one asio io_context shared by every socket.
// Its handlers run one at a time on that thread, so state touched only there needs no lock.
class IoThread
{
public:
    // Started on first use, never destroyed (sockets may still close during process exit).
    static IoThread& instance();

    boost::asio::io_context& context() { return context_; }
    bool isIoThread() const;

private:
    IoThread();
    void run();

    boost::asio::io_context context_{1};
    std::thread::id threadId_;
};

}  // namespace rtc::impl
