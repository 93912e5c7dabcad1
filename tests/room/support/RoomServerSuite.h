#pragma once

#include <gtest/gtest.h>

#include <rtc/configuration.hpp>

#include "room/RoomOptions.h"
#include "support/PeerServerProcess.h"

namespace lumbrane::test {

// One real PeerJS server on loopback for a whole suite of room tests, with every peer
// connection the rooms make kept to loopback candidates.
class RoomServerSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
        server = new PeerServerProcess();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
        setRtcConfigurationAdjuster(nullptr);
    }

    inline static PeerServerProcess* server = nullptr;
};

}  // namespace lumbrane::test
