#include "room/RoomSession.h"

#include <algorithm>
#include <thread>

#include "net/DataLink.h"
#include "net/RandomId.h"

namespace lumbrane {

std::string newStreamId() { return "as_" + randomId(8); }

SignalingClient::Options roomSignalingOptions(const RoomOptions& options, const std::string& peerId,
                                              std::chrono::milliseconds rejoinFor)
{
    SignalingClient::Options signalingOptions;
    signalingOptions.url = options.serverUrl;
    signalingOptions.key = options.key;
    signalingOptions.id = peerId;
    signalingOptions.insecure = options.skipTlsVerify;
    signalingOptions.rejoinFor = rejoinFor;
    return signalingOptions;
}

void awaitQueuedSends(const std::vector<const DataLink*>& links, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto busy = [&] {
        return std::any_of(links.begin(), links.end(), [](const DataLink* link) { return link->bufferedAmount() > 0; });
    };
    while (busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace lumbrane
