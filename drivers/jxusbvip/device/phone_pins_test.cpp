// The telephone interface on the adapter's pins against the simulated
// adapter with its telephone and line, on the virtual clock: the ring relay's
// 25 Hz, the telephone switched over while the ring timer writes, the record
// LED's blinking, and what the sense lines read.
#include "drivers/jxusbvip/device/phone_pins.h"

#include <gtest/gtest.h>

#include <memory>

#include "drivers/jxusbvip/device/testing/adapter_bus_fixture.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "sim/line/sim_line.h"
#include "sim/phone/sim_phone.h"

namespace {

class Pins : public AdapterOnBus {
  protected:
    void SetUp() override {
        adapter_.SetWorld(&phone_);
        AdapterOnBus::SetUp();
        pins_ = std::make_unique<PhonePins>(queue_.get(), trace_);
        queue_->Out(SGS7554_GPIO_OUT, pins::kOpenState, IOQ_FORCE);
        Drain();
    }
    void TearDown() override {
        pins_.reset();
        AdapterOnBus::TearDown();
    }
    // A millisecond at a time, so that kernel timers and bus frames interleave.
    void RunMs(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) mirel::clock::Advance(1'000'000);
    }
    uint16_t Out() const { return adapter_.Register(SGS7554_GPIO_OUT); }

    cTraceChannel trace_{"UsbDevice"};
    mirel::sim::SimLine line_;
    mirel::sim::SimPhone phone_{&line_};
    std::unique_ptr<PhonePins> pins_;
};

TEST_F(Pins, TheRingRelayReversesEvery20MsUntilStopped) {
    TestTraceLines trace;
    pins_->RingStart();
    RunMs(1000);
    // 25 Hz: a reversal every 20 ms.
    EXPECT_GE(phone_.RingReversals(), 49u);
    EXPECT_LE(phone_.RingReversals(), 51u);
    pins_->RingStop();
    Drain();
    const uint32_t reversals = phone_.RingReversals();
    RunMs(200);
    EXPECT_LE(phone_.RingReversals(), reversals + 1);  // the stop's own reversal at most
    EXPECT_EQ(Out() & (pins::kRingOn | pins::kRingOff), pins::kRingOff);
    EXPECT_FALSE(pins_->Ringing());
    // Without a preceding start the relay still goes to its off side.
    queue_->OutBits(SGS7554_GPIO_OUT, pins::kRingOn, pins::kRingOff, IOQ_FORCE);
    pins_->RingStop();
    Drain();
    EXPECT_EQ(Out() & (pins::kRingOn | pins::kRingOff), pins::kRingOff);
    EXPECT_TRUE(trace.Has("UsbDevice: RingStart()"));
    EXPECT_EQ(trace.Count("UsbDevice: RingStop()"), 2u);
}

// The telephone switched over and the dummy load set and cleared at every
// millisecond of the ring relay's period (both sides of the relay): every
// switch reaches the adapter and the timer's later writes keep it. A switch
// made while the timer's write and its read-back are queued goes out behind
// them, up to two frames later; nothing is lost, so each check waits for the
// queue to drain instead of counting frames.
TEST_F(Pins, SwitchesHoldWhileTheRingTimerWrites) {
    constexpr int64_t kPeriodMs = 40;  // the relay on, then off
    pins_->RingStart();
    const int64_t start = mirel::clock::NowNs() / 1'000'000;
    for (int64_t phase = 0; phase < kPeriodMs; ++phase) {
        SCOPED_TRACE(testing::Message() << "phase " << phase << " ms");
        const int64_t now = mirel::clock::NowNs() / 1'000'000 - start;
        RunMs(((phase - now) % kPeriodMs + kPeriodMs) % kPeriodMs);
        const bool voip = phase % 2 == 0;
        pins_->SetPhoneConnection(voip ? 0 : 1);
        Drain();
        EXPECT_EQ((Out() & pins::kPhoneOnAdapter) != 0, voip);
        pins_->SimulateCentralOffice(voip ? TRUE : FALSE);
        Drain();
        EXPECT_EQ((Out() & pins::kDummyLoad) != 0, voip);
        RunMs(kPeriodMs / 2);  // the timer writes the relay again
        EXPECT_EQ((Out() & pins::kPhoneOnAdapter) != 0, voip);
        EXPECT_EQ((Out() & pins::kDummyLoad) != 0, voip);
        EXPECT_TRUE(pins_->Ringing());
    }
    pins_->RingStop();
    Drain();
    EXPECT_EQ(Out() & ~(pins::kRingOn | pins::kRingOff), pins::kOpenState & ~pins::kRingOff);
    EXPECT_EQ(pins_->GetPhoneConnection(), 1u);
}

