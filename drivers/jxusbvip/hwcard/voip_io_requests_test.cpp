// The client requests: each code, short buffers, the routing of the
// clients' messages and the card's answers.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/jxusbvip/hwcard/voip_io_test_fixture.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "protocol/callmux.h"

namespace mirel::hwcard_test {
namespace {

// Sends one request per row and compares its status. The lengths sit one byte either side of the
// exact sizes, 620 for a message and 776 for the coefficient record, and id 5 is the first without
// a slot.
TEST_F(IoHandlerTest, EachRequestCodeAndItsFailures) {
    ClientEvent event;
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t param1;
        // The data length to send, given apart from the data because the rows need sizes and no
        // contents.
        int64_t length;
        NTSTATUS status;
    };
    // The monitor alone is registered: its row can then read an empty queue, while the same read
    // for the tester fails as not registered.
    ASSERT_EQ(Register(kMonitorClient, event), STATUS_SUCCESS);
    const Case cases[] = {
        {"nop", VOIPIO_NOP, 0, 0, STATUS_SUCCESS},
        {"code below the range", 0xF0000009, 0, 0, STATUS_UNSUCCESSFUL},
        {"code above the range", 0xF0000012, 0, 0, STATUS_UNSUCCESSFUL},
        {"message shorter than an IMM", VOIPIO_SEND_MESSAGE, 0, 619, STATUS_BUFFER_TOO_SMALL},
        {"message longer than an IMM", VOIPIO_SEND_MESSAGE, 0, 621, STATUS_INVALID_PARAMETER},
        {"read into less than an IMM", VOIPIO_GET_MESSAGES, kMonitorClient, 619,
         STATUS_BUFFER_TOO_SMALL},
        {"read of an empty queue", VOIPIO_GET_MESSAGES, kMonitorClient, 620, STATUS_SUCCESS},
        {"read of no client", VOIPIO_GET_MESSAGES, 9, 620, STATUS_INVALID_PARAMETER},
        {"read of a client not registered", VOIPIO_GET_MESSAGES, kTesterClient, 620,
         STATUS_INVALID_DEVICE_STATE},
        {"coefficients into a short record", VOIPIO_SM_DEBUG, 0, 775, STATUS_BUFFER_TOO_SMALL},
        {"coefficients into a long record", VOIPIO_SM_DEBUG, 0, 777, STATUS_INVALID_PARAMETER},
        {"unregister no client", VOIPIO_UNREGISTER_CLIENT, 5, 0, STATUS_INVALID_PARAMETER},
        {"register no client", VOIPIO_REGISTER_CLIENT, 5, 0, STATUS_INVALID_PARAMETER},
        {"partial reload", NOTIFY_PARTIAL_REGISTRY_CHANGES, 0, 0, STATUS_SUCCESS},
    };
    // Registration has already queued notices such as NOTIFY_OPEN_DEVICE. They must be taken out,
    // or the row for an empty queue would read one of them.
    Drain(kMonitorClient);
    for (const Case& c : cases) {
        Result r = Request(c.code, c.param1, 0, {}, nullptr, c.length);
        EXPECT_EQ(r.status, c.status) << c.what;
        // None of the read rows yields a message, so Length must be 0 even for the refused ones,
        // and the data after the 32-byte header must still be zero.
        if (c.code == VOIPIO_GET_MESSAGES) {
            EXPECT_EQ(r.Length(), 0u) << c.what;
            for (int64_t i = 0; i < c.length; ++i) ASSERT_EQ(r.buffer[32 + i], 0u) << c.what;
        }
    }
    // The two message rows carry a wrong size, so they must be refused before anything is
    // delivered to the state machine.
    EXPECT_TRUE(MachineCalls().empty());

