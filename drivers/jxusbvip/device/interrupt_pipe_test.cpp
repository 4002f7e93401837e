// The interrupt pipe on the simulated adapter on the bus, on the virtual
// clock: packets reach the device's DPC as events, failures end the pipe.
#include "drivers/jxusbvip/device/interrupt_pipe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drivers/jxusbvip/device/codec_interface.h"
#include "drivers/jxusbvip/device/testing/adapter_bus_fixture.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "sim/line/sim_line.h"
#include "sim/phone/sim_phone.h"

namespace {

struct Event {
    ULONG event;
    ULONG value;
    int64_t frame;
    bool operator==(const Event&) const = default;
};

class Interrupts : public AdapterOnBus {
  protected:
    void SetUp() override {
        adapter_.SetWorld(&phone_);
        AdapterOnBus::SetUp();
        KeInitializeDpc(&dpc_, OnDpc, this);
        pipe_ = std::make_unique<InterruptPipe>(&dpc_, &lower_);
        pipe_->m_Trace.m_Level = 4;
    }
    void TearDown() override {
        pipe_.reset();
        AdapterOnBus::TearDown();
    }
    static void OnDpc(PKDPC, PVOID context, PVOID event, PVOID value) {
        auto* self = static_cast<Interrupts*>(context);
        self->events_.push_back({static_cast<ULONG>(reinterpret_cast<uintptr_t>(event)),
                                 static_cast<ULONG>(reinterpret_cast<uintptr_t>(value)),
                                 static_cast<int64_t>(self->bus_->CurrentFrame())});
    }
    // Lets ms frames run, then waits for every DPC queued so far (a bus
    // status set outside a frame completes transfers at once).
    static void Run(int64_t ms) {
        mirel::clock::Advance(ms * 1'000'000);
        KeFlushQueuedDpcs();
    }

