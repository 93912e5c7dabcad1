#include "net/CallMetadata.h"

#include "net/JsonRead.h"

namespace lumbrane {

int callFrameSamples(const nlohmann::json& metadata)
{
    constexpr int largestFrameMs = 120;
    const int frameMs = readInt(metadata, "frameMs").value_or(20);
    // Checked before multiplying, so no value can overflow.
    if (frameMs < 1)
        return 960;
    if (frameMs > largestFrameMs)
        return 48 * largestFrameMs;
    return 48 * frameMs;
}

std::size_t callJitterDepth(const nlohmann::json& metadata)
{
    return readStringOr(metadata, "mode", "compatible") == "ultra-low" ? 3 : 4;
}

}  // namespace lumbrane
