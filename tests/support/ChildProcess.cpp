#include "support/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumbrane::test {

namespace {

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv)
{
    if (argv.empty())
        throw std::invalid_argument("ChildProcess: empty command");
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);

    // Spawned, not forked: a fork copies this whole process and holds up its other threads
    // (a test's audio callbacks among them) for tens of milliseconds.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int code = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    inFd_ = in[1];
    if (code != 0)
    {
        ::close(out[0]);
        ::close(err[0]);
        closeFd(inFd_);
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(code));
    }

    // The read end stays open until the reader is joined, so waking it never raises SIGPIPE.
    int stop[2];
    makePipe(stop);
    stopReadFd_ = stop[0];
    stopFd_ = stop[1];
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] {
        readOutput(outFd, errFd, stopReadFd_);
        ::close(outFd);
        ::close(errFd);
    });
}

ChildProcess::~ChildProcess()
{
    closeInput();
    if (!waitForExit(std::chrono::seconds(2)))
        kill();
    if (stopFd_ >= 0)
    {
        const char byte = 0;
        [[maybe_unused]] auto written = ::write(stopFd_, &byte, 1);
    }
    if (reader_.joinable())
        reader_.join();
    closeFd(stopFd_);
    closeFd(stopReadFd_);
}

void ChildProcess::readOutput(int outFd, int errFd, int stopFd)
{
    std::string pending[2];
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int open = 2;
    while (open > 0)
    {
        if (::poll(fds, 3, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[2].revents)
            return;
        for (int i = 0; i < 2; ++i)
        {
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
            {
                if (got < 0 && errno == EINTR)
                    continue;
                fds[i].fd = -1;
                --open;
                continue;
            }
            pending[i].append(buffer, static_cast<size_t>(got));
            for (size_t end = pending[i].find('\n'); end != std::string::npos;
                 end = pending[i].find('\n'))
            {
                Line line{i == 0 ? Stream::out : Stream::err, Clock::now(), pending[i].substr(0, end)};
                pending[i].erase(0, end + 1);
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(std::move(line));
                }
                changed_.notify_all();
            }
        }
    }
}

std::vector<ChildProcess::Line> ChildProcess::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

std::optional<ChildProcess::Line> ChildProcess::waitForLine(const LinePredicate& match,
                                                            std::chrono::milliseconds timeout,
                                                            size_t from) const
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    size_t next = from;
    while (true)
    {
        for (; next < lines_.size(); ++next)
            if (match(lines_[next]))
                return lines_[next];
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size())
            return std::nullopt;
    }
}

bool ChildProcess::writeLine(const std::string& line)
{
    // A child that died must fail the write, not kill the test with SIGPIPE.
    static const bool ignored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
    std::lock_guard lock(inputMutex_);
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size())
    {
        if (inFd_ < 0)
            return false;
        const ssize_t n = ::write(inFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeInput()
{
    std::lock_guard lock(inputMutex_);
    closeFd(inFd_);
}

bool ChildProcess::reap(bool block)
{
    if (status_)
        return true;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == pid_ || done < 0)
    {
        status_ = done == pid_ ? status : -1;
        return true;
    }
    return false;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!reap(false))
    {
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int ChildProcess::kill()
{
    if (!status_)
    {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    return *status_;
}

int runCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout)
{
    ChildProcess child(std::move(argv));
    child.closeInput();
    const auto status = child.waitForExit(timeout);
    if (!status)
    {
        child.kill();
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace lumbrane::test