    mirel::sim::SimLine line_;
    mirel::sim::SimPhone phone_{&line_};
    KDPC dpc_;
    std::unique_ptr<InterruptPipe> pipe_;
    std::vector<Event> events_;
};

TEST_F(Interrupts, SetupKeepsOnlyAnInterruptPipeWhosePacketsFit) {
    Configure(1);
    TestTraceLines trace;
    UsbPipe big(0, &lower_);
    big.m_Info = pipes_[0]->m_Info;
    big.m_Info.MaximumPacketSize = 8;
    struct Case {
        const char* what;
        UsbPipe* pipe;
        LONG size;
        bool kept;
        const char* trace;
    };
    const Case cases[] = {
        {"no pipe", nullptr, -1, false, "InterruptPipe: Interrupt Pipe Uninitialized."},
        {"isochronous", pipes_[1], -1, false, "ERROR: Invalid pipe type!"},
        {"8-byte endpoint", &big, -1, false, "ERROR: Interrupt Receiver has not buffer!"},
        {"5 bytes asked", pipes_[0], 5, false, "ERROR: Interrupt Receiver has not buffer!"},
        {"8-byte endpoint, 2 bytes asked", &big, 2, true, nullptr},
        {"the endpoint's 4 bytes", pipes_[0], -1, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trace.Clear();
        EXPECT_EQ(pipe_->Setup(c.pipe, c.size) != 0, c.kept);
        if (c.trace) {
            EXPECT_TRUE(trace.Has(c.trace));
        }
        if (!c.kept) {
            pipe_->Enable(1);
            EXPECT_TRUE(trace.Has("InterruptPipe: Can not enable!"));
            EXPECT_FALSE(pipe_->IsEnabled());
        }
    }
}

TEST_F(Interrupts, PeriodReportsEvery5msCarryThePins) {
    Configure(1);
    line_.SetPresent(true);
    phone_.SetOffHook(true);
    // The codec at 9600 with a period of 5 ms (47 + 1 samples) and its interrupt.
    K7550CodecInterface codec(queue_.get(), CODEC_PORT_MODEM);
    codec.Detect(1, 1);
    codec.SetRate(9600, 0);
    codec.SetFIFOInterruptsMask(CODEC_FIFO_PERIOD);
    codec.SetPTCPeriod(5);
    codec.Power(1);
    queue_->Complete();
    EXPECT_EQ(adapter_.Register(SGS7554_AFE_COUNTER), 47);
    ASSERT_TRUE(pipe_->Setup(pipes_[0], -1));
    TestTraceLines trace;
    pipe_->Enable(1);
    pipe_->Enable(1);  // already on: no second transfer
    EXPECT_EQ(trace.Count("InterruptPipe: Submitted"), 1u);
    Run(50);
    phone_.SetOffHook(false);
    Run(20);
    ASSERT_GE(events_.size(), 12u);
    const uint32_t offHook = mirel::sim::MakeReport(0x0101, 0x0080);
    const uint32_t onHook = mirel::sim::MakeReport(0x4101, 0x0080);
    for (size_t i = 0; i < events_.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events_[i].event, INTERRUPT_EVENT_DATA);
        EXPECT_EQ(events_[i].value, events_[i].frame <= events_[0].frame + 45 ? offHook : onHook);
        if (i > 0) {
            EXPECT_EQ(events_[i].frame - events_[i - 1].frame, 5);
        }
    }
    EXPECT_TRUE(pipe_->IsEnabled());
    // Unplugged: event 2 with the bus status, the pipe ends, the queue drops requests.
    events_.clear();
    TakeWire();
    bus_->Unplug(port_);
    Run(2);
    EXPECT_EQ(events_.size(), 1u);
    if (!events_.empty()) {
        EXPECT_EQ(events_[0].event, INTERRUPT_EVENT_FAILURE);
        EXPECT_EQ(events_[0].value, 0xC0007000u);
    }
    EXPECT_FALSE(pipe_->IsEnabled());
    EXPECT_TRUE(lower_.NotResponding());
    EXPECT_TRUE(trace.Has("OnInterrupt: Bad Urb"));
    queue_->Out(SGS7554_GPIO_OUT, 0x1000, IOQ_FORCE);
    EXPECT_TRUE(Drain().empty());
    mirel::kernel::PnpWaitIdle();
}

TEST_F(Interrupts, PacketsFailuresAndDisabling) {
    Configure(1);
    TestTraceLines trace;
    ASSERT_TRUE(pipe_->Setup(pipes_[0], 2));
    // A 2-byte packet, low byte first.
    wire_.interruptPackets.push_back({0x34, 0x12});
    pipe_->Enable(1);
    Run(3);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].event, INTERRUPT_EVENT_DATA);
    EXPECT_EQ(events_[0].value, 0x1234u);
    // Disabling aborts the outstanding transfer and waits for its end: no event.
    pipe_->Enable(0);
    EXPECT_TRUE(trace.Has("InterruptPipe: Aborting interrupt transfer..."));
    EXPECT_TRUE(trace.Has("InterruptPipe: Aborted. Wait for last transfer complete"));
    EXPECT_TRUE(trace.Has("InterruptPipe: Completed."));
    EXPECT_FALSE(pipe_->IsEnabled());
    Run(3);
    EXPECT_EQ(events_.size(), 1u);
    // A zero-length packet is bad: the pipe stops, no event.
    wire_.interruptPackets.push_back({});
    pipe_->Enable(1);
    Run(3);
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_FALSE(pipe_->IsEnabled());
    EXPECT_FALSE(lower_.NotResponding());
    // Not responding: event 2 with 0; the lower device is marked.
    pipe_->Enable(1);
    bus_->SetNotResponding(port_, true);
    Run(2);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].event, INTERRUPT_EVENT_FAILURE);
    EXPECT_EQ(events_[1].value, 0u);
    EXPECT_FALSE(pipe_->IsEnabled());
    EXPECT_TRUE(lower_.NotResponding());
    bus_->SetNotResponding(port_, false);
}

}  // namespace
