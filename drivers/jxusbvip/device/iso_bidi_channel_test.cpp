// The audio channel against the simulated adapter on the bus, on the
// virtual clock: set-up sizes, the start on the wire, ticks from the input
// completions, rate correction against a drifting codec clock, lost output
// re-sent, restart requests, the clock calibration, a set-up of a running
// stream, and changes of the channel made from two threads at once.
#include "drivers/jxusbvip/device/iso_bidi_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/jxusbvip/device/codec_interface.h"
#include "drivers/jxusbvip/device/completed_iso_urb.h"
#include "drivers/jxusbvip/device/testing/adapter_bus_fixture.h"
#include "drivers/jxusbvip/device/usb_pipe_array.h"
#include "drivers/jxusbvip/dsp/test_trace_lines.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/poll.h"

namespace {

constexpr uint8_t kOut = 0x02;
constexpr uint8_t kIn = 0x83;

// The modem codec, with a hook that the next write of the FIFO limits runs
// first once armed. An Enable writes the limits before it changes anything
// of the stream, so the hook parks an Enable there.
class HookedCodec final : public K7550CodecInterface {
  public:
    using K7550CodecInterface::K7550CodecInterface;
    void SetFifoLimits(ULONG low, ULONG high) override {
        if (armed.exchange(false)) beforeFifoLimits();
        K7550CodecInterface::SetFifoLimits(low, high);
    }
    std::function<void()> beforeFifoLimits;  // set before arming
    std::atomic<bool> armed{false};
};

// The driver's trace lines, collected from every thread, with a wait for a
// line to have come a number of times.
class SharedTraceLines {
  public:
    SharedTraceLines() {
        mirel::trace::SetCaptureSink([this](const char* line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
            added_.notify_all();
        });
    }
    ~SharedTraceLines() { mirel::trace::SetCaptureSink({}); }
    SharedTraceLines(const SharedTraceLines&) = delete;
    SharedTraceLines& operator=(const SharedTraceLines&) = delete;

    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(text);
    }
    void WaitFor(const std::string& text, size_t times) {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(added_.wait_for(lock, mirel::testing::kWaitBound, [&] {
            return CountLocked(text) >= times;
        })) << text;
    }