TEST_F(Pins, TheRecordLedBlinksWhileRecording) {
    TestTraceLines trace;
    pins_->SetLed(true, 0, 0);  // the default 1000 ms on, 500 ms off
    pins_->SetRecordState(TRUE);
    auto led = [this] {
        Drain();
        return (Out() & pins::kRecordLed) != 0;
    };
    EXPECT_TRUE(led());
    RunMs(990);
    EXPECT_TRUE(led());
    RunMs(20);  // 1010 ms
    EXPECT_FALSE(led());
    // Asked again: the blinking goes on as it was.
    pins_->SetRecordState(TRUE);
    RunMs(470);  // 1480 ms
    EXPECT_FALSE(led());
    RunMs(30);  // 1510 ms
    EXPECT_TRUE(led());
    EXPECT_EQ(trace.Count("Turn Record Led On"), 1u);
    pins_->SetRecordState(FALSE);
    EXPECT_FALSE(led());
    RunMs(3000);
    EXPECT_FALSE(led());
    EXPECT_FALSE(pins_->Blinking());
    EXPECT_EQ(pins_->GetRecordState(), 0u);
    // Without an LED only the state changes.
    pins_->SetLed(false, 0, 0);
    pins_->SetRecordState(TRUE);
    EXPECT_FALSE(led());
    EXPECT_EQ(pins_->GetRecordState(), 1u);
}

TEST_F(Pins, SenseLinesAndConnection) {
    struct Case {
        const char* what;
        bool present, parallel, offHook, inRing;
        ULONG line, hook, inUse;
    };
    const Case cases[] = {
        {"idle line", true, false, false, false, 1, 1, 0},
        {"parallel telephone", true, true, false, false, 4, 1, 1},
        {"no line", false, false, true, false, 2, 0, 1},
        {"ringing", false, false, false, true, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line_.SetPresent(c.present);
        line_.SetParallelOffHook(c.parallel);
        phone_.SetOffHook(c.offHook);
        // A read refreshes the mirror for the next call; nothing waits.
        pins_->GetHookState();
        Drain();
        EXPECT_EQ(pins_->GetLineState(FALSE, c.inRing), c.line);
        EXPECT_EQ(pins_->GetHookState(), c.hook);
        EXPECT_EQ(pins_->IsPstnInUse(FALSE), c.inUse);
        EXPECT_EQ(pins_->IsPstnLinePresent(FALSE), c.present ? 1u : 0u);
    }
    TestTraceLines trace;
    pins_->SetPhoneConnection(2);
    EXPECT_TRUE(TakeWire().empty());
    EXPECT_TRUE(trace.Has("Unsupported Phone connection 2"));
    pins_->ReturnDefaultState();
    Drain();
    EXPECT_EQ(Out(), pins::kDefaultState);
}

TEST_F(Pins, APassedSwapTestIsReportedOnce) {
    phone_.SetJacksSwapped(true);
    pins_->SetSwapSwitch(TRUE);
    // A report made before the switch reached the adapter passes nothing.
    pins_->NoteSwapSense(0);
    Drain();
    EXPECT_TRUE(pins_->SwapTestArmed());
    EXPECT_EQ(queue_->Mirror(SGS7554_GPIO_MASK) & pins::kSwapSense, pins::kSwapSense);
    EXPECT_EQ(pins_->GetSwapDetector(TRUE), 1u);
    Drain();
    EXPECT_EQ(pins_->GetSwapDetector(FALSE), 1u);
    // A report with the sense clear passes the test: the next look says 0
    // without reading, the one after reads the pins again.
    pins_->NoteSwapSense(0);
    TakeWire();
    EXPECT_EQ(pins_->GetSwapDetector(TRUE), 0u);
    EXPECT_TRUE(TakeWire().empty());
    EXPECT_EQ(pins_->GetSwapDetector(TRUE), 1u);
    pins_->SetSwapSwitch(FALSE);
    Drain();
    EXPECT_FALSE(pins_->SwapTestArmed());
    EXPECT_EQ(Out() & pins::kSwapSwitch, 0);
}

}  // namespace
