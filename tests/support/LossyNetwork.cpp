#include "support/LossyNetwork.h"

#include "support/ChildProcess.h"

#include <cstdlib>
#include <stdexcept>

namespace lumbrane::test {
namespace {

constexpr const char* kTable = "lumbrane_loss";
constexpr auto kNftTimeout = std::chrono::seconds(10);

int nft(std::vector<std::string> words)
{
    words.insert(words.begin(), "nft");
    return runCommand(std::move(words), kNftTimeout);
}

}  // namespace

std::string LossyNetwork::unavailableReason()
{
    const char* own = std::getenv("LUMBRANE_OWN_NETNS");
    if (own == nullptr || std::string(own) != "1")
        return "not in a network namespace of its own (run it through tests/support/own-netns.sh)";
    if (nft({"list", "tables"}) != 0)
        return "nftables is not usable here (no nft command, or the kernel has no nf_tables)";
    return {};
}

LossyNetwork::LossyNetwork()
{
    if (!unavailableReason().empty())
        throw std::runtime_error("LossyNetwork: " + unavailableReason());
    nft({"delete", "table", "inet", kTable});
    if (nft({"add", "table", "inet", kTable}) != 0
        || nft({"add", "chain", "inet", kTable, "inp", "{ type filter hook input priority 0 ; }"})
               != 0)
        throw std::runtime_error("LossyNetwork: nft refused the table");
    ready_ = true;
}

LossyNetwork::~LossyNetwork()
{
    if (ready_)
        nft({"delete", "table", "inet", kTable});
}

bool LossyNetwork::setLoss(int perMille)
{
    if (!ready_ || perMille < 0 || perMille > 1000)
        return false;
    if (nft({"flush", "chain", "inet", kTable, "inp"}) != 0)
        return false;
    perMille_ = 0;
    std::vector<std::string> rule{"add", "rule", "inet", kTable, "inp", "meta", "l4proto", "udp"};
    if (perMille < 1000)  // nft refuses a bound as large as the modulus
        rule.insert(rule.end(), {"numgen", "random", "mod", "1000", "lt", std::to_string(perMille)});
    rule.push_back("drop");
    if (perMille > 0 && nft(std::move(rule)) != 0)
        return false;
    perMille_ = perMille;
    return true;
}

bool LossyNetwork::dropLongerThan(int bytes)
{
    if (!ready_ || bytes < 0 || nft({"flush", "chain", "inet", kTable, "inp"}) != 0)
        return false;
    perMille_ = 0;
    // The UDP length counts its 8-byte header.
    return nft({"add", "rule", "inet", kTable, "inp", "meta", "l4proto", "udp", "udp", "length", "gt",
                std::to_string(bytes + 8), "drop"}) == 0;
}

}  // namespace lumbrane::test