  private:
    size_t CountLocked(const std::string& text) const {
        size_t n = 0;
        for (const std::string& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<std::string> lines_;
};

// Parks the thread that traces a line holding a text, once armed, until the
// test lets it go. A trace hook runs on the tracing thread outside the
// capture's lock: the other threads' lines still come meanwhile.
class LinePark {
  public:
    explicit LinePark(const char* text) : text_(text) {
        self_ = this;
        SetTraceHook(&LinePark::OnLine, 0);
    }
    ~LinePark() {
        SetTraceHook(nullptr, 0);
        self_ = nullptr;
    }
    LinePark(const LinePark&) = delete;
    LinePark& operator=(const LinePark&) = delete;

    void Arm() { armed_ = true; }
    bool WaitParked() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, mirel::testing::kWaitBound, [this] { return parked_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    static void OnLine(const char* line) {
        LinePark* self = self_;
        if (self == nullptr || std::strstr(line, self->text_) == nullptr ||
            !self->armed_.exchange(false))
            return;
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->parked_ = true;
        self->changed_.notify_all();
        EXPECT_TRUE(self->changed_.wait_for(lock, mirel::testing::kWaitBound,
                                            [self] { return self->released_; }));
    }
    static inline LinePark* self_ = nullptr;
    const char* text_;
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool parked_ = false;
    bool released_ = false;
};

class Channel : public AdapterOnBus {
  protected:
    void SetUp() override {
        AdapterOnBus::SetUp();
        ASSERT_EQ(lower_.ReadConfigurationDescriptor(512), STATUS_SUCCESS);
        auto* alt1 = static_cast<USB_INTERFACE_DESCRIPTOR*>(USBD_ParseConfigurationDescriptorEx(
            lower_.ConfigurationDescriptor(), nullptr, 0, 1, -1, -1, -1));
        ASSERT_NE(alt1, nullptr);
        ASSERT_EQ(lower_.AddInterface(alt1), STATUS_SUCCESS);
        ASSERT_EQ(lower_.ActivateConfiguration(), STATUS_SUCCESS);
        ASSERT_TRUE(pipes_.Initialize(lower_.ConfiguredInterface(0)));
        ASSERT_EQ(pipes_.Count(), 3u);
        codec_ = std::make_unique<HookedCodec>(queue_.get(), CODEC_PORT_MODEM);
        queue_->Out(SGS7554_FIFO_CTRL_LOW, 0x8000);
        queue_->Out(SGS7554_FIFO_CTRL_HI, 0x2828);
        queue_->Out(SGS7554_FIFO_MASK, 0);
        codec_->Power(TRUE);
        Drain();
        channel_.reset(new KIsoBidiChannel(&lower_, "IsoModem", &restart_, true));
        ASSERT_TRUE(channel_->IsValid());
        channel_->Initialize(pipes_[2], pipes_[1], codec_.get());
        // As read from a driver key without values.
        channel_->DebugOptions().NoRestore = 0;
        KeInitializeDpc(&tickDpc_, &Channel::OnTickDpc, this);
        channel_->SetTickDpc(&tickDpc_);
    }
    void TearDown() override {
        stopping_ = true;
        if (channel_) channel_->Disable(FALSE);
        if (interruptPending_) {
            _URB_PIPE_REQUEST abort{};
            abort.Hdr.Length = sizeof abort;
            abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
            abort.PipeHandle = pipes_[0]->m_Info.PipeHandle;
            lower_.SubmitUrb(reinterpret_cast<PURB>(&abort));
        }
        KeFlushQueuedDpcs();
        channel_.reset();
        codec_.reset();
        pipes_.Release();
        AdapterOnBus::TearDown();
    }

    // The card host's tick body: one tick per delivered block, again while
    // more than one block waits.
    void RunTicks(ULONG raw) {
        for (;;) {
            ULONG flags = 0;
            const ULONG n = channel_->OnInterrupt(raw & 0xFFFF, &flags);
            results_ |= flags;
            if (n != 0) ++ticks_;
            if (n < 2) break;
        }
    }
    static void OnTickDpc(PKDPC, PVOID context, PVOID, PVOID value) {
        static_cast<Channel*>(context)->RunTicks(
            static_cast<ULONG>(reinterpret_cast<uintptr_t>(value)));
    }

    // Reports of the interrupt pipe, read as the interrupt pipe does and
    // handed over as the card host does (period bits cleared).
    void ReadReports() {
        std::memset(&report_, 0, sizeof report_);
        report_.Hdr.Length = sizeof report_;
        report_.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        report_.PipeHandle = pipes_[0]->m_Info.PipeHandle;
        report_.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        report_.TransferBuffer = reportData_;
        report_.TransferBufferLength = sizeof reportData_;
        interruptPending_ = true;
        lower_.SubmitUrb(reinterpret_cast<PURB>(&report_), &Channel::OnReport, this);
    }
    static NTSTATUS OnReport(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<Channel*>(context);
        IoFreeIrp(irp);
        self->interruptPending_ = false;
        if (!USBD_SUCCESS(self->report_.Hdr.Status) || self->stopping_)
            return STATUS_MORE_PROCESSING_REQUIRED;
        const ULONG packet = self->reportData_[0] | self->reportData_[1] << 8;
        ++self->reports_;
        self->RunTicks(packet & ~0x88u);
        self->ReadReports();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    void RunMs(int64_t ms) {
        for (; ms > 0; ms -= 1000) mirel::clock::Advance((ms < 1000 ? ms : 1000) * 1'000'000);
    }
    // The frame the channel read at Enable, from its trace.
    static uint32_t EnableFrame(const TestTraceLines& trace) {
        for (const std::string& l : trace.Lines()) {
            const auto at = l.find("IsoModem: Enable(");
            if (at != std::string::npos)
                return static_cast<uint32_t>(std::strtoul(l.c_str() + at + 17, nullptr, 16));
        }
        ADD_FAILURE() << "no Enable line";
        return 0;
    }
    std::vector<RecordingAdapter::IsoPacket> Packets(uint8_t endpoint) const {
        std::vector<RecordingAdapter::IsoPacket> out;
        for (const auto& p : wire_.iso)
            if (p.endpoint == endpoint) out.push_back(p);
        return out;
    }
    void Start(ULONG rate = 9600, ULONG ptc = 96) {
        ASSERT_TRUE(channel_->Setup(rate, ptc, 20));
        ASSERT_TRUE(channel_->Enable());
        ReadReports();
    }

    KUsbPipeArray pipes_{&lower_};
    std::unique_ptr<HookedCodec> codec_;
    std::unique_ptr<KIsoBidiChannel> channel_;
    std::atomic<LONG> restart_{0};
    KDPC tickDpc_{};
    _URB_BULK_OR_INTERRUPT_TRANSFER report_{};
    uint8_t reportData_[4] = {};
    bool interruptPending_ = false;
    bool stopping_ = false;
    uint64_t ticks_ = 0;
    uint64_t reports_ = 0;
    ULONG results_ = 0;
};

TEST_F(Channel, SetupSizesAndInputLayouts) {
    struct Case {
        ULONG rate, ptc, packets;
        bool ok;
        ULONG bufferSize, queueSize;
        std::vector<ULONG> sizes;  // the first five packets
        ULONG inUrbs, inPackets;
    };
    const Case cases[] = {
        {9600, 96, 20, true, 384, 3840, {20, 20, 20, 18, 18}, 8, 6},
        {9600, 40, 20, true, 384, 3840, {20, 20, 20, 18, 18}, 10, 3},
        {16000, 160, 20, true, 640, 3840, {32, 32, 32, 32, 32}, 8, 6},
        {8000, 2000, 40, true, 640, 3840, {16, 16, 16, 16, 16}, 8, 6},
        // 441 bytes a block cannot be cut into whole samples per five packets.
        {11025, 110, 20, false, 441, 0, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TestTraceLines trace;
        ASSERT_EQ(channel_->Setup(c.rate, c.ptc, c.packets) != 0, c.ok);
        EXPECT_EQ(channel_->OutputBufferSize(), c.bufferSize);
        if (!c.ok) {
            EXPECT_TRUE(trace.Has("Setup() failed. Queue"));
            continue;
        }
        EXPECT_EQ(channel_->QueueSize(), c.queueSize);
        for (ULONG i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(channel_->PacketSize(i), c.sizes[i]);
        ASSERT_TRUE(channel_->Enable());
        EXPECT_EQ(channel_->InUrbs(), c.inUrbs);
        EXPECT_EQ(channel_->InPackets(), c.inPackets);
        RunMs(30);
        EXPECT_TRUE(channel_->Disable(FALSE));
        EXPECT_EQ(channel_->InPending() + channel_->OutPending(), 0);
        EXPECT_TRUE(trace.Has("IsoModem: Disabled("));
    }
}

// A set-up asking for no packets or for more than an output block can hold
// (a diagnostic request's count reaches the channel unchecked) is refused
// before it changes anything: the running stream goes on with its own
// blocks. A count that was stored anyway sized the next block (one packet
// more when reduced) beyond its fixed array of packet sizes.
TEST_F(Channel, RefusedPacketCountsLeaveTheRunningStreamAlone) {
    TestTraceLines trace;
    Start();
    RunMs(50);
    for (const ULONG packets : {0ul, 64ul, 65ul, 1000ul, 0xFFFFFFFFul}) {
        SCOPED_TRACE(packets);
        EXPECT_FALSE(channel_->Setup(9600, 96, packets));
        EXPECT_TRUE(trace.Has("IsoModem: ERROR: Setup() refused: " + std::to_string(packets) +
                              " packets per block (1 to 63)"));
        EXPECT_TRUE(channel_->IsSetUp());
        EXPECT_TRUE(channel_->IsEnabled());
        EXPECT_EQ(channel_->OutputBufferSize(), 384u);
        wire_.recordIso = true;
        wire_.iso.clear();
        RunMs(50);
        const auto out = Packets(kOut);
        ASSERT_GE(out.size(), 40u);
        for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].frame, out[i - 1].frame + 1);
        uint32_t bytes = 0;
        for (size_t i = 0; i < 40; ++i) bytes += out[i].bytes;
        EXPECT_EQ(bytes, 2u * 384u);
    }
    EXPECT_EQ(restart_, 0);
    // The largest count that leaves room for a reduced block is taken.
    EXPECT_TRUE(channel_->Disable(FALSE));
    EXPECT_TRUE(channel_->Setup(8000, 80, 63));
    EXPECT_EQ(channel_->OutputBufferSize(), 1008u);
}

TEST_F(Channel, StartsOnTheWireAndTicksFromTheInput) {
    TestTraceLines trace;
    ASSERT_TRUE(channel_->Setup(9600, 96, 20));
    EXPECT_TRUE(
        trace.Has("IsoModem: Setup(Good): Rate 9600, 20 packets, nInputPacket = 64, "
                  "nOutputBufferSize = 384"));
    TakeWire();
    wire_.recordIso = true;
    ASSERT_TRUE(channel_->Enable());
    ReadReports();
    for (const char* line :
         {"IsoModem: Limits set as 32/58",
          "IsoModem: Input is set as 8 URBs * 6 Packets, without parsing on the fly",
          "IsoModem: Enable finished"})
        EXPECT_TRUE(trace.Has(line)) << line;
    const uint32_t f = EnableFrame(trace);
    RunMs(200);

    // The start packet at F+10, then blocks of 20, 20, 20, 18, 18 bytes from F+11.
    const auto out = Packets(kOut);
    ASSERT_GT(out.size(), 60u);
    EXPECT_EQ(out[0].frame, f + 10);
    EXPECT_EQ(out[0].bytes, 2u);
    const uint32_t pattern[5] = {20, 20, 20, 18, 18};
    for (uint32_t i = 1; i <= 60; ++i) {
        EXPECT_EQ(out[i].frame, f + 10 + i);
        EXPECT_EQ(out[i].bytes, pattern[(i - 1) % 5]) << i;
    }
    // Input from F+13, every frame.
    const auto in = Packets(kIn);
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in[0].frame, f + 13);
    EXPECT_EQ(in.back().frame - in.front().frame + 1, in.size());
    // The start completion sets the period to 10 ms: AFE_COUNTER 95.
    const auto wire = TakeWire();
    EXPECT_NE(std::find(wire.begin(), wire.end(), "W4=5F"), wire.end());
    EXPECT_TRUE(trace.Has("CodecInterface->SetPTCPeriod(10) - from StartComplete"));
    // One tick per whole block captured (with the input gap of 48 samples).
    uint32_t captured = 96;
    for (const auto& p : in) captured += p.bytes;
    EXPECT_GE(ticks_, captured / 192 - 1);
    EXPECT_LE(ticks_, captured / 192);
    EXPECT_GT(reports_, 10u);
    EXPECT_EQ(results_ & (ISO_RESULT_OVERRUN | ISO_RESULT_UNDERRUN), 0u);

    // Asking again changes nothing.
    EXPECT_TRUE(channel_->Enable());
    EXPECT_EQ(trace.Count("Enable finished"), 1u);
    EXPECT_FALSE(channel_->SetPTC(96));
    EXPECT_TRUE(trace.Has("ATTENTION: PTC 96 => 96 (ignored)"));
    PVOID inBuffer = nullptr, outBuffer = nullptr;
    ULONG inSize = 0, outSize = 0;
    ASSERT_TRUE(channel_->GetTransferBuffers(&inBuffer, &inSize, &outBuffer, &outSize));
    EXPECT_EQ(inSize, 3840u);
    EXPECT_EQ(outSize, 3840u);
}

// At an input URB's end every packet that did not fail has been taken with
// its final length; one that never came, or whose bytes lay outside the
// buffer, is named, and the next URB finds an empty mirror.
TEST_F(Channel, InputUrbEndNamesThePacketsItsMirrorMissed) {
    ASSERT_TRUE(channel_->Setup(9600, 96, 20));
    using Fill = std::function<void(ULONG, USBD_ISO_PACKET_DESCRIPTOR&)>;
    struct Case {
        const char* what;
        Fill fill;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"all taken", [](ULONG, USBD_ISO_PACKET_DESCRIPTOR& p) { p.Length = 20; }, {}},
        {"a failed packet carries nothing",
         [](ULONG i, USBD_ISO_PACKET_DESCRIPTOR& p) {
             p.Length = 20;
             if (i == 2) p.Status = USBD_STATUS_XACT_ERROR;
         },
         {}},
        {"a packet never came",
         [](ULONG i, USBD_ISO_PACKET_DESCRIPTOR& p) {
             p.Length = 20;
             if (i == 4) {
                 p.Length = 0;
                 p.Status = USBD_STATUS_PENDING;
             }
         },
         {"IsoModem: ERROR: Input mirror IN[4] holds -1, packet length 0 (status 40000000)"}},
        {"a packet beyond the buffer",
         [](ULONG i, USBD_ISO_PACKET_DESCRIPTOR& p) { p.Length = i == 5 ? 100 : 20; },
         {"IsoModem: ERROR: Input mirror IN[5] holds -1, packet length 100 (status 0)"}},
    };
    CompletedIsoUrb urb(6, 64, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestTraceLines trace;
        channel_->ParseInputUrb(urb.Complete(c.fill));
        std::vector<std::string> lines;
        for (const std::string& l : trace.Lines())
            if (l.find("Input mirror") != std::string::npos)
                lines.push_back(l.substr(0, l.find_last_not_of('\n') + 1));
        EXPECT_EQ(lines, c.lines);
    }
}

// Ten minutes of a codec clock 100 ppm off either way: rate correction keeps
// the adapter's FIFO between its limits, the ticks keep their pace.
class Drift : public Channel, public ::testing::WithParamInterface<int> {};

TEST_P(Drift, TenMinutesWithoutUnderrunOrOverrun) {
    const int ppm = GetParam();
    adapter_.SetPpm(ppm);
    channel_->m_Trace.m_Level = 1;
    TestTraceLines trace;
    Start();
    wire_.recordIso = true;
    // The codec ran before the input stream started: what it made meanwhile
    // overflowed its FIFO. Count from the running stream on.
    RunMs(100);
    const auto before = adapter_.GetCounters();
    RunMs(600'000 - 100);
    const auto& counters = adapter_.GetCounters();
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.overruns, 0u);
    EXPECT_EQ(counters.adcOverruns, before.adcOverruns);
    EXPECT_EQ(results_ & (ISO_RESULT_OVERRUN | ISO_RESULT_UNDERRUN), 0u);
    // One tick per 96 samples the codec made.
    const double expected = 600'000.0 * 9.6 * (1.0 + ppm * 1e-6) / 96.0;
    EXPECT_NEAR(static_cast<double>(ticks_), expected, 3.0);
    EXPECT_EQ(restart_, 0);

    // Corrections go one way, a packet at a time, at least four blocks apart.
    const char* fix = ppm > 0 ? "Output buffer enlarged" : "Output buffer reduced";
    const char* never = ppm > 0 ? "Output buffer reduced" : "Output buffer enlarged";
    EXPECT_GT(trace.Count(fix), 30u);
    EXPECT_EQ(trace.Count(never), 0u);
    const uint32_t corrected = ppm > 0 ? 38 : 2;
    uint32_t last = 0;
    size_t seen = 0;
    const auto out = Packets(kOut);
    for (size_t i = 1; i < out.size(); ++i) {  // after the start packet
        const auto& p = out[i];
        if (p.bytes != corrected) continue;
        if (seen++ != 0) {
            EXPECT_GE(p.frame - last, 80u);
        }
        last = p.frame;
    }
    EXPECT_EQ(seen, trace.Count(fix));
}

INSTANTIATE_TEST_SUITE_P(Ppm, Drift, ::testing::Values(100, -100));

TEST_F(Channel, LostOutputIsSentAgain) {
    channel_->m_Trace.m_Level = 1;
    TestTraceLines trace;
    Start();
    RunMs(100);
    wire_.recordIso = true;
    bus_->DropPackets(port_, kOut, 2);
    RunMs(100);
    // Two packets of the pattern: 36 to 40 bytes, re-sent as two packets
    // of 18 bytes with 2 added in turn.
    long lost = 0;
    for (const std::string& l : trace.Lines())
        if (std::sscanf(l.c_str(), "IsoModem: %ld output bytes lost", &lost) == 1) break;
    ASSERT_GE(lost, 36);
    ASSERT_LE(lost, 40);
    unsigned long restoring = 0;
    for (const std::string& l : trace.Lines())
        if (std::sscanf(l.c_str(), "IsoModem: OnRestoringComplete([%lX], status 0)", &restoring) ==
            1)
            break;
    ASSERT_NE(restoring, 0u);
    uint32_t sum = 0;
    for (const auto& p : Packets(kOut))
        if (p.frame == restoring || p.frame == restoring + 1) {
            sum += p.bytes;
        }
    EXPECT_EQ(sum, static_cast<uint32_t>(lost));
    EXPECT_NE(results_ & ISO_RESULT_LOST_OUTPUT, 0u);
    EXPECT_EQ(restart_, 0);
}

TEST_F(Channel, BrokenStreamsAskForARestart) {
    TestTraceLines trace;
    Start();
    RunMs(100);
    // A few packets lost: re-sent, the stream goes on.
    bus_->DropPackets(port_, kOut, 5);
    RunMs(200);
    EXPECT_EQ(restart_, 0);
    // Fifty in a row: whole blocks are lost and more than 40 bad packets follow each other.
    bus_->DropPackets(port_, kOut, 50);
    RunMs(200);
    EXPECT_EQ(restart_, 1);
    EXPECT_EQ(trace.Count("Too many out packet errors! Requesting transfer restart."), 1u);
    EXPECT_TRUE(trace.Has("Output block lost. Requesting transfer restart."));
    // A lost input URB too (twelve packets in a row cover one of six).
    restart_ = 0;
    bus_->DropPackets(port_, kIn, 12);
    RunMs(100);
    EXPECT_EQ(restart_, 1);
    EXPECT_TRUE(trace.Has("Input URB lost. Requesting transfer restart."));
}

TEST_F(Channel, CalibrationMeasuresTheCodecClock) {
    adapter_.SetPpm(-31);
    TestTraceLines trace;
    LONG offset = 0;
    EXPECT_EQ(channel_->Calibrate(&offset), ISO_CAL_DONE);
    EXPECT_NEAR(offset, -31, 2);
    EXPECT_TRUE(trace.Has("Calibration finished. Status 7, Offset"));
    EXPECT_FALSE(channel_->IsEnabled());
    EXPECT_EQ(channel_->Flags(), 0u);

    // The owner sets the channel up again and the audio goes on.
    Start();
    RunMs(100);
    EXPECT_GE(ticks_, 7u);
    // Not while the channel runs.
    offset = 5;
    EXPECT_EQ(channel_->Calibrate(&offset), ISO_CAL_FAILED);
    EXPECT_EQ(offset, 5);
    EXPECT_TRUE(trace.Has("ERROR: Can not calibrate!"));
}

// The channel flags at each line of the driver's trace that holds a text.
class FlagsAtLine {
  public:
    FlagsAtLine(const char* text, const KIsoBidiChannel* channel) : text_(text), channel_(channel) {
        self_ = this;
        SetTraceHook(&FlagsAtLine::OnLine, 0);
    }
    ~FlagsAtLine() {
        SetTraceHook(nullptr, 0);
        self_ = nullptr;
    }
    FlagsAtLine(const FlagsAtLine&) = delete;
    FlagsAtLine& operator=(const FlagsAtLine&) = delete;
    std::vector<ULONG> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

  private:
    static void OnLine(const char* line) {
        FlagsAtLine* self = self_;
        if (self == nullptr || std::strstr(line, self->text_) == nullptr) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->seen_.push_back(self->channel_->Flags());
    }
    static inline FlagsAtLine* self_ = nullptr;
    const char* text_;
    const KIsoBidiChannel* channel_;
    std::mutex mutex_;
    std::vector<ULONG> seen_;
};

// A diagnostic request that sets the channel flags while the worker
// calibrates (a start with flag 4: the debug capture copy; a stop with flag
// 4: none) waits for the calibration run: the run keeps its calibration flag
// to its end, and the request's flags stand after it. The request comes
// where the run enables the channel and runs until it has changed the flags
// or waits. Landing in the run, it cleared the calibration flag for the rest
// of that run (no calibration ticks, rate correction on), and the run's end
// cleared the request's flags.
TEST_F(Channel, FlagChangesWaitForACalibrationRun) {
    adapter_.SetPpm(-31);
    for (const ULONG flags : {ISO_FLAG_DEBUG_CAPTURE, ULONG{0}}) {
        SCOPED_TRACE(flags);
        FlagsAtLine atDisable("IsoModem: Disable on level", channel_.get());
        std::thread request;
        codec_->beforeFifoLimits = [&] {
            auto* token = new mirel::kernel::RunToken;
            mirel::kernel::CountWoken(token);
            request = std::thread([&, token] {
                mirel::kernel::TrackCurrentThread(token);
                EXPECT_TRUE(channel_->SetFlags(flags));
                mirel::kernel::ForgetCurrentThread();
            });
            mirel::kernel::RunWokenThreads();
        };
        codec_->armed = true;
        // The run that finds a slow codec clock.
        channel_->SetCalibrationDirection(0);
        LONG offset = 0;
        const LONG result = channel_->CalibrateOnce(&offset);
        ASSERT_TRUE(request.joinable());
        request.join();
        EXPECT_EQ(atDisable.Seen(), std::vector<ULONG>{ISO_FLAG_CALIBRATION});
        EXPECT_EQ(result, ISO_CAL_DONE);
        EXPECT_NEAR(offset, -31, 2);
        EXPECT_EQ(channel_->Flags(), flags);
    }
}

// The worker's restart and a diagnostic request may enable the channel at
// the same time. The first Enable is parked before it changes anything until
// the second has entered Enable: the second waits for the first to finish
// and finds the stream running; each URB went to the bus once, and the input
// covers each frame once.
TEST_F(Channel, TwoEnablesAtOnceStartTheStreamOnce) {
    SharedTraceLines trace;
    ASSERT_TRUE(channel_->Setup(9600, 96, 20));
    wire_.recordIso = true;
    codec_->beforeFifoLimits = [&trace] { trace.WaitFor("KIsoBidiChannel::Enable()", 2); };
    codec_->armed = true;
    BOOLEAN enabled[2] = {FALSE, FALSE};
    std::thread first([&] { enabled[0] = channel_->Enable(); });
    std::thread second([&] { enabled[1] = channel_->Enable(); });
    first.join();
    second.join();
    EXPECT_TRUE(enabled[0]);
    EXPECT_TRUE(enabled[1]);
    EXPECT_EQ(trace.Count("Enable finished"), 1u);
    // Nothing has completed yet: the start packet, ping and pong, and the
    // input URBs once each.
    EXPECT_EQ(channel_->OutPending(), 3);
    EXPECT_EQ(channel_->InPending(), static_cast<LONG>(channel_->InUrbs()));
    RunMs(100);
    const auto in = Packets(kIn);
    ASSERT_GT(in.size(), 50u);
    for (size_t i = 1; i < in.size(); ++i) EXPECT_EQ(in[i].frame, in[i - 1].frame + 1) << i;
    EXPECT_EQ(restart_, 0);
}

// A set-up while the stream runs (a diagnostic start on the card's running
// channel) stops the stream and lets its URBs come back before it changes any
// size; the enable after it starts the stream again with the new sizes. A
// running stream resubmits whatever comes back, so waiting for it alone ran
// the 5 s out and then changed the sizes under the URBs on the bus, forgot
// the ping and pong blocks and left an enabled channel that sent nothing more:
// the codec ran dry.
TEST_F(Channel, SetupOnARunningStreamStopsItBeforeChangingItsSizes) {
    TestTraceLines trace;
    Start();
    RunMs(100);
    const auto before = adapter_.GetCounters();
    ASSERT_EQ(before.underruns, 0u);

    ASSERT_TRUE(channel_->Setup(16000, 320, 20));
    EXPECT_FALSE(trace.Has("WaitForSubmittedBlocksComplete timed out"));
    EXPECT_EQ(channel_->InPending() + channel_->OutPending(), 0);
    for (const char* line :
         {"IsoModem: ERROR: Setup suspended.Waiting until transfer finishes...",
          "IsoModem: Disable on level 0 (Do not wait)...",
          "IsoModem: Start waiting for completion!!!", "IsoModem: End waiting for completion!!!"})
        EXPECT_TRUE(trace.Has(line)) << line;
    EXPECT_FALSE(channel_->IsEnabled());
    EXPECT_EQ(channel_->OutputBufferSize(), 640u);

    wire_.recordIso = true;
    ASSERT_TRUE(channel_->Enable());
    EXPECT_EQ(trace.Count("Enable finished"), 2u);
    // The blocks that were on the bus came back to a stopped stream (and the
    // codec ran dry meanwhile): count from the new stream on.
    const size_t outErrors = trace.Count("ERROR: OUT from");
    const uint32_t underruns = adapter_.GetCounters().underruns;
    const uint64_t ticks = ticks_;
    RunMs(300);
    EXPECT_EQ(trace.Count("ERROR: OUT from"), outErrors);
    EXPECT_FALSE(trace.Has("FATAL"));
    EXPECT_EQ(restart_, 0);
    // Every frame from the new start on carries a 32-byte packet each way.
    const auto out = Packets(kOut);
    ASSERT_GT(out.size(), 250u);
    EXPECT_EQ(out[0].bytes, 2u);
    for (size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i].frame, out[i - 1].frame + 1) << i;
        EXPECT_EQ(out[i].bytes, 32u) << i;
    }
    const auto in = Packets(kIn);
    ASSERT_GT(in.size(), 250u);
    for (size_t i = 1; i < in.size(); ++i) EXPECT_EQ(in[i].frame, in[i - 1].frame + 1) << i;
    // A tick per 320 samples (20 ms), and the codec never ran dry.
    EXPECT_GE(ticks_ - ticks, 13u);
    EXPECT_EQ(adapter_.GetCounters().underruns, underruns);
}