    // A header whose Length runs past the buffer that came with it.
    std::vector<uint8_t> buffer(32 + 100, 0);
    // The header announces 620 data bytes while 100 follow it.
    mirel::protocol::IoctlHeaderEncode(
        mirel::protocol::IoctlHeaderForSend(VOIPIO_SEND_MESSAGE, 620, 0), buffer.data());
    EXPECT_EQ(io.HandleCardIoQuery(buffer.data(), static_cast<ULONG>(buffer.size()), service),
              STATUS_BUFFER_TOO_SMALL);
    // One byte less than a header: the request fails before its code is looked at, whatever the
    // bytes say.
    EXPECT_EQ(io.HandleCardIoQuery(buffer.data(), 31, service), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(io.HandleCardIoQuery(nullptr, 0, service), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(MachineCalls().empty());
}

// Sends messages as different clients and checks both where they arrive and where they do not. The
// recorded machine calls read as type, message, Info and length, so "0 4 42 620" is a call event 4
// with Info 42; drained messages have the first three.
TEST_F(IoHandlerTest, MessagesAreRoutedByTheirSender) {
    ClientEvent agent, monitor, tester, customer, spare;
    for (auto [client, event] : {std::pair{kAgentClient, &agent},
                                 {kMonitorClient, &monitor},
                                 {kTesterClient, &tester},
                                 {kCustomerClient, &customer},
                                 {kSpareClient, &spare}}) {
        // The notices of the registration are drained at once, so that later drains show nothing
        // but the routed messages.
        ASSERT_EQ(Register(client, *event), STATUS_SUCCESS);
        Drain(client);
    }
    sm->Clear();

    // The agent's call status: to the state machine, copies to 3 and 4 only.
    ASSERT_EQ(Send(kAgentClient, Imm(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 42)),
              STATUS_SUCCESS);
    EXPECT_EQ(MachineCalls(), std::vector<std::string>{"GetIncomingEvent 0 4 42 620"});
    EXPECT_EQ(Drain(kCustomerClient), std::vector<std::string>{"0 4 42"});
    EXPECT_EQ(Drain(kSpareClient), std::vector<std::string>{"0 4 42"});
    // The monitor gets no copy, and the agent does not get its own message back.
    EXPECT_TRUE(Drain(kMonitorClient).empty());
    EXPECT_TRUE(Drain(kAgentClient).empty());

    // The tester's hardware-type query: answered by the card alone.
    sm->Clear();
    ASSERT_EQ(Send(kTesterClient, Imm(MSG_TYPE_PT_EVENT, PT_SEND_GET_HW_TYPE, 0)), STATUS_SUCCESS);
    // Type 6, message 15 as asked, and the card's hardware type 99 as Info.
    EXPECT_EQ(Drain(kTesterClient), std::vector<std::string>{"6 15 99"});
    EXPECT_TRUE(MachineCalls().empty());

    // The monitor's hook query: answered, and the state machine sees it too.
    card.hookState = HS_OffHook;
    ASSERT_EQ(Send(kMonitorClient, Imm(MSG_TYPE_HW_EVENT, NOTIFY_HOOK_STATE, 0)), STATUS_SUCCESS);
    // HS_OffHook has the value 0, so this reply also shows that a result of 0 is sent and not
    // taken for no answer.
    EXPECT_EQ(Drain(kMonitorClient), std::vector<std::string>{"1 0 0"});
    EXPECT_EQ(MachineCalls(), std::vector<std::string>{"GetIncomingEvent 1 0 0 620"});

    // The customer's debug event reaches the state machine twice.
    sm->Clear();
    ASSERT_EQ(Send(kCustomerClient, Imm(MSG_TYPE_DEBUG_EVENT, 9, 0)), STATUS_SUCCESS);
    EXPECT_EQ(MachineCalls(), (std::vector<std::string>{"GetIncomingEvent 5 9 0 620",
                                                        "GetIncomingEvent 5 9 0 620"}));

    // Any client, debug event 20: thresholds from Str1 on, the pins back to
    // their defaults, then the event; nothing else.
    sm->Clear();
    IMM pt = Imm(MSG_TYPE_DEBUG_EVENT, 20, 0);
    // The limits are patched into the encoded bytes, at offsets counted from byte 12, where Str1
    // begins.
    std::vector<uint8_t> wire = ImmBytes(pt);
    mirel::le::Put32(wire.data() + 12, 0x40A00000);  // 5.0
    // The words at 28 and 32 are integers. The expected call shows them in decimal, 0x12345678 as
    // 305419896, and would differ if they were read as floats.
    mirel::le::Put32(wire.data() + 12 + 28, 675);
    mirel::le::Put32(wire.data() + 12 + 32, 0x12345678);
    // The last of the eleven words, at byte 52 of the message; it proves that the block is read to
    // its end.
    mirel::le::Put32(wire.data() + 12 + 40, 0xC1200000);  // -10.0, in Str2
    ASSERT_EQ(Request(VOIPIO_SEND_MESSAGE, kAgentClient, 0, wire).status, STATUS_SUCCESS);
    // The list also fixes the order: the thresholds arrive before the event.
    EXPECT_EQ(MachineCalls(),
              (std::vector<std::string>{"Thresholds 40a00000 675 305419896 c1200000",
                                        "GetIncomingEvent 5 20 0 620"}));
    EXPECT_EQ(card.calls.back(), "ReturnDefaultState");
    // The message was sent as the agent, whose messages are otherwise copied to the customer.
    // Event 20 is handled before that routing, so no copy is made.
    EXPECT_TRUE(Drain(kCustomerClient).empty());
    // A threshold that is no number refuses the whole start request.
    sm->Clear();
    // Emptied so that the check below can show that the card was not reset by a refused start.
    card.calls.clear();
    mirel::le::Put32(wire.data() + 12 + 16, 0x7FC00000);  // NaN silence limit
    EXPECT_EQ(Request(VOIPIO_SEND_MESSAGE, kAgentClient, 0, wire).status, STATUS_INVALID_PARAMETER);
    // Replaces the NaN in the same word, so infinity is tested alone.
    mirel::le::Put32(wire.data() + 12 + 16, 0x7F800000);  // infinity
    EXPECT_EQ(Request(VOIPIO_SEND_MESSAGE, kAgentClient, 0, wire).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(MachineCalls().empty());
    EXPECT_TRUE(card.calls.empty());

    // Ids above 4 go to the state machine alone.
    sm->Clear();
    // Id 7 has no slot, so no ownership check applies and the status is the state machine's.
    ASSERT_EQ(Send(7, Imm(MSG_TYPE_AGENT_EVENT, NotifyAgentStatus, 0)), STATUS_SUCCESS);
    EXPECT_EQ(MachineCalls(), std::vector<std::string>{"GetIncomingEvent 3 1 0 620"});

    // Without a state machine, a message meant for it fails; the copies are made.
    card.VoipCardClose();
    // Takes out what the close has queued, so that the next drain holds the agent's copy alone.
    Drain(kCustomerClient);
    EXPECT_EQ(Send(kAgentClient, Imm(MSG_TYPE_CALL_EVENT, CALL_STATUS_FINISHED, 42)),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Drain(kCustomerClient), std::vector<std::string>{"0 9 42"});
    // Fails because the state machine is gone, before the thresholds are looked at.
    EXPECT_EQ(Send(kAgentClient, pt), STATUS_INVALID_DEVICE_STATE);
}

// Monitor event 1 ends the ring in all rows; the rows differ in whether the telephone then goes to
// PSTN.
TEST_F(IoHandlerTest, MonitorRingTestLeavesAVoipDefaultTelephoneAlone) {
    struct Case {
        ULONG voipDefault;
        ULONG caps;
        ULONG line;
        std::vector<std::string> card;
    };
    // 0x6FE and 0x6BE differ in the bit 0x40, the one that makes the handler ask for the line
    // state. In the last row the bit is missing, so the switch to PSTN comes without GetLineState,
    // although the line is set as not present.
    const Case cases[] = {
        {1, 0x6FE, LS_PstnLinePresent, {"RingStop"}},
        {0, 0x6FE, LS_PstnLinePresent, {"RingStop", "GetLineState", "SetPhoneConnection 1"}},
        {0, 0x6FE, LS_PstnLineNotPresent, {"RingStop", "GetLineState"}},
        {0, 0x6BE, LS_PstnLineNotPresent, {"RingStop", "SetPhoneConnection 1"}},
    };
    for (const Case& c : cases) {
        // The three inputs of the decision are set afresh for each row, so no row depends on the
        // one before it.
        sm->voipModeIsDefault = c.voipDefault;
        card.properties[kHwPropCaps] = c.caps;
        card.lineState = c.line;
        card.calls.clear();
        // No client is registered in this test: sending does not need a registration, it is
        // refused just when another handle owns the id.
        ASSERT_EQ(Send(kCustomerClient, Imm(MSG_TYPE_MONITOR_EVENT, 1, 0)), STATUS_SUCCESS);
        EXPECT_EQ(card.calls, c.card) << c.voipDefault << " " << c.caps << " " << c.line;
    }
    card.calls.clear();
    ASSERT_EQ(Send(kMonitorClient, Imm(MSG_TYPE_MONITOR_EVENT, 0, 0)), STATUS_SUCCESS);
    // The connection changes first, to PC_VOIP with the value 0, and the ring starts after it.
    EXPECT_EQ(card.calls, (std::vector<std::string>{"SetPhoneConnection 0", "RingStart"}));
}

TEST_F(IoHandlerTest, CardPropertiesAndCapabilities) {
    ClientEvent customer;
    ASSERT_EQ(Register(kCustomerClient, customer), STATUS_SUCCESS);
    Drain(kCustomerClient);
    card.properties[5] = 1;

    // Info 1 makes this a set: the first word of Str1 is property 7 and the second its new value
    // 1.
    IMM set = Imm(MSG_TYPE_HW_EVENT, NOTIFY_HW_CARD_PROPERTIES, 1);
    mirel::le::Put32(reinterpret_cast<uint8_t*>(set.Str1), 7);
    mirel::le::Put32(reinterpret_cast<uint8_t*>(set.Str1) + 4, 1);
    ASSERT_EQ(Send(kCustomerClient, set), STATUS_SUCCESS);
    EXPECT_EQ(card.calls.back(), "SetProperty 7 1");
    // A set leaves no reply, so a client must not wait for one.
    EXPECT_TRUE(Drain(kCustomerClient).empty());

    IMM get = set;
    // Any Info but 1 turns the same message into a query; the property asked for is now 5.
    get.Info = 0;
    mirel::le::Put32(reinterpret_cast<uint8_t*>(get.Str1), 5);
    ASSERT_EQ(Send(kCustomerClient, get), STATUS_SUCCESS);
    IMM reply;
    ASSERT_TRUE(ReadOne(kCustomerClient, &reply));
    // The reply repeats type 1 and message 16; the result is not in Info but in the two words of
    // Str1, the property and then its value.
    EXPECT_EQ(Tmi(reply), "1 16 0");
    EXPECT_EQ(mirel::le::Get32(reinterpret_cast<uint8_t*>(reply.Str1)), 5u);
    EXPECT_EQ(mirel::le::Get32(reinterpret_cast<uint8_t*>(reply.Str1) + 4), 1u);

    ASSERT_EQ(Send(kCustomerClient, Imm(MSG_TYPE_HW_EVENT, NOTIFY_CARD_CAPABILITIES, 0)),
              STATUS_SUCCESS);
    ASSERT_TRUE(ReadOne(kCustomerClient, &reply));
    EXPECT_EQ(Tmi(reply), "1 17 16");
    // Hardware type, capabilities, mask and the closing 0, in the order in which the reply holds
    // them.
    const ULONG expected[] = {99, 0x6FE, 0x0F, 0};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(mirel::le::Get32(reinterpret_cast<uint8_t*>(reply.Str1) + 4 * i), expected[i]);
}

TEST_F(IoHandlerTest, CallManagerNodePropertyOne) {
    using namespace mirel::protocol;
    ClientEvent monitor;
    ASSERT_EQ(Register(kMonitorClient, monitor), STATUS_SUCCESS);
    Drain(kMonitorClient);
    // The values 50 to 90 all differ, so a property written to the wrong word would show.
    for (ULONG p = 5; p <= 9; ++p) card.properties[p] = p * 10;

    IMM request = Imm(MSG_TYPE_API_SM, 0, 0);
    // A request has no block, hence DataLen 0. Handle 0x55 and P1 2 are there to be found again in
    // the reply.
    CallmuxHeaderEncode(
        CallmuxHeader{CALLMUX_CMD_NODE_PROPERTY, 0x55, CALLMUX_KIND_REQUEST, 2, 1, 0, 0, 0},
        request.Data);
    ASSERT_EQ(Send(kMonitorClient, request), STATUS_SUCCESS);
    IMM reply;
    ASSERT_TRUE(ReadOne(kMonitorClient, &reply));
    EXPECT_EQ(Tmi(reply), "10 0 0");
    CallmuxHeader header;
    ASSERT_TRUE(CallmuxHeaderDecode(reply.Data, kImmDataSize, header));
    EXPECT_EQ(header.Cmd, CALLMUX_CMD_NODE_PROPERTY);
    EXPECT_EQ(header.Handle, 0x55u);
    EXPECT_EQ(header.Kind, CALLMUX_KIND_REPLY);
    EXPECT_EQ(header.P1, 2u);
    EXPECT_EQ(header.P2, 1u);
    // Six words of 4 bytes: the block's size and properties 5 to 9.
    EXPECT_EQ(header.DataLen, 24u);
    const ULONG block[] = {24, 50, 60, 70, 80, 90};
    // The block starts after the 32 bytes of the callmux header; property 7, for example, is the
    // word at 32 + 12.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(mirel::le::Get32(reply.Data + 32 + 4 * i), block[i]) << i;
    // The state machine sees the request too (it answers the other commands).
    EXPECT_EQ(MachineCalls(), std::vector<std::string>{"GetIncomingEvent 10 0 0 620"});

    // A set carries a reply's block: properties 7, 8 and 9; one without its
    // block sets nothing.
    IMM set = reply;
    // Overwrites the header of the reply and keeps its block, so what was read is sent back as a
    // set. The block also holds 50 and 60 for properties 5 and 6, which must not be set.
    CallmuxHeaderEncode(
        CallmuxHeader{CALLMUX_CMD_NODE_PROPERTY, 0x55, CALLMUX_KIND_NOTIFY, 2, 1, 0, 0, 24},
        set.Data);
    card.calls.clear();
    ASSERT_EQ(Send(kMonitorClient, set), STATUS_SUCCESS);
    EXPECT_EQ(card.calls, (std::vector<std::string>{"SetProperty 7 70", "SetProperty 8 80",
                                                    "SetProperty 9 90"}));
    // The block is still in the message; only the DataLen of 8, below the needed 24, makes the
    // handler leave the card alone.
    mirel::le::Put32(set.Data + kCallmuxOffDataLen, 8);
    card.calls.clear();
    ASSERT_EQ(Send(kMonitorClient, set), STATUS_SUCCESS);
    EXPECT_TRUE(card.calls.empty());
    // Neither of the two sets was answered.
    EXPECT_TRUE(Drain(kMonitorClient).empty());
}

// Goes through a choice of the tester's commands, then the two reloads and the coefficient
// request, and stops the state machine last because the coefficient request needs it.
TEST_F(IoHandlerTest, ProductionTestCommandsAndSettingsReloads) {
    ClientEvent tester, agent;
    ASSERT_EQ(Register(kTesterClient, tester), STATUS_SUCCESS);
    ASSERT_EQ(Register(kAgentClient, agent), STATUS_SUCCESS);
    Drain(kTesterClient);
    Drain(kAgentClient);

    struct Case {
        ULONG message;
        std::vector<std::string> card;
        const char* reply;  // "" when none
    };
    // A row has either a call on the card or a reply, and the unknown message 99 has neither. The
    // capabilities come back in decimal: 1790 is 0x6FE.
    const Case cases[] = {
        {PT_SEND_PSTN_START_RING, {"RingStart"}, ""},
        {PT_SEND_GET_RING_STATE, {}, "6 2 1"},
        {PT_SEND_SET_PSTN_FULL_SAMPLING_STATE, {"SetPhoneConnection 3"}, ""},
        {PT_SEND_SET_JACK_SWAP_ON, {"SetSwapSwitch 1"}, ""},
        {PT_SEND_SET_DUMMY_DC_LOAD_OFF, {"SimulateCentralOffice 0"}, ""},
        {PT_SEND_SET_CID_TRANSMISSION_MODE_ON, {"SetCIDType1TransmissionMode 1"}, ""},
        {PT_SEND_IS_PSTN_LINE_PRESENT, {}, "6 11 1"},
        {PT_SEND_GET_HW_CAPABILITIES, {}, "6 16 1790"},
        {PT_INIT_MEMORY_SPACE, {"InitMemorySpace"}, ""},
        {PT_SEND_START_STATE_MACHINE, {"VoipCardClose", "VoipCardOpen"}, ""},
        {99, {}, ""},
    };
    for (const Case& c : cases) {
        card.calls.clear();
        ASSERT_EQ(Send(kTesterClient, Imm(MSG_TYPE_PT_EVENT, c.message, 0)), STATUS_SUCCESS);
        EXPECT_EQ(card.calls, c.card) << c.message;
        std::vector<std::string> replies = Drain(kTesterClient);
        // The reply check is left out for this row, as its queue holds notices whose number and
        // order are not the subject here.
        if (c.message == PT_SEND_START_STATE_MACHINE) continue;  // close and open notices
        EXPECT_EQ(replies,
                  c.reply[0] ? std::vector<std::string>{c.reply} : std::vector<std::string>{})
            << c.message;
    }

    // A full reload tells every client first; a partial one tells nobody.
    Drain(kAgentClient);
    card.calls.clear();
    ASSERT_EQ(Request(NOTIFY_REGISTRY_CHANGES, 0).status, STATUS_SUCCESS);
    // Type 4, message 2: the notice goes to both registered clients, though neither of them made
    // the request.
    EXPECT_EQ(Drain(kAgentClient), std::vector<std::string>{"4 2 0"});
    EXPECT_EQ(Drain(kTesterClient), std::vector<std::string>{"4 2 0"});
    ASSERT_EQ(Request(NOTIFY_PARTIAL_REGISTRY_CHANGES, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(Drain(kAgentClient).empty());
    // One card call for each of the two requests, in the order sent; the partial reload does not
    // cause a full one.
    EXPECT_EQ(card.calls, (std::vector<std::string>{"ReloadRegistryVoipParams",
                                                    "PartialyReloadRegistryVoipParams"}));

    // The echo canceller's coefficients come back in the request's record.
    std::vector<uint8_t> coeffs(776, 0);
    // The first word of the record says what is asked for; count and the coefficients go in as
    // zeros, so values found later came from the state machine.
    mirel::le::Put32(coeffs.data(), MSG_TYPE_GET_COEFFS);
    Result r = Request(VOIPIO_SM_DEBUG, 0, 0, coeffs);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // After the 32-byte header come the request word, the count at 4 and the first coefficient at
    // 8, here 0x3F000000, which is 0.5.
    EXPECT_EQ(mirel::le::Get32(r.buffer.data() + 32 + 4), 128u);
    EXPECT_EQ(mirel::le::Get32(r.buffer.data() + 32 + 8), 0x3F000000u);

    // Stopping the state machine: cleaned up, pins to their defaults; the
    // coefficient request then fails and leaves the record as sent.
    card.calls.clear();
    ASSERT_EQ(Send(kTesterClient, Imm(MSG_TYPE_PT_EVENT, PT_SEND_STOP_STATE_MACHINE, 0)),
              STATUS_SUCCESS);
    // The cleanup goes to the wrapper and not to the card, so the card records a single call.
    EXPECT_EQ(card.calls, std::vector<std::string>{"ReturnDefaultState"});
    EXPECT_FALSE(wrapper.HasStateMachine());
    r = Request(VOIPIO_SM_DEBUG, 0, 0, coeffs);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_STATE);
    // The count is still the 0 that was sent: a failed request does not write the record back.
    EXPECT_EQ(mirel::le::Get32(r.buffer.data() + 32 + 4), 0u);
}

}  // namespace
}  // namespace mirel::hwcard_test
