#pragma once

#include "EditorFixture.h"
#include "room/RoomOptions.h"
#include "support/PeerServerProcess.h"

namespace editortest {

// The editor's fixture with one real PeerJS server on loopback for the whole suite, and every
// peer connection kept to loopback candidates.
class EditorRoomFixture : public EditorFixture
{
protected:
    static void SetUpTestSuite()
    {
        lumbrane::setRtcConfigurationAdjuster([](rtc::Configuration& c) { c.enableLoopbackOnly = true; });
        server = new lumbrane::test::PeerServerProcess();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
        lumbrane::setRtcConfigurationAdjuster(nullptr);
    }

    static lumbrane::ConnectSettings roomSettings(bool create, bool approval = true)
    {
        lumbrane::ConnectSettings s;
        s.serverUrl = juce::String(server->url());
        s.createRoom = create;
        s.requireApproval = approval;
        return s;
    }

    // The editor's processor hosts a room on the suite's server, registered when this returns.
    void hostRoom(bool approval = true)
    {
        processor->engine.connect(roomSettings(true, approval));
        ASSERT_TRUE(pumpUntil([&] { return processor->engine.isConnected(); }, 15s))
            << processor->engine.getStatusText();
    }

    // guest joins the room the editor's processor hosts, connected when this returns.
    void joinGuest(LumbraneVeltorProcessor& guest, bool approval)
    {
        auto joining = roomSettings(false, approval);
        joining.roomCode = processor->engine.getRoomCode();
        guest.engine.connect(joining);
        ASSERT_TRUE(pumpUntil([&] { return guest.engine.isConnected(); }, 15s)) << guest.engine.getStatusText();
    }

    inline static lumbrane::test::PeerServerProcess* server = nullptr;
};

}  // namespace editortest
