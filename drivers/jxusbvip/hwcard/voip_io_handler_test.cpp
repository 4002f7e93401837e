// The application queues: broadcasts, overload, registration snapshots and
// what a broadcast during a registration finds, binding of each client to
// the handle that registered it.
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/jxusbvip/hwcard/voip_io_test_fixture.h"
#include "platform/clock/wait_test_support.h"

namespace mirel::hwcard_test {
namespace {

const std::vector<std::string> kOpenWithSnapshot = {
    "1 7 0",  // NOTIFY_OPEN_DEVICE
    "1 9 0",  // SM_INITIALIZED
    "1 0 1",  // NOTIFY_HOOK_STATE, on hook
    "1 3 0",  // line present: NOTIFY_PSTN_INUSE 0
    "1 5 1",  // NOTIFY_VOIP_STATE PC_PSTN
    "1 2 0",  // NOTIFY_PSTN_RING, no ring
};

TEST_F(IoHandlerTest, BroadcastReachesEveryRegisteredClientAndSetsItsEvent) {
    sm->snapshot = SmSnapshot{0, 1, 1, 1};
    ClientEvent agent, monitor, spare;
    ASSERT_EQ(Register(kAgentClient, agent), STATUS_SUCCESS);
    ASSERT_EQ(Register(kMonitorClient, monitor), STATUS_SUCCESS);
    ASSERT_EQ(Register(kSpareClient, spare), STATUS_SUCCESS);
    EXPECT_EQ(Drain(kAgentClient), kOpenWithSnapshot);
    Drain(kMonitorClient);
    Drain(kSpareClient);
    for (ClientEvent* e : {&agent, &monitor, &spare}) e->Reset();

    IMM msg = Imm(MSG_TYPE_CALL_EVENT, CALL_STATUS_INPROGRESS, 1234);
    VoipIoHandler::NotifyVoipAppLayer(&io, &msg, sizeof(IMM));
    for (ULONG client : {kAgentClient, kMonitorClient, kSpareClient}) {
        EXPECT_EQ(Drain(client), std::vector<std::string>{"0 5 1234"}) << client;
    }
    EXPECT_TRUE(agent.Signalled() && monitor.Signalled() && spare.Signalled());
    EXPECT_EQ(Request(VOIPIO_GET_MESSAGES, kTesterClient, 0, std::vector<uint8_t>(620)).status,
              STATUS_INVALID_DEVICE_STATE);

    // A record of the wrong size changes nothing and signals nobody.
    agent.Reset();
    VoipIoHandler::NotifyVoipAppLayer(&io, &msg, 600);
    VoipIoHandler::NotifyVoipAppLayer(nullptr, &msg, sizeof(IMM));
    EXPECT_FALSE(agent.Signalled());
    EXPECT_TRUE(Drain(kAgentClient).empty());
}

TEST_F(IoHandlerTest, OverloadedQueueRefusesUntilReadEmptyThenAcceptsAgain) {
    ClientEvent agent;
    ASSERT_EQ(Register(kAgentClient, agent), STATUS_SUCCESS);
    Drain(kAgentClient);
    std::vector<std::string> lines;
    mirel::trace::SetCaptureSink([&](const char* line) { lines.push_back(line); });

    auto broadcast = [&](ULONG info) {
        IMM msg = Imm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, info);
        VoipIoHandler::NotifyVoipAppLayer(&io, &msg, sizeof(IMM));
    };
    for (ULONG i = 0; i < 51; ++i) broadcast(i);  // the 51st is dropped
    EXPECT_EQ(io.Client(kAgentClient).Count(), 50u);
    EXPECT_EQ(io.Client(kAgentClient).Dropped(), 1u);

    // Reading part of it does not end the overload: new messages still go.
    IMM msg;
    for (ULONG i = 0; i < 10; ++i) {
        ASSERT_TRUE(ReadOne(kAgentClient, &msg));
        EXPECT_EQ(msg.Info, i);
    }
    broadcast(100);
    EXPECT_EQ(io.Client(kAgentClient).Dropped(), 2u);
    int overloadedReads = 0;
    for (const std::string& line : lines)
        overloadedReads += line.find("JXQueue: Queue overloaded!!!") != std::string::npos;
    EXPECT_EQ(overloadedReads, 10);

