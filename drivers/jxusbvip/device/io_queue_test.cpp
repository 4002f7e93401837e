// The register queue against the simulated adapter on the bus, on the
// virtual clock: what goes over the wire, in which order, and what the mirror
// holds afterwards.
#include "drivers/jxusbvip/device/io_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/jxusbvip/device/testing/adapter_bus_fixture.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/irql.h"

namespace {

class RegisterQueue : public AdapterOnBus {
  protected:
    void SetUp() override {
        AdapterOnBus::SetUp();
        queue_->m_Trace.m_Level = 6;
    }
};

TEST_F(RegisterQueue, WritesSkippedForcedReadBackAndInOrder) {
    TestTraceLines trace;
    struct Case {
        const char* what;
        ULONG reg;
        USHORT value;
        ULONG flags;
        std::vector<std::string> wire;
    };
    const Case cases[] = {
        // The mirror starts at 0xFFFF: the same value is not written unless forced.
        {"unchanged", 10, 0xFFFF, 0, {}},
        {"forced", 10, 0xFFFF, IOQ_FORCE, {"W10=FFFF", "R10"}},
        {"changed", 8, 0xBEF8, 0, {"W8=BEF8", "R8"}},
        {"no read-back", 12, 0x8000, IOQ_NO_READBACK, {"W12=8000"}},
        {"same again", 8, 0xBEF8, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        queue_->Out(c.reg, c.value, c.flags);
        EXPECT_EQ(Drain(), c.wire);
    }
    EXPECT_EQ(trace.Count(" - No physical writing!"), 2u);
    // The read-back's answer is the mirror's value.
    EXPECT_EQ(queue_->Mirror(8), 0xBEF8);
    // Requests made while one is with the bus go in the order made.
    queue_->Out(1, 1, IOQ_NO_READBACK);
    queue_->Out(4, 47, IOQ_NO_READBACK);
    queue_->In(0);
    queue_->Out(3, 0x80);
    EXPECT_EQ(Drain(), (std::vector<std::string>{"W1=1", "W4=2F", "R0", "W3=80", "R3"}));
    EXPECT_EQ(queue_->Mirror(0), 0x200);
    queue_->ReadAll();
    EXPECT_EQ(Drain(), (std::vector<std::string>{"R0", "R1", "R2", "R3", "R4", "R6", "R8", "R10",
                                                 "R12", "R14", "R25", "R26", "R21"}));
}

// A request made while the one in flight completes on another processor:
// the completion runs just as the submitter has found the queue busy. The
// new request is still sent next, without waiting for the drain's time-out.
TEST_F(RegisterQueue, ARequestMadeAsTheOneInFlightCompletesIsSentNext) {
    TestTraceLines trace;
    bus_->HoldCompletions(true);
    queue_->Out(1, 1, IOQ_NO_READBACK);
    while (wire_.wire.empty()) mirel::clock::Advance(1'000'000);
    // The held completion of the first write runs inside the second submission.
    queue_->m_OnQueuedContext = bus_.get();
    queue_->m_OnQueued = [](void* bus) {
        static_cast<mirel::usb::UsbBus*>(bus)->HoldCompletions(false);
    };
    queue_->Out(4, 47, IOQ_NO_READBACK);
    queue_->m_OnQueued = nullptr;
    EXPECT_EQ(Drain(), (std::vector<std::string>{"W1=1", "W4=2F"}));
    EXPECT_FALSE(trace.Has("Set complete timeout"));
    // And the queue goes on in order afterwards.
    queue_->Out(3, 0x80);
    queue_->In(0);
    EXPECT_EQ(Drain(), (std::vector<std::string>{"W3=80", "R3", "R0"}));
}

TEST_F(RegisterQueue, InvalidRegistersAreRefused) {
    TestTraceLines trace;
    queue_->Write(0, 1);
    queue_->Write(21, 1);
    queue_->In(5);
    queue_->Out(27, 1);
    EXPECT_TRUE(Drain().empty());
    EXPECT_TRUE(trace.Has("IOQueue: Invalid operation with reg. 0!"));
    EXPECT_TRUE(trace.Has("IOQueue: Invalid operation with reg. 15!"));
    EXPECT_TRUE(trace.Has("IOQueue: Invalid operation with reg. 5!"));
    EXPECT_TRUE(trace.Has("IOQueue: Invalid operation with reg. 1B!"));
}

TEST_F(RegisterQueue, AFailedWriteIsBadUntilReadAndIsSentAgain) {
    TestTraceLines trace;
    bus_->SetNotResponding(port_, true);
    queue_->Out(10, 0x0800, IOQ_NO_READBACK);
    EXPECT_EQ(Drain().size(), 0u);  // the adapter did not answer
    EXPECT_TRUE(queue_->IsBad(10));
    EXPECT_EQ(queue_->Mirror(10), 0x0800);  // the value asked for
    EXPECT_TRUE(trace.Has("Complete with bad status"));
    // Not responding: later requests are dropped at once.
    EXPECT_TRUE(lower_.NotResponding());
    queue_->In(10);
    EXPECT_TRUE(Drain().empty());
    bus_->SetNotResponding(port_, false);
    lower_.SetNotResponding(false);
    // The mirror agrees with the value, but the register is Bad: the write goes out.
    queue_->Out(10, 0x0800);
    EXPECT_EQ(Drain(), (std::vector<std::string>{"W10=800", "R10"}));
    EXPECT_FALSE(queue_->IsBad(10));
    queue_->Dump();
    EXPECT_TRUE(trace.Has("SGS7554_GPIO_OUT = 0x800, OK"));
}

TEST_F(RegisterQueue, CompleteAtDispatchLevelReturnsAtOnce) {
    queue_->Out(8, 0x1234);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_FALSE(queue_->Complete());
    KeLowerIrql(old);
    EXPECT_TRUE(queue_->Complete());
}

// A pin write made from the mirror while an earlier read of the register is
// still on its way (the ring timer while the state machine switches the
// telephone over): the read's old value must not undo the switch.
TEST_F(RegisterQueue, BitChangesBuildOnEachOtherWhileAReadIsOnItsWay) {
    queue_->Out(SGS7554_GPIO_OUT, 0x00C8, IOQ_FORCE);
    Drain();
    queue_->In(SGS7554_GPIO_OUT);                             // "read GPIO_OUT" ...
    queue_->OutBits(SGS7554_GPIO_OUT, 0x1000, 0, IOQ_FORCE);  // ... and switch the telephone over
    // Frames until the first read has come back with the old value.
    while (std::find(wire_.wire.begin(), wire_.wire.end(), "R10") == wire_.wire.end())
        mirel::clock::Advance(1'000'000);
    EXPECT_EQ(queue_->Mirror(SGS7554_GPIO_OUT), 0x10C8);
    // The ring timer's write of another bit keeps the switch.
    EXPECT_EQ(queue_->OutBits(SGS7554_GPIO_OUT, 0x0800, 0x0008, IOQ_FORCE), 0x18C0);
    Drain();
    EXPECT_EQ(adapter_.Register(SGS7554_GPIO_OUT), 0x18C0);
    EXPECT_EQ(queue_->Mirror(SGS7554_GPIO_OUT), 0x18C0);
}

// Two threads write one register at once (a request thread and a timer
// DPC): the register ends with the value the mirror holds, the later write's.
TEST_F(RegisterQueue, TwoWritersOfOneRegisterLeaveItAsTheMirrorSays) {
    mirel::testing::RoundPartner other(
        [&](int round) { queue_->Write(SGS7554_GPIO_DIR, static_cast<USHORT>(2 * round + 1)); });
    for (int i = 1; i <= 50000; ++i) {
        other.Start(i);
        queue_->Write(SGS7554_GPIO_DIR, static_cast<USHORT>(2 * i));
        if (!other.Done(i)) break;
        queue_->Complete();
        if (adapter_.Register(SGS7554_GPIO_DIR) != queue_->Mirror(SGS7554_GPIO_DIR)) {
            ADD_FAILURE() << "round " << i << ": the register holds "
                          << adapter_.Register(SGS7554_GPIO_DIR) << ", the mirror "
                          << queue_->Mirror(SGS7554_GPIO_DIR);
            break;
        }
    }
}

}  // namespace
