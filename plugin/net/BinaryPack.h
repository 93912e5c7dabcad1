#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumbrane {

// The BinaryPack serialization of PeerJS data connections, with the chunk frames that carry
// messages longer than one data-channel message.
class BinaryPack
{
public:
    using Bytes = std::vector<uint8_t>;

    // Encoded messages longer than this travel as chunk frames.
    static constexpr size_t chunkSize = 16300;
    // Containers nested deeper than this fail to decode, so input cannot exhaust the stack.
    static constexpr int maxDepth = 64;

    // Appends the value's bytes; throws std::runtime_error for a value it cannot write.
    static void encode(const nlohmann::json& value, Bytes& out);
    // The first value in the bytes; throws std::runtime_error on malformed input.
    static nlohmann::json decode(const uint8_t* data, size_t size);
    // One byte vector per binary message to send; a chunked message takes the counter's value
    // as its id and advances the counter.
    static std::vector<Bytes> encodeChunked(const nlohmann::json& value, uint32_t& counter);

    // Puts received chunk frames together again; one per data link, fed one message at a time.
    class ChunkAssembler
    {
    public:
        // What one link may hold of incomplete messages; beyond either, the message fed least
        // recently is dropped (a frame lost on an unreliable channel never arrives).
        static constexpr size_t maxPendingMessages = 128;
        static constexpr size_t maxPendingBytes = 16 * 1024 * 1024;

        // A whole message (a value that is no chunk frame passes straight through), or nothing.
        std::optional<nlohmann::json> feed(nlohmann::json value);

        size_t pendingMessages() const { return pending.size(); }
        size_t pendingBytes() const { return heldBytes; }

    private:
        struct Pending
        {
            std::map<uint32_t, Bytes> frames;
            uint32_t total = 0;
            size_t bytes = 0;
            uint64_t lastFed = 0;
        };

        void drop(std::map<uint32_t, Pending>::iterator entry);
        void enforceBounds(uint32_t current);

        std::map<uint32_t, Pending> pending;
        size_t heldBytes = 0;
        uint64_t feeds = 0;
    };

private:
    class Reader;

    static void encodeValue(const nlohmann::json& value, Bytes& out);
    static void writeHeader(uint8_t fixBase, uint8_t form16, uint8_t form32, size_t n, Bytes& out);
    static void writeString(const std::string& text, Bytes& out);
    static void writeRaw(const uint8_t* data, size_t size, Bytes& out);
    static void writeInteger(int64_t v, Bytes& out);
    static void writeU8(uint8_t v, Bytes& out);
    static void writeU32(uint32_t v, Bytes& out);
    static void writeU64(uint64_t v, Bytes& out);
};

}  // namespace lumbrane
