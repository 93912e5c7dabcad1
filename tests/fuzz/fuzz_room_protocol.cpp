#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "net/BinaryPack.h"
#include "net/JsonRead.h"
#include "room/RoomProtocol.h"

using namespace lumbrane;

namespace {

// Everything the host and a client do with one received room message, relay copy included.
void readAll(const nlohmann::json& message)
{
    const std::string type = readStringOr(message, "type", "");
    (void)isControlMessageType(type);
    // The host relays objects only.
    const auto relayed = message.is_object() ? withSender(message, "lmveltor-sender") : message;
    if (message.is_object() && relayed.value("from", "") != "lmveltor-sender")
        std::abort();
    BinaryPack::Bytes packed;
    try
    {
        BinaryPack::encode(relayed, packed);
    }
    catch (const std::runtime_error&)
    {
        // Text that is not UTF-8 cannot be written; the link drops such a relay.
    }
    (void)relayed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    const std::string name = readNickname(message);
    if (name.size() > maxNicknameBytes)
        std::abort();
    (void)heartbeatAnswer(message);
    const auto entry = peerMetaFromPeerInfo(message);
    (void)countsAsListening(entry);
    (void)refusesBinary(entry);
    (void)countsAsListening(message);
    (void)refusesBinary(message);
    (void)memberPresence(name, &entry);

    // As a member list a client receives, and as what the host would send back.
    (void)parsePeerList(message, "lmveltor-self", "lumbrane-host");
    (void)peerListPresence(message, "lmveltor-self");
    std::map<std::string, std::string> nicknames{{"lmveltor-sender", name}};
    std::map<std::string, nlohmann::json> meta{{"lmveltor-sender", entry}};
    (void)parsePeerList(peerListMessage(nicknames, meta, name, "lumbrane-host", pluginPeerMeta(true)),
                        "lmveltor-self", "lumbrane-host");
}

}  // namespace

// The first byte picks the serialization: even, the input is a JSON text as a JSON-mode link
// receives it; odd, a BinaryPack value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const auto* body = data + 1;
    const size_t length = size - 1;
    if (data[0] % 2 == 0)
    {
        const std::string_view text(reinterpret_cast<const char*>(body), length);
        if (jsonNestedDeeperThan(text))
            return 0;
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded())
            readAll(parsed);
        return 0;
    }
    try
    {
        readAll(BinaryPack::decode(body, length));
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
