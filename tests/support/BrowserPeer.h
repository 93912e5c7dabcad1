#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"

namespace lumbrane::test {

// Headless Chromium running PeerJS peers (tools/browser/driver.js), driven over JSON lines.
// One instance is one browser page; the destructor ends the browser.
class BrowserPeer
{
public:
    // Throws std::runtime_error when the browser does not come up within `startTimeout`.
    explicit BrowserPeer(std::chrono::milliseconds startTimeout = std::chrono::seconds(30));

    // Runs one page command and returns its result; throws std::runtime_error with the page's
    // error text, or on time-out.
    nlohmann::json call(const std::string& command, nlohmann::json args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The first page event, after the `from`-th output line, that `match` accepts.
    std::optional<nlohmann::json> waitEvent(const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds timeout, size_t from = 0);

    // How many output lines have arrived: a starting point for waitEvent.
    size_t mark() const;

    // Waits until `count` events after `from` match, up to `timeout`; returns those that did.
    std::vector<nlohmann::json> collectEvents(const std::function<bool(const nlohmann::json&)>& match,
                                              size_t count, std::chrono::milliseconds timeout, size_t from = 0);

    // Binary values cross the page boundary as {"$bytes": base64}.
    static nlohmann::json bytes(const std::vector<std::uint8_t>& data);
    static std::vector<std::uint8_t> bytesOf(const nlohmann::json& value);

private:
    ChildProcess process_;
    std::atomic<int> nextId_{1};
};

}  // namespace lumbrane::test
