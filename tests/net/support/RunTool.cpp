/*
 * Runs an external program with its standard streams tied to files in a fresh temporary directory.
 * Input is written before the spawn, the child is polled until it ends or time runs out, and its
 * output is read back before the directory is removed.
 */
#include "net/support/RunTool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace lumbrane::test {
namespace {

std::string readWhole(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& argv, const std::string& input,
                   std::chrono::milliseconds limit)
{
    ToolResult result;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumbrane-tool-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable string.
    if (!mkdtemp(pattern.data()))
        return result;
    const std::filesystem::path dir = pattern;
    const auto inFile = (dir / "in").string();
    const auto outFile = (dir / "out").string();
    const auto errFile = (dir / "err").string();
    // The temporary stream closes at the end of this statement, so the input is flushed before the
    // child opens it.
    std::ofstream(inFile, std::ios::binary) << input;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    const int create = O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), create, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), create, 0600);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0)
    {
        result.started = true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, so 0 after the loop means the
        // deadline passed.
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0)
        {
            result.timedOut = true;
            kill(pid, SIGKILL);
            // Reaps the killed child so no zombie remains; exitCode stays -1.
            waitpid(pid, &status, 0);
        }
        else if (done == pid && WIFEXITED(status))
        {
            result.exitCode = WEXITSTATUS(status);
        }
        result.out = readWhole(outFile);
        result.err = readWhole(errFile);
    }
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing and losing the result.
    std::filesystem::remove_all(dir, ignored);
    return result;
}

}  // namespace lumbrane::test
