#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/CallMetadata.h"
#include "net/DataLink.h"
#include "net/JsonRead.h"
#include "net/Log.h"
#include "net/SignalingClient.h"
#include "net/SignalingPayloads.h"
#include "room/CallConfig.h"
#include "room/RoomOptions.h"

using namespace lumbrane;

namespace {

// Everything a room does with a broker message before any link sees it.
void readAll(const nlohmann::json& message)
{
    if (jsonNestedDeeperThan(message.dump()))
        std::abort();
    (void)readSource(message);
    (void)readStringOr(message, "type", "");
    static const DataLink link;
    (void)link.matches(message);
    const auto* payload = readPayload(message);
    if (!payload)
        return;
    (void)readOfferKind(*payload);
    (void)readConnectionId(*payload);
    (void)readSdp(*payload);
    (void)readSerialization(*payload);
    (void)readCandidateLine(*payload);
    (void)readCandidateMid(*payload);
    const auto metadata = readMetadata(*payload);
    (void)callFrameSamples(metadata);
    (void)callJitterDepth(metadata);
    if (const auto call = incomingCallConfig(RoomOptions{}, message))
    {
        (void)callFrameSamples(call->metadata);
        (void)call->metadata.dump();
    }
}

}  // namespace

// The input is one text frame from the signalling server, handed to a client that is not
// connected, whose message callback reads it the way the rooms do.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SignalingClient* client = [] {
        // A full log drops a line for each it takes, so its lines do not look like leaks to
        // libFuzzer (which then checks for leaks after every input).
        for (int i = 0; i < 2000; ++i)
            Log::info("fuzz: filler");
        auto* made = new SignalingClient;
        made->onMessage = readAll;
        return made;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A registration starts the heartbeat thread, which costs a thousand other inputs; the
    // unit tests cover it.
    if (text.find("OPEN") != std::string::npos)
        return 0;
    client->handleMessage(text);
    return 0;
}
