// The tick dispatcher on the audio channel streaming on the simulated
// adapter, with a VoIP card whose state machine only counts what reaches it:
// one state-machine tick per captured block, the positions running round the
// buffers, reports decoded (record button, ring edges, swap test), and the
// two DPCs never inside the tick body at once.
#include "drivers/jxusbvip/device/card_tick_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "drivers/jxusbvip/device/phone_pins.h"
#include "drivers/jxusbvip/device/testing/iso_channel_rig.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "drivers/jxusbvip/hwcard/voip_hw_card.h"
#include "drivers/jxusbvip/statemachine/state_machine_ops.h"
#include "platform/clock/clock.h"
#include "protocol/imm.h"

namespace {

// A state machine that counts its ticks and keeps the messages it got.
struct CountingMachine final : StateMachineOps {
    void SM_OnInterrupt(ULONG hook, ULONG line) override {
        ++ticks;
        lastHook = hook;
        lastLine = line;
    }
    ULONG SM_GetIncomingEvent(IMM* msg, ULONG size) override {
        if (size == sizeof(IMM)) messages.push_back(*msg);
        return 1;
    }
    void SM_DestroyFinally() override { delete this; }
    uint64_t ticks = 0;
    ULONG lastHook = 9, lastLine = 9;
    std::vector<IMM> messages;
};
CountingMachine* g_machine = nullptr;
StateMachineOps* CreateCounting(const HWCardInterface*) {
    return g_machine = new CountingMachine;
}

// The card with the pins' view of hook and line that the device gives it.
class PinCard final : public cVoIPHWCard {
  public:
    PinCard() : cVoIPHWCard(&CreateCounting) {}
    ULONG GetHookState() override { return 1; }
    ULONG GetLineState(ULONG) override { return 2; }
};

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        rig_ = std::make_unique<IsoChannelRig>();
        ASSERT_TRUE(rig_->Ready());
        card_ = std::make_unique<PinCard>();
        card_->HWCard.dwCapturePTCSize = card_->HWCard.dwPlaybackPTCSize = 96;
        card_->HWCard.dwDMACaptureBufferSize = card_->HWCard.dwDMAPlaybackBufferSize = 3840;
        ASSERT_TRUE(card_->pWrapper->Create(&card_->HWCard));
        pins_ = std::make_unique<PhonePins>(rig_->queue.get(), trace_);
        host_ = std::make_unique<CardTickDispatcher>(card_.get(), trace_);
        host_->SetModemChannel(rig_->channel.get());
        host_->SetPins(pins_.get());
        host_->SetRingEnable(&ringEnable_);
        host_->SetRecordStateSource(&recordState_);
        KeInitializeDpc(&clientEvent_, &Dispatcher::OnClientEvent, this);
        rig_->channel->SetTickDpc(&clientEvent_);
    }
    void TearDown() override {
        rig_->channel->Disable(FALSE);
        KeFlushQueuedDpcs();
        host_.reset();
        pins_.reset();
        card_.reset();
        rig_.reset();
        mirel::clock::UseReal();
    }
    static void OnClientEvent(PKDPC, PVOID context, PVOID, PVOID value) {
        static_cast<Dispatcher*>(context)->host_->OnTick(
            static_cast<ULONG>(reinterpret_cast<uintptr_t>(value)));
    }
    void RunMs(int64_t ms) { mirel::clock::Advance(ms * 1'000'000); }

    cTraceChannel trace_{"UsbDevice"};
    std::unique_ptr<IsoChannelRig> rig_;
    std::unique_ptr<PinCard> card_;
    std::unique_ptr<PhonePins> pins_;
    std::unique_ptr<CardTickDispatcher> host_;
    std::atomic<ULONG> ringEnable_{1};
    std::atomic<ULONG> recordState_{0};
    KDPC clientEvent_{};
};

TEST_F(Dispatcher, OneStateMachineTickPerBlockAndPositionsRoundTheBuffers) {
    ASSERT_TRUE(rig_->channel->Setup(9600, 96, 20));
    ASSERT_TRUE(rig_->channel->Enable());
    RunMs(2000);
    // The ticks follow the captured blocks, each reaching the state machine.
    ASSERT_NE(g_machine, nullptr);
    EXPECT_GE(host_->Ticks(), 198u);
    EXPECT_LE(host_->Ticks(), 200u);
    EXPECT_EQ(g_machine->ticks, host_->Ticks());
    EXPECT_EQ(g_machine->lastHook, 1u);
    EXPECT_EQ(g_machine->lastLine, 2u);
    // Counts 1..20 round a 3840-byte buffer.
    EXPECT_EQ(host_->InPTCCount(), (host_->Ticks() - 1) % 20 + 1);
    EXPECT_EQ(host_->CapturePosition(), host_->InPTCCount() * 192);
    EXPECT_LE(host_->CapturePosition(), 3840u);
    EXPECT_EQ(host_->Overlaps(), 0u);
    // Reports of the interrupt pipe go through the same body on the same thread.
    for (int i = 0; i < 20; ++i) host_->OnInterruptPacket(0x41010090);
    EXPECT_EQ(host_->Overlaps(), 0u);
}

TEST_F(Dispatcher, ReportsAreDecoded) {
    TestTraceLines trace;
    host_->SetRecordButtonPresent(true);
    // The button acts on release: start, then (recording) stop.
    host_->OnInterruptPacket(0x8000u << 16);
    host_->OnInterruptPacket(0x8000u << 16);
    EXPECT_TRUE(g_machine->messages.empty());
    host_->OnInterruptPacket(0);
    ASSERT_EQ(g_machine->messages.size(), 1u);
    EXPECT_EQ(g_machine->messages[0].Type, 1u);
    EXPECT_EQ(g_machine->messages[0].Message, 15u);
    EXPECT_EQ(g_machine->messages[0].Str1[0], 1);
    recordState_ = 1;
    host_->OnInterruptPacket(0x8000u << 16);
    host_->OnInterruptPacket(0);
    ASSERT_EQ(g_machine->messages.size(), 2u);
    EXPECT_EQ(g_machine->messages[1].Str1[0], 2);
    EXPECT_TRUE(trace.Has("Notify Start Record"));
    EXPECT_TRUE(trace.Has("Notify Stop Record"));
    // An armed swap test passes on a report with the sense clear.
    pins_->EnableJackSwap(TRUE);
    host_->OnInterruptPacket(0x0004u << 16);
    host_->OnInterruptPacket(0);
    EXPECT_EQ(pins_->GetSwapDetector(FALSE), 0u);
}

// Ring-sense edges 50 a second: confirmed as a ring once enabled, ignored while not.
TEST_F(Dispatcher, RingEdgesReachTheDetectorWhileTheRingIsEnabled) {
    auto ring = [this](int ms) {
        for (int t = 0; t < ms; t += 10) {
            host_->OnInterruptPacket((t / 10 % 2 ? 0x0002u : 0u) << 16);
            RunMs(10);
        }
    };
    ringEnable_ = 0;
    ring(400);
    EXPECT_EQ(card_->RingLatched, 0u);
    ringEnable_ = 1;
    ring(400);
    EXPECT_EQ(card_->RingLatched, 1u);
    EXPECT_EQ(card_->InRing, 1u);
}

}  // namespace
