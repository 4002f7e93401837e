/*
 * Runs the ThinkIt client against a scripted peer and compares the IMMs sent to the state machine
 * and the commands sent to ThinkIt with expected lists. The fixture fakes the attach by calling
 * the engine's window handler directly; the last test goes through the real discover broadcast and
 * attach answer. Between them a table of short step scripts covers notifications, keys and call
 * events, and a separate test covers message lengths. The order of steps matters, since calls,
 * contacts, typed digits and protocol version carry over from one step to the next within a case.
 */
#include "agent/thinkit_api_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "agent/softphone_peer_test_support.h"
#include "agent/thinkit_message_engine.h"
#include "common/log_capture.h"
#include "platform/clock/clock.h"
#include "platform/desktop/desktop_test_support.h"
#include "platform/desktop/window.h"
#include "protocol/imm_codes.h"
#include "sim/softphones/scripted_softphone.h"

namespace {

using mirel::sim::PeerEvent;

class ThinkItFixture : public mirel::agent_testing::SoftphonePeerFixture<CThinkItApiClient> {
  public:
    // The lambda stands for ThinkIt's attach answer: the registered attach message, the peer's
    // window as wparam and status 0 as lparam. The engine takes that window as the target of its
    // commands, which is how they reach the peer.
    ThinkItFixture()
        : SoftphonePeerFixture("thinkit", [](CThinkItApiClient& client, HWND peer) {
              client.Engine()->OnApiServerWindowMessage(client.Engine()->AttachMessage(), peer,
                                                        THINKIT_ATTACH_SUCCESS);
          }) {}
    CThinkItApiClient& Client() { return Client_(); }
};

// Attach: "protocol 1", the adapter's devices (none here: empty names are
// not sent), AgentConnectedToVoip; the peer's bytes are the text and its
// NUL, unconverted.
TEST(ThinkItClient, AttachSendsProtocolOneAndConnects) {
    ThinkItFixture f;
    ASSERT_TRUE(f.Started());
    // Set up before Attach, as the line looked for below is logged during the attach.
    LogCapture log;
    f.Attach();
    EXPECT_EQ(
        f.Client().GetConnectionStatus() & (STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED),
        STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED);
    // Stops the test here if nothing was sent, since the lines below index the first element.
    ASSERT_FALSE(f.Commands().empty());
    EXPECT_EQ(f.Commands()[0], "protocol 1");
    // The text is compared with its closing NUL, which is part of the bytes sent.
    EXPECT_EQ(f.Peer().Events()[0].bytes, std::string("protocol 1") + '\0');
    // The agent status is the last thing OnApiServerConnect sends, so it is the last IMM. "3 1 1"
    // is connected; the detach below ends with "3 1 2".
    EXPECT_EQ(f.Imms().back(), "3 1 1");
    EXPECT_TRUE(log.Has("API server connected!"));
    EXPECT_TRUE(f.Peer().Violations().empty());
    // Attach status 3 detaches: "set audio_in ", "set audio_out " first.
    f.Client().Engine()->OnApiServerWindowMessage(f.Client().Engine()->AttachMessage(),
                                                  f.Peer().Window(), THINKIT_ATTACH_NOT_AVAILABLE);
    // No call is up at this point, so the disconnect sends no "set call" and the two empty audio
    // commands are the last ones, input before output.
    const std::vector<std::string> after = f.Commands();
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], "set audio_in ");
    EXPECT_EQ(after.back(), "set audio_out ");
    EXPECT_EQ(f.Imms().back(), "3 1 2");
    EXPECT_EQ(f.Client().GetConnectionStatus() & STATUS_SOFTPHONE_CONNECTED, 0u);
}

