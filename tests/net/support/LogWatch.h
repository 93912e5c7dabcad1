#pragma once

#include <algorithm>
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
        std::vector<Entry> all;
        std::istringstream in(Log::instance().dump());
        for (std::string line; std::getline(in, line);)
        {
            // "HH:MM:SS.mmm [tag ] text"
            if (line.size() < 20)
                continue;
            all.push_back({line.substr(14, 4), line.substr(20)});
        }
        // A busy test can write more than the log keeps: once the mark itself is gone, every
        // line still kept came after it.
        const auto mark = std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.text == marker_; });
        if (mark == all.end())
            return all;
        return {mark + 1, all.end()};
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
