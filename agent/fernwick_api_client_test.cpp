/*
 * Runs the client against a simulated softphone and compares the commands the peer receives, the
 * IMMs that come out and the log. The fixture supplies the peer and the attach step, and Answer()
 * plays the peer's reply by calling the engine's message handler directly. Tests take EventCount()
 * after their set-up and read Commands(from), so that only what follows is compared. Started() has
 * to hold before the steps run; the version test works without an attach.
 */
#include "agent/fernwick_api_client.h"

#include <gtest/gtest.h>

#include "agent/fernwick_message_engine.h"
#include "agent/softphone_peer_test_support.h"
#include "common/log_capture.h"
#include "platform/desktop/common_dialogs.h"
#include "platform/desktop/window.h"

namespace {

using mirel::sim::PeerEvent;

class FernwickFixture : public mirel::agent_testing::SoftphonePeerFixture<CFernwickApiClient> {
  public:
    FernwickFixture()
        : SoftphonePeerFixture("fernwick", [](CFernwickApiClient& client, HWND peer) {
              Answer(client, peer, FERNWICK_ATTACH_SUCCESS);
          }) {}
    static void Answer(CFernwickApiClient& client, HWND peer, LPARAM status) {
        // The number of the attach message is registered at run time, so the engine is asked for
        // it. The peer's window travels in wparam, where the handler looks for it.
        CFernwickMessageEngine* engine = client.FernwickEngine();
        engine->OnApiServerWindowMessage(engine->FernwickAttachMessage(), peer, status);
    }
    CFernwickApiClient& Client() { return Client_(); }
};

// Connect: Fernwick's version query and protocol 1, the devices without
// numbered variants, the lists; all unconverted, as the peer holds them.
TEST(FernwickClient, ConnectsWithItsOwnCommands) {
    FernwickFixture f;
    ASSERT_TRUE(f.Started());
    f.Attach();
    const std::vector<std::string> commands = f.Commands();
    // The first two and last two commands are checked by position, with room for audio commands
    // between them; the assert keeps the indexes below in range.
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], "get Fernwickversion");
    EXPECT_EQ(commands[1], "protocol 1");
    EXPECT_EQ(commands[commands.size() - 2], "search voicemails");
    EXPECT_EQ(commands.back(), "search friends");
    for (const std::string& c : commands) EXPECT_EQ(c.find(" ("), std::string::npos) << c;
    EXPECT_TRUE(f.Peer().Violations().empty());
}

// Attach answer 1 detaches (status bits cleared, empty devices still sent to
// Fernwick, disconnected) but Fernwick's window stays known; 2 discovers again.
TEST(FernwickClient, AttachStatusOneDetachesAndKeepsTheWindow) {
    FernwickFixture f;
    ASSERT_TRUE(f.Started());
    f.Attach();
    const size_t from = f.EventCount();
    LogCapture log;
    FernwickFixture::Answer(f.Client(), f.Peer().Window(), FERNWICK_ATTACH_NOT_AVAILABLE);
    EXPECT_TRUE(log.Has("!!! Fernwick API not available"));
    // OnApiServerDetach() clears the attached bit itself, and the disconnect it calls clears the
    // connected one.
    EXPECT_EQ(
        f.Client().GetConnectionStatus() & (STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED),
        0u);
    EXPECT_EQ(f.Client().GetMessageEngine()->GetSoftphoneWindow(), f.Peer().Window());
    EXPECT_EQ(f.Commands(from), (std::vector<std::string>{"set audio_in ", "set audio_out "}));
    EXPECT_EQ(f.Imms().back(), "3 1 2");
}