// Notifications, keys and call events: what goes to the state machine and
// what goes to ThinkIt, per case, after the attach.
TEST(ThinkItClient, NotificationsKeysAndEvents) {
    // A step starting with ">" is a notification from ThinkIt, "key" a telephone key, "event" a
    // status and a call id from the state machine, "voip" the phone connection. An expected IMM
    // reads type, code and info, then both texts if there are any: "0 4 12" is the ringing event
    // of call 12.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> imms;
        std::vector<std::string> commands;
    };
    // Codes seen in the cases: 1 unplaced, 4 ringing, 5 in progress, 7 local hold, 8 remote hold,
    // 9 finished, 12 busy, 14 off hold. "event 9 0" and "event 6 12" expect no command: the first
    // has no call id, the second a status that OnCallEvent does not pass on.
    const std::vector<Case> cases = {
        {"capitals are lowered", {"> CALL 12 STATUS RINGING"}, {"0 4 12"}, {}},
        {"earlymedia sends nothing, unplaced keeps the state but is sent",
         {"> call 12 status ringing", "> call 12 status earlymedia", "> call 12 status unplaced"},
         {"0 4 12", "0 1 12"},
         {}},
        {"refused in voice-mail connection is not sent",
         {"voip 2", "> call 3 status refused"},
         {},
         {}},
        {"incoming pstn rings without caller strings",
         {"> call 12 status ringing", "> call 12 type incoming_pstn"},
         {"0 4 12", "0 4 12"},
         {}},
        {"protocol 1: the partner handle is the caller, the rest of the text",
         {"> protocol 1", "> call 12 status ringing", "> call 12 partner_handle Ann Lee"},
         {"0 4 12", "0 4 12 'ann lee' ''"},
         {}},
        {"protocol 5: the partner's speed dial; another contact's answer is not the caller's",
         {"> protocol 5", "> users bob", "> call 12 status ringing",
          "> call 12 partner_handle alice", "> user bob speeddial 7",
          "> user alice speeddial +4930555"},
         {"0 4 12", "0 4 12 '4930555' 'alice'"},
         {"get user bob onlinestatus", "get user bob speeddial", "get user alice speeddial"}},
        {"do-not-disturb holds the ringing back",
         {"> userstatus dnd", "> call 12 status ringing", "> call 12 partner_handle ann"},
         {"0 4 12"},
         {}},
        {"userstatus offline twice is sent twice, connstatus offline once",
         {"> userstatus offline", "> userstatus offline", "> connstatus online",
          "> connstatus offline", "> connstatus offline"},
         {"3 1 2", "3 1 2", "3 1 1", "3 1 2"},
         {}},
        {"speed dial 7 with no such contact", {"key 7", "key *"}, {"2 9 0"}, {}},
        // The last contact's presence known: the contact list ends the start-up.
        {"speed dial of an offline contact",
         {"> users bob", "> user bob onlinestatus offline", "> user bob speeddial 7", "key 7",
          "key *"},
         {"3 1 1", "2 9 0"},
         {"get user bob onlinestatus", "get user bob speeddial"}},
        {"speed dial of an online contact calls",
         {"> users bob", "> user bob onlinestatus online", "> user bob speeddial 7", "key 7",
          "key *"},
         {"3 1 1"},
         {"get user bob onlinestatus", "get user bob speeddial", "CALL 7"}},
        {"three digits on the pstn side are a number",
         {"key 5", "key 5", "key 5", "key *"},
         {},
         {"CALL 555"}},
        {"voip side dials whatever was typed", {"voip 0", "key 4", "key *"}, {}, {"CALL 4"}},
        {"a busy call still lets the next one be dialled",
         {"> call 8 status ringing", "> call 8 status busy", "voip 0", "key 2", "key *"},
         {"0 4 8", "0 12 8"},
         {"CALL 2"}},
        {"a key during a call goes to ThinkIt; a digit out of band comes back",
         {"> call 5 status ringing", "> call 5 status inprogress", "key 4", "> call 5 dtmf 3"},
         {"0 4 5", "0 5 5", "3 3 5 '3' ''"},
         {"set call 5 dtmf 4"}},
        {"call events to ThinkIt",
         {"event 14 12", "event 7 12", "event 8 12", "event 9 12", "event 9 0", "event 6 12"},
         {},
         {"SET CALL 12 Status inprogress", "SET CALL 12 Status onhold",
          "SET CALL 12 Status remotehold", "SET CALL 12 Status finished"}},
        {"errors 91, 92, 94 and failure reason 3 reach the state machine",
         {"> error 50", "> error 9", "> error 91", "> call 4 failurereason 3",
          "> call 4 failurereason 2"},
         {"2 9 0", "2 9 4"},
         {}},
        {"pong, audio acknowledgements and unknown words change nothing",
         {"> pong", "> audio_in ok", "> audio_out x", "> voicemails 1 2", "> bogus 1",
          "> call 1 bogus", "> call"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that no call, contact or protocol version is left from
        // the one before.
        ThinkItFixture f;
        ASSERT_TRUE(f.Started());
        f.Attach();
        // The attach has already produced IMMs and commands. The IMMs are cleared and the commands
        // counted from here, so that the lists hold only what the steps caused.
        f.Imms().clear();
        const size_t from = f.EventCount();
        for (const std::string& step : c.steps) f.Step(step);
        // Lists are compared whole, so an extra, missing or reordered entry fails the case.
        EXPECT_EQ(f.Imms(), c.imms);
        EXPECT_EQ(f.Commands(from), c.commands);
    }
}

// A notification is read up to its NUL and never past cbData: a text
// without a NUL within cbData is cut there.
TEST(ThinkItClient, NotificationsStayWithinCbData) {
    ThinkItFixture f;
    ASSERT_TRUE(f.Started());
    f.Attach();
    f.Imms().clear();
    const char bytes[] = {'c', 'a', 'l', 'l', ' ', '9', ' ', 's', 't', 'a', 't', 'u',
                          's', ' ', 'r', 'i', 'n', 'g', 'i', 'n', 'g', 'X', 'Y'};
    // The text is 21 characters long and the array 23. If the client read past cbData, the status
    // word would become "ringingxy", which is no known word, and no ringing event would come.
    COPYDATASTRUCT cds{0, 21, const_cast<char*>(bytes)};  // "call 9 status ringing", no NUL
    f.Client().OnApiServerMessage(&cds);
    EXPECT_EQ(f.Imms(), std::vector<std::string>{"0 4 9"});
    // A message without data and a null message must both be ignored; the count stays at the one
    // event from above.
    COPYDATASTRUCT empty{0, 0, nullptr};
    f.Client().OnApiServerMessage(&empty);
    f.Client().OnApiServerMessage(nullptr);
    EXPECT_EQ(f.Imms().size(), 1u);
}

// The handshake over the desktop: the client sends its discover (the peer
// holds that against a post), the peer's attach answer 0 attaches it.
TEST(ThinkItClient, DiscoverIsSentAndAnswered) {
    mirel::desktop::testing::PrivatePipeDir();
    CThinkItApiClient client;
    client.SetAdapterTransport([](uint32_t, uint32_t, const IMM*) { return 1; });
    client.Init(nullptr, "");
    mirel::sim::ScriptedSoftphone peer;
    std::string error;
    ASSERT_TRUE(peer.Start("thinkit", mirel::sim::PeerOptions{}, error)) << error;
    // The peer has to be running first: the discover is a broadcast and reaches only windows that
    // exist when it is sent.
    client.Run();
    // The peer answers from its own thread; this thread takes the answer.
    MSG msg;
    // The attach answer is a window message and takes effect only when this thread dispatches it.
    // PeekMessageA returns at once when nothing waits, so the loop polls until the connected bit
    // is set; it has no other end.
    while (!(client.GetConnectionStatus() & STATUS_SOFTPHONE_CONNECTED)) {
        if (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    EXPECT_GE(peer.Find(PeerEvent::kDiscover, "sent", 0), 0);
    // Waits instead of looking once, because the peer records what it receives on its own thread.
    EXPECT_GE(peer.WaitFor(PeerEvent::kCommand, "protocol 1", 0, mirel::clock::kForever), 0);
    peer.Stop();
    EXPECT_TRUE(peer.Violations().empty());
}

}  // namespace
