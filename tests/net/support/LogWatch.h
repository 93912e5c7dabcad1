#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "net/Log.h"

namespace lumbrane::test {

// The log lines written after it was made, split into level tag and text.
class LogWatch
{
public:
    struct Entry
    {
        std::string tag;  // "ERR ", "WARN", "info", "dbg "
        std::string text;
    };

    LogWatch() : marker_("log-watch mark " + std::to_string(counter()++)) { Log::info(marker_); }

    std::vector<Entry> entries() const
    {
        std::vector<Entry> found;
        std::istringstream in(Log::instance().dump());
        bool after = false;
        for (std::string line; std::getline(in, line);)
        {
            // "HH:MM:SS.mmm [tag ] text"
            if (line.size() < 20)
                continue;
            Entry entry{line.substr(14, 4), line.substr(20)};
            if (!after)
                after = entry.text == marker_;
            else
                found.push_back(std::move(entry));
        }
        return found;
    }

    // Texts of the lines that begin with `prefix`, in order.
    std::vector<std::string> texts(const std::string& prefix = "") const
    {
        std::vector<std::string> found;
        for (const auto& entry : entries())
            if (entry.text.rfind(prefix, 0) == 0)
                found.push_back(entry.text);
        return found;
    }

    // Position of the first line with this tag and text, or -1.
    int find(const std::string& tag, const std::string& text) const
    {
        const auto all = entries();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].tag == tag && all[i].text == text)
                return static_cast<int>(i);
        return -1;
    }

private:
    static std::atomic<int>& counter()
    {
        static std::atomic<int> next{0};
        return next;
    }

    std::string marker_;
};

}  // namespace lumbrane::test
