#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace lumbrane::test {

// A child process with pipes on stdin, stdout and stderr. Output is read line by line on a
// thread of its own and kept with the time each line arrived. The destructor closes stdin,
// gives the child a moment to exit, then kills it, and always reaps it.
class ChildProcess
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Stream
    {
        out,
        err
    };
    struct Line
    {
        Stream stream;
        Clock::time_point at;
        std::string text;
    };
    using LinePredicate = std::function<bool(const Line&)>;

    // argv[0] is looked up on PATH. Throws std::runtime_error when the child cannot start.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::vector<Line> lines() const;

    // The first line, from index `from` on, that matches; nothing when none came within
    // `timeout`. Each line is offered to `match` once, in order.
    std::optional<Line> waitForLine(const LinePredicate& match, std::chrono::milliseconds timeout,
                                    size_t from = 0) const;

    // Writes `line` and a line feed to the child's stdin; false once that is closed.
    bool writeLine(const std::string& line);
    // Closes the child's stdin (a well-behaved child then ends).
    void closeInput();
    // Waits up to `timeout` for the child to end; returns its exit status or nothing.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Ends the child now (SIGKILL) and reaps it; returns its wait status.
    int kill();

private:
    void readOutput(int outFd, int errFd, int stopFd);
    bool reap(bool block);

    pid_t pid_ = -1;
    std::mutex inputMutex_;
    int inFd_ = -1;
    int stopFd_ = -1;  // written to end the reader early
    int stopReadFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Line> lines_;
    std::optional<int> status_;
};

// Runs a command to its end, without a shell; returns its exit code, or -1 when it did not
// finish within `timeout` (it is then killed).
int runCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout);

}  // namespace lumbrane::test