    // Read empty: the 40 left come in order, and the queue accepts again.
    std::vector<std::string> rest = Drain(kAgentClient);
    ASSERT_EQ(rest.size(), 40u);
    EXPECT_EQ(rest.front(), "1 1 10");
    EXPECT_EQ(rest.back(), "1 1 49");
    broadcast(200);
    EXPECT_EQ(Drain(kAgentClient), std::vector<std::string>{"1 1 200"});
    mirel::trace::SetCaptureSink(nullptr);
    bool reported = false;
    for (const std::string& line : lines)
        reported = reported || line.find("2 messages were dropped") != std::string::npos;
    EXPECT_TRUE(reported);
    // The agent stayed registered throughout.
    EXPECT_TRUE(io.Client(kAgentClient).IsRegistered());
}

TEST_F(IoHandlerTest, RegistrationSnapshotFollowsTheStateMachine) {
    // The line message of the snapshot, by line state.
    struct Case {
        ULONG line;
        const char* message;  // "" when none is sent
    };
    const Case cases[] = {{0, "1 6 0"}, {1, "1 3 0"}, {2, "1 4 1"},
                          {3, "1 3 1"}, {4, "1 3 1"}, {7, ""}};
    for (const Case& c : cases) {
        sm->snapshot = SmSnapshot{1, 0, c.line, 0};
        ClientEvent event;
        ASSERT_EQ(Register(kCustomerClient, event), STATUS_SUCCESS);
        std::vector<std::string> expected = {"1 7 0", "1 9 0", "1 0 0"};
        if (c.message[0] != 0) expected.push_back(c.message);
        expected.push_back("1 5 0");
        expected.push_back("1 2 1");
        EXPECT_EQ(Drain(kCustomerClient), expected) << "line state " << c.line;
        ASSERT_EQ(Request(VOIPIO_UNREGISTER_CLIENT, kCustomerClient).status, STATUS_SUCCESS);
    }

    // The state machine stopped by the production test: no snapshot.
    ClientEvent tester;
    ASSERT_EQ(Register(kTesterClient, tester), STATUS_SUCCESS);
    Drain(kTesterClient);
    ASSERT_EQ(Send(kTesterClient, Imm(MSG_TYPE_PT_EVENT, PT_SEND_STOP_STATE_MACHINE, 0)),
              STATUS_SUCCESS);
    ClientEvent monitor;
    ASSERT_EQ(Register(kMonitorClient, monitor), STATUS_SUCCESS);
    EXPECT_EQ(Drain(kMonitorClient), (std::vector<std::string>{"1 7 0", "1 9 0"}));

    // The card closed: every client hears it; a new client gets only the
    // open notice. Opening again tells the tester, once.
    card.VoipCardClose();
    EXPECT_EQ(Drain(kMonitorClient), std::vector<std::string>{"1 8 0"});
    EXPECT_EQ(Drain(kTesterClient), std::vector<std::string>{"1 8 0"});
    ClientEvent agent;
    ASSERT_EQ(Register(kAgentClient, agent), STATUS_SUCCESS);
    EXPECT_EQ(Drain(kAgentClient), std::vector<std::string>{"1 7 0"});
    card.VoipCardOpen();
    EXPECT_EQ(Drain(kTesterClient), std::vector<std::string>{"1 9 0"});
    EXPECT_TRUE(Drain(kMonitorClient).empty());
    // The new state machine was told that the agent runs.
    EXPECT_EQ(sm->Calls().front(), "AgentRunning 1");
}

TEST_F(IoHandlerTest, RegisteringAgainStartsAFreshQueue) {
    ClientEvent first, second;
    ASSERT_EQ(Register(kMonitorClient, first), STATUS_SUCCESS);
    IMM msg = Imm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '5');
    VoipIoHandler::NotifyVoipAppLayer(&io, &msg, sizeof(IMM));
    ASSERT_EQ(Register(kMonitorClient, second), STATUS_SUCCESS);
    EXPECT_EQ(Drain(kMonitorClient).front(), "1 7 0");
    second.Reset();
    first.Reset();
    VoipIoHandler::NotifyVoipAppLayer(&io, &msg, sizeof(IMM));
    EXPECT_TRUE(second.Signalled());
    EXPECT_FALSE(first.Signalled());
}

// A broadcast of the state machine's tick made while a client registers
// (here: as its new queue is put in place) comes after the registration's
// NOTIFY_OPEN_DEVICE, never before it.
TEST_F(IoHandlerTest, ARegistrationsQueueStartsWithOpenDeviceWhateverIsBroadcastMeanwhile) {
    const IMM key = Imm(MSG_TYPE_HW_EVENT, NOTIFY_DTMF_KEY, '5');
    bool sent = false;
    mirel::trace::SetCaptureSink([&](const char* line) {
        if (sent || std::string(line).find("VoipQMgr::AllocateQueue()") == std::string::npos)
            return;
        sent = true;
        IMM msg = key;
        VoipIoHandler::NotifyVoipAppLayer(&io, &msg, sizeof(IMM));
    });
    ClientEvent event;
    const NTSTATUS registered = Register(kCustomerClient, event);
    mirel::trace::SetCaptureSink({});
    ASSERT_EQ(registered, STATUS_SUCCESS);
    ASSERT_TRUE(sent);
    const std::vector<std::string> queued = Drain(kCustomerClient);
    ASSERT_GE(queued.size(), 2u);
    EXPECT_EQ(queued[0], "1 7 0");
    EXPECT_EQ(queued[1], Tmi(key));
}