// A diagnostic start is one change of the channel: no change of another
// thread (the worker's restart) comes between its set-up and its enable,
// which would otherwise start the other's set-up under the diagnostic's
// flags, or set up again under its enable. Parked where its enable begins,
// the start still holds the channel: a change tried there at DISPATCH_LEVEL
// is refused, and the stream that then runs is the diagnostic's.
TEST_F(Channel, DiagnosticStartIsOneChangeOfTheChannel) {
    SharedTraceLines trace;
    Start();
    RunMs(50);
    LinePark park("KIsoBidiChannel::Enable()");
    park.Arm();
    BOOLEAN started = FALSE;
    std::thread diagnostic(
        [&] { started = channel_->SetupAndEnable(16000, 320, 20, ISO_FLAG_DEBUG_CAPTURE); });
    const bool parked = park.WaitParked();
    if (parked) {
        mirel::kernel::IrqlViolationRecorder violations;
        KIRQL old = PASSIVE_LEVEL;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_FALSE(channel_->Setup(9600, 96, 20));
        EXPECT_FALSE(channel_->Disable(TRUE));
        KeLowerIrql(old);
        EXPECT_EQ(violations.Count(), 0);
    }
    park.Release();
    diagnostic.join();
    ASSERT_TRUE(parked);
    EXPECT_TRUE(started);
    EXPECT_EQ(trace.Count("another thread is changing the channel"), 2u);
    EXPECT_TRUE(channel_->IsEnabled());
    EXPECT_EQ(channel_->SampleRate(), 16000u);
    EXPECT_EQ(channel_->Flags(), ISO_FLAG_DEBUG_CAPTURE);
    RunMs(100);
    UCHAR captured[64];
    EXPECT_EQ(channel_->GetDebugCapture(captured, sizeof captured), sizeof captured);
    EXPECT_EQ(restart_, 0);
}