TEST(FernwickClient, NotificationsKeysAndEvents) {
    // Steps that begin with "> " are lines from the softphone; the "key", "voip" and "event" steps
    // play the agent's side. For a call, an IMM starts with 0, the status code and the call id: "0
    // 5 3" is call 3 in progress.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> imms;
        std::vector<std::string> commands;
    };
    // In the keys row 1 and 2 are collected, '*' dials them as "CALL 12", and 5 goes out as a key
    // because call 3 is in progress by then. In the events row status 12 gives "hook on" and then
    // the finished line, while status 9 with id 0 gives only "hook on".
    const std::vector<Case> cases = {
        {"unplaced is sent", {"> CALL 7 STATUS UNPLACED"}, {"0 1 7"}, {}},
        {"vm words and earlymedia send nothing",
         {"> call 7 status vm_sent", "> call 7 status vm_failed", "> call 7 status vm_cancelled",
          "> call 7 status earlymedia"},
         {},
         {}},
        {"refused is always sent", {"voip 2", "> call 7 status refused"}, {"0 11 7"}, {}},
        {"a pstn call rings with number and handle",
         {"> call 12 status ringing", "> call 12 type incoming_pstn",
          "> call 12 partner_handle +4930555", "> call 12 pstn_number +4930555"},
         {"0 4 12 '4930555' '+4930555'"},
         {"get call 12 type", "get call 12 partner_handle", "get call 12 pstn_number"}},
        {"do-not-disturb holds a peer-to-peer ring back, online does not send it later",
         {"> userstatus dnd", "> call 12 status ringing", "> call 12 type incoming_p2p",
          "> call 12 partner_handle ann", "> userstatus online"},
         {"3 1 1"},
         {"get call 12 type", "get call 12 partner_handle"}},
        {"protocol asks for the current user, whose answer is ignored",
         {"> protocol 5", "> currentuserhandle me", "> voicemails 1"},
         {},
         {"get currentuserhandle"}},
        {"keys: a call dialled, a key in a call",
         {"voip 0", "key 1", "key 2", "key *", "> call 3 status routing",
          "> call 3 status inprogress", "key 5"},
         {"0 2 3", "0 5 3"},
         {"CALL 12", "BTN_PRESSED 5"}},
        {"call events: finished says hook on, the ringing word goes out",
         {"event 5 12", "event 7 12", "event 4 12", "event 12 12", "event 9 0"},
         {},
         {"SET CALL 12 Status inprogress", "SET CALL 12 Status onhold",
          "SET CALL 12 Status ringing", "hook on", "SET CALL 12 Status finished", "hook on"}},
        {"errors as Skype's", {"> error 92", "> error 50"}, {"2 9 0"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, so that no call, dial string or user status carries over.
        FernwickFixture f;
        ASSERT_TRUE(f.Started());
        f.Attach();
        f.Imms().clear();
        const size_t from = f.EventCount();
        for (const std::string& step : c.steps) f.Step(step);
        // Whole lists are compared: order counts, and an empty list means that nothing may be
        // sent.
        EXPECT_EQ(f.Imms(), c.imms);
        EXPECT_EQ(f.Commands(from), c.commands);
    }
}

// Disconnecting during a call: "set call <id> status finished", but the call
// id, the call state and the dial string stay; SetAudioDevice(0) still names
// the adapter's devices.
TEST(FernwickClient, DisconnectInACallKeepsTheCall) {
    FernwickFixture f;
    ASSERT_TRUE(f.Started());
    f.Attach();
    f.Step("> call 9 status ringing");
    f.Step("> call 9 status inprogress");
    f.Step("key 4");
    // Counted after the key, whose own BTN_PRESSED would otherwise be the first command.
    const size_t from = f.EventCount();
    f.Client().OnApiServerDisconnect();
    const std::vector<std::string> commands = f.Commands(from);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands[0], "set call 9 status finished");
    EXPECT_EQ(f.Client().Call().CallId.load(), 9u);
    // OnApiServerDisconnect() only reads the state, so the call still counts as in progress.
    EXPECT_EQ(f.Client().Call().State.load(), CALL_STATUS_INPROGRESS);
    EXPECT_EQ(f.Client().GetDialString(), "4");
}

// The version answer in any letter case reaches the version check: a version
// below MinSoftphoneVersion shows the box with Fernwick's text.
TEST(FernwickClient, VersionInCapitalsIsChecked) {
    FernwickFixture f;
    ASSERT_TRUE(f.Started());
    CAgentSettings settings;
    // With 3 as the first number, 2.9.1 is too old and 3.0 is not, so the two answers below make
    // one box.
    settings.MinSoftphoneVersion[0] = 3;
    f.Client().SetConfig(&settings);
    std::vector<std::string> boxes;
    mirel::desktop::SetResponder([&boxes](const mirel::desktop::BoxRequest& request) {
        boxes.push_back(request.text);
        return mirel::desktop::BoxAnswer{IDOK, ""};
    });
    LogCapture log;
    f.Step("> FERNWICKVERSION 2.9.1");
    f.Step("> FernwickVersion 3.0");
    // The responder holds a reference to boxes, so it is taken out before that vector goes.
    mirel::desktop::SetResponder(nullptr);
    EXPECT_TRUE(log.Has("Fernwick Version 2.9.1 "));
    EXPECT_EQ(boxes, std::vector<std::string>{
                         "Your Fernwick version is old, please update Fernwick version"});
}

}  // namespace
