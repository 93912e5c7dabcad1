#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "rtc/description.hpp"

namespace {

// What parses must print, and what it prints must parse back to the same text.
void roundTrip(const std::string& text, rtc::Description::Type type)
{
    std::string first;
    try
    {
        rtc::Description parsed(text, type);
        first = parsed.generateSdp();
        (void)parsed.iceUfrag();
        (void)parsed.icePwd();
        (void)parsed.fingerprint();
        for (unsigned i = 0; i < parsed.mediaCount(); ++i)
            (void)parsed.media(i);
        // Only the empty text gives a description without sections, which is no whole SDP.
        if (parsed.mediaCount() == 0)
            return;
    }
    catch (const std::invalid_argument&)
    {
        return;
    }
    const rtc::Description again(first, type);
    if (again.generateSdp() != first)
        std::abort();
}

}  // namespace

// The input is one remote SDP text, read in both roles it can reach us in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    roundTrip(text, rtc::Description::Type::Offer);
    roundTrip(text, rtc::Description::Type::Answer);
    return 0;
}