TEST_F(IoHandlerTest, TheAgentRunsOnlyWhileItsQueueIsRegistered) {
    auto agentReports = [&] {
        std::vector<std::string> out;
        for (const std::string& call : sm->Calls())
            if (call.rfind("AgentRunning", 0) == 0) out.push_back(call);
        sm->Clear();
        return out;
    };
    // No event, or a handle that is no event: refused, and the state machine
    // is not told that the agent runs.
    EXPECT_EQ(Request(VOIPIO_REGISTER_CLIENT, kAgentClient, 0).status, STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> bogus(4);
    mirel::le::Put32(bogus.data(), 0x7FF0);
    EXPECT_EQ(Request(VOIPIO_REGISTER_CLIENT, kAgentClient, 0, bogus).status,
              STATUS_INVALID_HANDLE);
    EXPECT_FALSE(io.Client(kAgentClient).IsRegistered());
    for (const std::string& report : agentReports()) EXPECT_EQ(report, "AgentRunning 0");
    EXPECT_EQ(io.AgentRunning(), 0u);

    // The event in Param2 (the 32-bit form) registers as well.
    ClientEvent agent;
    EXPECT_EQ(Request(VOIPIO_REGISTER_CLIENT, kAgentClient, agent.Value()).status, STATUS_SUCCESS);
    EXPECT_EQ(agentReports(), (std::vector<std::string>{"AgentRunning 0", "AgentRunning 1"}));
    EXPECT_EQ(Request(VOIPIO_UNREGISTER_CLIENT, kAgentClient).status, STATUS_SUCCESS);
    EXPECT_EQ(agentReports(), std::vector<std::string>{"AgentRunning 0"});
    // Unregistering an agent that is not registered still says it stopped.
    EXPECT_EQ(Request(VOIPIO_UNREGISTER_CLIENT, kAgentClient).status, STATUS_SUCCESS);
    EXPECT_EQ(agentReports(), std::vector<std::string>{"AgentRunning 0"});
    // Ids above 4 are no clients.
    EXPECT_EQ(Register(5, agent), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Request(VOIPIO_UNREGISTER_CLIENT, 5).status, STATUS_INVALID_PARAMETER);
}

// The card opens (Plug and Play hands the new state machine to the queues)
// while the agent unregisters (a request thread): whichever comes second,
// the state machine ends up told that the agent stopped.
TEST_F(IoHandlerTest, TheAgentStopsForAStateMachineHandedOverMeanwhile) {
    ClientEvent agent;
    mirel::testing::RoundPartner plugAndPlay([&](int) { io.RegisterStateMachine(&wrapper); });
    for (int i = 1; i <= 3000; ++i) {
        io.RegisterStateMachine(nullptr);  // the card closed
        const NTSTATUS registered = Register(kAgentClient, agent);
        sm->Clear();
        plugAndPlay.Start(i);  // the card opens ...
        const NTSTATUS unregistered = Request(VOIPIO_UNREGISTER_CLIENT, kAgentClient).status;
        if (!plugAndPlay.Done(i)) break;
        std::string last;
        for (const std::string& call : sm->Calls())
            if (call.rfind("AgentRunning", 0) == 0) last = call;
        if (registered != STATUS_SUCCESS || unregistered != STATUS_SUCCESS ||
            last != "AgentRunning 0" || io.AgentRunning() != 0) {
            ADD_FAILURE() << "round " << i << ": the state machine last heard \"" << last
                          << "\", the agent " << io.AgentRunning();
            break;
        }
    }
}

TEST_F(IoHandlerTest, AClientIsBoundToTheHandleThatRegisteredIt) {
    ClientEvent agent, other;
    ASSERT_EQ(Register(kAgentClient, agent), STATUS_SUCCESS);
    IMM call = Imm(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 7);
    std::memcpy(call.Str1, "5551234", 8);
    VoipIoHandler::NotifyVoipAppLayer(&io, &call, sizeof(IMM));
    sm->Clear();

    // Through another handle: no reading, no unregistering, no registering
    // over it, no sending as the agent.
    Result read =
        Request(VOIPIO_GET_MESSAGES, kAgentClient, 0, std::vector<uint8_t>(620), &intruder);
    EXPECT_EQ(read.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(read.Length(), 0u);
    EXPECT_EQ(read.buffer[32], 0u);  // the data area as sent
    EXPECT_EQ(Request(VOIPIO_UNREGISTER_CLIENT, kAgentClient, 0, {}, &intruder).status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(Register(kAgentClient, other, &intruder), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Send(kAgentClient, Imm(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 7), &intruder),
              STATUS_ACCESS_DENIED);
    EXPECT_TRUE(sm->Calls().empty());  // not even "agent stopped"
    EXPECT_TRUE(io.Client(kAgentClient).IsRegistered());

    // The owner still reads everything, the caller's number included.
    std::vector<std::string> queued = Drain(kAgentClient);
    EXPECT_EQ(queued.back(), "0 4 7");

    // Clients that nobody registered stay open to any handle (the monitor's
    // ring test comes from client 3 whether or not it reads).
    EXPECT_EQ(Send(kCustomerClient, Imm(MSG_TYPE_MONITOR_EVENT, 0, 0), &intruder), STATUS_SUCCESS);

    // When the service's handle closes, its clients go, and the slot is free.
    io.ReleaseRequester(service.FileObject);
    EXPECT_FALSE(io.Client(kAgentClient).IsRegistered());
    EXPECT_EQ(io.AgentRunning(), 0u);
    EXPECT_EQ(Register(kAgentClient, other, &intruder), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mirel::hwcard_test
