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
    // nft refuses "lt 1000" against a draw of 0-999: losing all is a rule without the draw.
    std::vector<std::string> rule{"add", "rule", "inet", kTable, "inp", "meta", "l4proto", "udp"};
    if (perMille < 1000)
        rule.insert(rule.end(), {"numgen", "random", "mod", "1000", "lt", std::to_string(perMille)});
    rule.push_back("drop");
    if (perMille > 0 && nft(rule) != 0)
        return false;
    perMille_ = perMille;
    return true;
}

}  // namespace lumbrane::test
