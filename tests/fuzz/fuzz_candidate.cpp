#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ice/candidateline.hpp"
#include "rtc/candidate.hpp"

using rtc::impl::CandidateLine;

// The input is one trickled candidate line, as the public type and as the ICE layer read it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto line = CandidateLine::parse(text, &error))
    {
        (void)line->isMdns();
        (void)line->isIpLiteral();
        (void)line->isLoopback();
        (void)rtc::impl::toString(line->type);
    }
    else if (error.empty())
    {
        std::abort();
    }

    try
    {
        rtc::Candidate candidate(text, "0");
        (void)candidate.foundation();
        (void)candidate.type();
        (void)candidate.transportType();
        (void)candidate.family();
        (void)candidate.address();
        (void)candidate.port();
        (void)candidate.isMdns();
        // What one parse prints, a second parse prints the same way.
        const std::string printed = candidate.candidate();
        if (rtc::Candidate(printed, "0").candidate() != printed)
            std::abort();
    }
    catch (const std::invalid_argument&)
    {
    }
    return 0;
}