// At DISPATCH_LEVEL nothing may wait: while another thread changes the
// channel, a set-up, enable or disable there is refused at once (and traced)
// instead of blocking or running into the other's change.
TEST_F(Channel, ChangesAtDispatchLevelAreRefusedWhileAnotherThreadChangesTheChannel) {
    SharedTraceLines trace;
    ASSERT_TRUE(channel_->Setup(9600, 96, 20));
    std::mutex mutex;
    std::condition_variable changed;
    bool parked = false;
    bool go = false;
    codec_->beforeFifoLimits = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        parked = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, mirel::testing::kWaitBound, [&] { return go; }));
    };
    codec_->armed = true;
    BOOLEAN enabled = FALSE;
    std::thread first([&] { enabled = channel_->Enable(); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, mirel::testing::kWaitBound, [&] { return parked; }));
    }
    {
        mirel::kernel::IrqlViolationRecorder violations;
        KIRQL old = PASSIVE_LEVEL;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_FALSE(channel_->Setup(8000, 80, 20));
        EXPECT_FALSE(channel_->Enable());
        EXPECT_FALSE(channel_->Disable(TRUE));
        KeLowerIrql(old);
        EXPECT_EQ(violations.Count(), 0);
    }
    for (const char* what : {"Setup", "Enable", "Disable"})
        EXPECT_EQ(trace.Count(std::string("ERROR: ") + what +
                              " refused on level 2: another thread is changing the channel"),
                  1u)
            << what;
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
        changed.notify_all();
    }
    first.join();
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(channel_->IsEnabled());
    EXPECT_EQ(channel_->SampleRate(), 9600u);
    EXPECT_EQ(trace.Count("Enable finished"), 1u);
}

}  // namespace
