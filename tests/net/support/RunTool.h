#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumbrane::test {

struct ToolResult
{
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 when the tool did not exit by itself
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with `input` on its standard input and waits at most
// `limit`; a tool still running then is killed. Output goes through files, so a tool that
// writes a lot never blocks on a full pipe.
ToolResult runTool(const std::vector<std::string>& argv, const std::string& input,
                   std::chrono::milliseconds limit);

}  // namespace lumbrane::test
