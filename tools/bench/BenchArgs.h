#pragma once

// Command lines of the form "--name N --other N": each name sets one whole number.

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace bench {

// False on an unknown name, a missing or malformed number, or one outside 1..max.
inline bool parseCounts(int argc, char** argv, std::initializer_list<std::pair<const char*, long*>> counts, long max)
{
    for (int i = 1; i < argc; i += 2)
    {
        long* target = nullptr;
        for (const auto& [name, value] : counts)
            if (std::strcmp(argv[i], name) == 0)
                target = value;
        if (!target || i + 1 >= argc)
            return false;
        char* end = nullptr;
        const long value = std::strtol(argv[i + 1], &end, 10);
        if (*end != '\0' || value < 1 || value > max)
            return false;
        *target = value;
    }
    return true;
}

}  // namespace bench
