// The road of an incoming softphone call through the card host with the real
// state machine: the agent's "ringing" goes in through the request entry and
// the wrapper, the telephone is lifted on a tick, and "in progress" for the
// call's handle comes out in the queue of every registered client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"
#include "drivers/jxusbvip/hwcard/voip_io_test_fixture.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "platform/clock/clock.h"

namespace mirel::hwcard_test {
namespace {

class RoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual();
        SDAllocMainPool();
        FillUsbCard(hw, &card, capture, playback);
        hw.pfnCallbackToAgent = &VoipIoHandler::NotifyVoipAppLayer;
        hw.pIoContext = &io;
        wrapper.SetProbeSend(nullptr);
        ASSERT_TRUE(wrapper.Create(&hw));
        io.SetHWCard(&card);
        io.RegisterStateMachine(&wrapper);
    }
    void TearDown() override {
        io.RegisterStateMachine(nullptr);
        wrapper.Cleanup();
        io.UnregisterAllIoClient();
        mirel::clock::UseReal();
    }

    // One tick of 10 ms with the pins' hook and line state.
    void Tick(ULONG hook) {
        mirel::clock::Advance(10'000'000);
        wrapper.OnInterrupt(hook, LS_PstnLinePresent);
    }

    NTSTATUS Call(uint32_t code, uint32_t client, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> buffer(32 + data.size());
        mirel::protocol::IoctlHeaderEncode(
            mirel::protocol::IoctlHeaderForSend(code, static_cast<uint32_t>(data.size()), client),
            buffer.data());
        std::copy(data.begin(), data.end(), buffer.begin() + 32);
        const NTSTATUS status =
            io.HandleCardIoQuery(buffer.data(), static_cast<ULONG>(buffer.size()), service);
        if (code == VOIPIO_GET_MESSAGES && mirel::le::Get32(buffer.data() + 4) == 620) {
            IMM msg;
            mirel::protocol::ImmDecode(buffer.data() + 32, 620, msg);
            last = msg;
            return STATUS_SUCCESS;
        }
        return code == VOIPIO_GET_MESSAGES ? STATUS_NO_MORE_ENTRIES : status;
    }

    std::vector<std::string> Drain(ULONG client) {
        std::vector<std::string> out;
        while (Call(VOIPIO_GET_MESSAGES, client, std::vector<uint8_t>(620)) == STATUS_SUCCESS)
            out.push_back(Tmi(last));
        return out;
    }

    VoipRequester service{reinterpret_cast<PVOID>(0x1000), UserMode};
    VoipIoHandler io;
    RecordingCard card;
    HWCardInterface hw{};
    int16_t capture[kHwDmaBufferSize / 2] = {};
    int16_t playback[kHwDmaBufferSize / 2] = {};
    VoIPSMWrapper wrapper;  // the driver's state machine
    IMM last{};
};

TEST_F(RoadTest, AnIncomingSoftphoneCallIsAnsweredAndEveryClientHearsOfIt) {
    ClientEvent events[kVoipClients];
    for (ULONG id = 0; id < kVoipClients; ++id) {
        std::vector<uint8_t> handle(4);
        mirel::le::Put32(handle.data(), events[id].Value());
        ASSERT_EQ(Call(VOIPIO_REGISTER_CLIENT, id, handle), STATUS_SUCCESS);
    }
    // The idle telephone, on hook, settles.
    for (int i = 0; i < 150; ++i) Tick(HS_OnHook);
    for (ULONG id = 0; id < kVoipClients; ++id) Drain(id);

    // 1-2. The agent reports a ringing softphone call with its caller.
    IMM ringing = Imm(MSG_TYPE_CALL_EVENT, CALL_STATUS_RINGING, 1000);
    std::strcpy(ringing.Str1, "5551234");
    std::strcpy(ringing.Str2, "Ann");
    std::strcpy(ringing.Str3, "12241830");
    ASSERT_EQ(Call(VOIPIO_SEND_MESSAGE, kAgentClient, ImmBytes(ringing)), STATUS_SUCCESS);
    // Every client hears the state machine's echo of the call event; the
    // monitor side (3, 4) also gets the agent's message as it was sent.
    for (ULONG id : {kCustomerClient, kSpareClient}) {
        const std::vector<std::string> queued = Drain(id);
        const auto echo = std::find(queued.begin(), queued.end(), "4 4 1000");
        const auto copy = std::find(queued.begin(), queued.end(), "0 4 1000");
        EXPECT_TRUE(echo < copy && copy != queued.end()) << id;
    }
    EXPECT_EQ(Drain(kMonitorClient).front(), "4 4 1000");

    // 3. The telephone is switched to the VoIP side (and rings).
    for (int i = 0; i < 20; ++i) Tick(HS_OnHook);
    EXPECT_NE(std::find(card.calls.begin(), card.calls.end(), "SetPhoneConnection 0"),
              card.calls.end());
    const std::vector<std::string> agentBefore = Drain(kAgentClient);
    EXPECT_NE(std::find(agentBefore.begin(), agentBefore.end(), "1 5 0"), agentBefore.end());
    for (ULONG id = 1; id < kVoipClients; ++id) Drain(id);

    // 4. Lifted: the first off-hook tick confirms it; "in progress" for the
    // call's handle reaches every client.
    events[kMonitorClient].Reset();
    Tick(HS_OffHook);
    for (ULONG id = 0; id < kVoipClients; ++id) {
        const std::vector<std::string> queued = Drain(id);
        EXPECT_NE(std::find(queued.begin(), queued.end(), "0 5 1000"), queued.end()) << id;
    }
    EXPECT_TRUE(events[kMonitorClient].Signalled());
}

}  // namespace
}  // namespace mirel::hwcard_test
