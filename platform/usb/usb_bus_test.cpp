// The bus's frame thread, and the completions a pulled-out device still has
// held back. The frame thread sleeps until the next frame in which a URB is
// sure to complete and runs the frames due by then back to back, so a driver
// sees the same frames, completions and DPCs, in the same order, as with a
// frame run every millisecond. Held up, it runs the frames it owes back to
// back; held up beyond the catch-up limit (a stopped process), it skips them
// with a log line and counts them.
#include "platform/usb/usb_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/wait_test_support.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/timer_dpc.h"

namespace mirel::usb {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr uint8_t kInterruptIn = 0x81;
constexpr uint8_t kIsoOut = 0x02;
constexpr uint8_t kIsoIn = 0x83;

// Bounded waits of the tests: condition() is checked until it holds, at
// most for a minute of the real clock.
template <class Condition>
bool Eventually(Condition condition) {
    return mirel::testing::WaitUntil("the bus's threads", condition, std::chrono::seconds(60));
}

// A device with an interrupt IN pipe that answers every tenth frame after
// its configuration, an iso OUT and an iso IN pipe.
class LoopDevice : public UsbBackEnd {
  public:
    std::vector<uint8_t> DeviceDescriptor() const override {
        return {18,   USB_DEVICE_DESCRIPTOR_TYPE,
                0x10, 0x01,
                0xFF, 0,
                0,    8,
                0x34, 0x12,
                0x78, 0x56,
                0x00, 0x01,
                0,    0,
                0,    1};
    }
    std::vector<uint8_t> ConfigurationDescriptor() const override {
        std::vector<uint8_t> c = {
            9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9 + 9 + 3 * 7, 0, 1, 1, 0, 0x80, 50};
        c.insert(c.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 3, 0xFF, 0, 0, 0});
        for (uint8_t address : {kInterruptIn, kIsoOut, kIsoIn}) {
            const uint8_t type = address == kInterruptIn ? USB_ENDPOINT_TYPE_INTERRUPT
                                                         : USB_ENDPOINT_TYPE_ISOCHRONOUS;
            c.insert(c.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, type, 64, 0, 1});
        }
        return c;
    }
    void BeginFrame(uint32_t frame) override { frame_ = frame; }
    void EndFrame(uint32_t) override {}
    Handshake Control(const USB_SETUP_PACKET&, uint8_t*, uint32_t* actual) override {
        *actual = 0;
        return Handshake::Ack;
    }
    Handshake SetConfiguration(uint8_t) override {
        configuredAt_ = frame_;
        return Handshake::Ack;
    }
    Handshake SetInterface(uint8_t, uint8_t) override { return Handshake::Ack; }
    Handshake In(uint8_t endpoint, uint8_t* data, uint32_t max, uint32_t* actual) override {
        if (endpoint == kInterruptIn && (frame_ - configuredAt_) % 10 != 0) return Handshake::Nak;
        *actual = std::min<uint32_t>(max, 4);
        std::memcpy(data, &frame_, *actual);
        return Handshake::Ack;
    }
    Handshake Out(uint8_t, const uint8_t*, uint32_t) override { return Handshake::Ack; }
    void IsoMissed(uint8_t) override {}
    bool TakeRemoteWakeup() override { return false; }

  private:
    uint32_t frame_ = 0;
    uint32_t configuredAt_ = 0;
};

// A driver that configures the device and then keeps its URBs going, each
// resubmitted by its completion: three iso IN URBs of 6 packets, two iso
// OUT URBs of 20, one interrupt IN transfer. Each completion queues its
// pipe's DPC. The log holds, from the frame the configuration completed in
// (frame 0 of the log), what each completion and each DPC saw.
class LoopDriver {
  public:
    LoopDriver(UsbBus& bus, PDEVICE_OBJECT pdo) : bus_(bus), pdo_(pdo) {
        for (int k = 0; k < 3; ++k) KeInitializeDpc(&dpcs_[k], OnDpc, this);
    }
    ~LoopDriver() {
        for (auto& t : transfers_) IoFreeIrp(t->irp);
    }

    // Sends the configuration request; the streams start from its completion.
    void Start() {
        auto& t =
            Add('C',
                offsetof(_URB_SELECT_CONFIGURATION, Interface) + GetInterfaceInformationSize(3), 0);
        config_ = LoopDevice().ConfigurationDescriptor();
        auto* u = reinterpret_cast<_URB_SELECT_CONFIGURATION*>(t.urb.data());
        u->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        u->ConfigurationDescriptor =
            reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config_.data());
        u->Interface.Length = GetInterfaceInformationSize(3);
        Send(t);
    }
    // Lets the transfers end (the unplug completes them) without resending.
    void Stop() { running_ = false; }

    // The log's lines up to frame last of the log: those of the completions,
    // or those of the DPCs. (Within a frame the DPC thread runs a DPC as soon
    // as it is queued, beside the frame's later completions; only their own
    // orders, and their frames, are fixed.)
    std::vector<std::string> Log(uint32_t last, bool dpcs) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [frame, line] : log_)
            if (frame <= last && (line.rfind("dpc ", 0) == 0) == dpcs)
                out.push_back(std::to_string(frame) + " " + line);
        return out;
    }
    bool Configured() const { return origin_.load() != 0; }
    // Transfers sent whose completion has not reached the driver yet.
    int Outstanding() const { return outstanding_.load(); }
    uint32_t Origin() const { return origin_.load(); }
    // Whether every DPC ran on the thread that ran the completion queuing it.
    bool DpcsOnCompletingThread() const { return dpcsElsewhere_.load() == 0; }
    // Completions that began while another of the driver's ran.
    int Overlaps() const { return overlaps_.load(); }

  private:
    struct Transfer {
        LoopDriver* driver;
        char kind;
        std::vector<uint8_t> urb, buffer;
        PIRP irp = nullptr;
    };

    Transfer& Add(char kind, size_t urbSize, size_t bufferSize) {
        auto t = std::make_unique<Transfer>();
        t->driver = this;
        t->kind = kind;
        t->urb.assign(urbSize, 0);
        t->buffer.assign(bufferSize, 0);
        t->irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        reinterpret_cast<_URB_HEADER*>(t->urb.data())->Length = static_cast<USHORT>(urbSize);
        transfers_.push_back(std::move(t));
        return *transfers_.back();
    }

    void Send(Transfer& t) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t.urb.data();
        IoSetCompletionRoutine(t.irp, OnDone, &t, TRUE, TRUE, TRUE);
        ++outstanding_;
        IoCallDriver(pdo_, t.irp);
    }

    // An iso URB from the end of its pipe's queue, or the interrupt transfer.
    void Arm(Transfer& t) {
        if (t.kind == 'N') {
            auto* u = reinterpret_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(t.urb.data());
            u->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            u->PipeHandle = pipes_[0];
            u->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
            u->TransferBufferLength = static_cast<ULONG>(t.buffer.size());
            u->TransferBuffer = t.buffer.data();
            return;
        }
        auto* u = reinterpret_cast<_URB_ISOCH_TRANSFER*>(t.urb.data());
        const bool in = t.kind == 'I';
        const ULONG packets = in ? 6 : 20;
        u->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        u->PipeHandle = pipes_[in ? 2 : 1];
        u->TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
        u->TransferBufferLength = static_cast<ULONG>(t.buffer.size());
        u->TransferBuffer = t.buffer.data();
        u->NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) u->IsoPacket[i].Offset = i * 16;
    }

    void StartStreams() {
        const auto* u =
            reinterpret_cast<const _URB_SELECT_CONFIGURATION*>(transfers_[0]->urb.data());
        for (ULONG i = 0; i < 3; ++i) pipes_[i] = u->Interface.Pipes[i].PipeHandle;
        std::vector<Transfer*> streams;
        for (int k = 0; k < 3; ++k) streams.push_back(&Add('I', GetIsoUrbSize(6), 6 * 16));
        for (int k = 0; k < 2; ++k) streams.push_back(&Add('O', GetIsoUrbSize(20), 20 * 16));
        streams.push_back(&Add('N', sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 4));
        for (Transfer* t : streams) {
            Arm(*t);
            Send(*t);
        }
    }

    void Note(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.emplace_back(bus_.CurrentFrame() - origin_.load(), line);
    }

    static NTSTATUS OnDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto& t = *static_cast<Transfer*>(context);
        LoopDriver& d = *t.driver;
        struct Inside {
            explicit Inside(LoopDriver& d) : d(d) {
                if (d.inside_.fetch_add(1) != 0) ++d.overlaps_;
            }
            ~Inside() { --d.inside_; }
            LoopDriver& d;
        } inside(d);
        --d.outstanding_;
        const auto* h = reinterpret_cast<const _URB_HEADER*>(t.urb.data());
        if (t.kind == 'C') {
            d.origin_ = d.bus_.CurrentFrame();
            d.StartStreams();
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        if (!d.running_) return STATUS_MORE_PROCESSING_REQUIRED;
        std::string line = std::string(1, t.kind) + " status " + std::to_string(h->Status);
        if (t.kind != 'N') {
            const auto* u = reinterpret_cast<const _URB_ISOCH_TRANSFER*>(t.urb.data());
            line += " from " + std::to_string(u->StartFrame - d.origin_.load());
        }
        d.Note(line);
        const int k = t.kind == 'I' ? 0 : t.kind == 'O' ? 1 : 2;
        d.completingThread_ = std::this_thread::get_id();
        if (!KeInsertQueueDpc(&d.dpcs_[k], reinterpret_cast<PVOID>(static_cast<uintptr_t>(k)),
                              nullptr))
            d.Note("DPC still queued");
        IoReuseIrp(irp, STATUS_SUCCESS);
        d.Arm(t);
        d.Send(t);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    static void OnDpc(PKDPC, PVOID context, PVOID kind, PVOID) {
        auto& d = *static_cast<LoopDriver*>(context);
        if (std::this_thread::get_id() != d.completingThread_) ++d.dpcsElsewhere_;
        d.Note("dpc " + std::string(1, "ION"[reinterpret_cast<uintptr_t>(kind)]));
    }

    UsbBus& bus_;
    PDEVICE_OBJECT pdo_;
    std::vector<uint8_t> config_;
    std::vector<std::unique_ptr<Transfer>> transfers_;
    USBD_PIPE_HANDLE pipes_[3] = {};
    KDPC dpcs_[3];
    std::atomic<bool> running_{true};
    std::atomic<uint32_t> origin_{0};
    std::atomic<std::thread::id> completingThread_;
    std::atomic<int> dpcsElsewhere_{0};
    std::atomic<int> outstanding_{0};
    std::atomic<int> inside_{0};
    std::atomic<int> overlaps_{0};
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, std::string>> log_;
};

// How the frames of a run are driven.
enum class Frames { EachMillisecondVirtual, ThreadVirtual, ThreadReal };

constexpr uint32_t kLoggedFrames = 120;

struct LoopRun {
    std::vector<std::string> completions, dpcs;
    std::vector<uint32_t>
        wakes;  // ThreadVirtual: the frames the thread woke for, in the log's frames
    bool dpcsOnCompletingThread = false;
};

LoopRun RunLoop(Frames frames) {
    LoopRun run;
    if (frames == Frames::ThreadReal)
        mirel::clock::UseReal();
    else
        mirel::clock::UseVirtual(0);
    auto bus = std::make_unique<UsbBus>(u"\\Device\\USBFDO-L");
    LoopDevice device;
    const int waiters = mirel::clock::VirtualWaiterCount();
    if (frames == Frames::EachMillisecondVirtual)
        bus->AttachToClock();
    else
        bus->StartFrameThread();
    const int port = bus->Plug(&device);
    mirel::kernel::PnpWaitIdle();
    LoopDriver driver(*bus, bus->PhysicalDevice(port));
    driver.Start();
    const uint32_t end = kLoggedFrames + 1;
    // The virtual clock moves only as far as a configured driver needs; a
    // driver that never gets there fails the run instead of moving it on for
    // ever.
    constexpr uint32_t kFrameBudget = 10'000;
    if (frames == Frames::EachMillisecondVirtual) {
        while (!driver.Configured() || bus->CurrentFrame() < driver.Origin() + end) {
            if (bus->CurrentFrame() > kFrameBudget) {
                ADD_FAILURE() << "the driver's frames did not come within " << kFrameBudget;
                break;
            }
            mirel::clock::Advance(kMs);
        }
    } else if (frames == Frames::ThreadVirtual) {
        // Time moves to the frame the thread sleeps until, once it sleeps
        // (the frames it ran are all done then).
        uint32_t frame = 0;
        while (!driver.Configured() || frame < driver.Origin() + end) {
            if (!Eventually([&] {
                    const UsbBus::Counters c = bus->GetCounters();
                    return bus->CurrentFrame() == frame && c.wakeFrame > frame &&
                           mirel::clock::VirtualWaiterCount() == waiters + 1;
                })) {
                ADD_FAILURE() << "the frame thread did not sleep after frame " << frame;
                break;
            }
            if (frame > kFrameBudget) {
                ADD_FAILURE() << "the driver's frames did not come within " << kFrameBudget;
                break;
            }
            frame = bus->GetCounters().wakeFrame;
            if (driver.Configured()) run.wakes.push_back(frame - driver.Origin());
            mirel::clock::AdvanceTo(frame * kMs);
        }
    } else {
        EXPECT_TRUE(Eventually(
            [&] { return driver.Configured() && bus->CurrentFrame() >= driver.Origin() + end; }));
    }
    if (frames != Frames::EachMillisecondVirtual) bus->StopFrameThread();
    run.completions = driver.Log(kLoggedFrames, false);
    run.dpcs = driver.Log(kLoggedFrames, true);
    run.dpcsOnCompletingThread = driver.DpcsOnCompletingThread();
    driver.Stop();
    bus->Unplug(port);
    mirel::kernel::PnpWaitIdle();
    KeFlushQueuedDpcs();
    bus.reset();
    mirel::clock::UseReal();
    return run;
}

TEST(FrameThread, DriverSeesTheFramesCompletionsAndDpcsOfAFrameEachMillisecond) {
    const LoopRun reference = RunLoop(Frames::EachMillisecondVirtual);
    // The streams run: 20 input URBs, 6 output URBs and 12 interrupts in 120
    // frames, each with its DPC before the next frame.
    ASSERT_EQ(reference.completions.size(), 20u + 6 + 12);
    EXPECT_EQ(reference.completions[0], "6 I status 0 from 1");
    EXPECT_EQ(reference.completions[1], "10 N status 0");
    EXPECT_EQ(reference.completions[5], "20 O status 0 from 1");
    ASSERT_EQ(reference.dpcs.size(), reference.completions.size());
    for (size_t i = 0; i < reference.dpcs.size(); ++i) {
        const std::string& c = reference.completions[i];
        EXPECT_EQ(reference.dpcs[i], c.substr(0, c.find(' ')) + " dpc " + c[c.find(' ') + 1]);
    }

    const LoopRun sleeping = RunLoop(Frames::ThreadVirtual);
    EXPECT_EQ(sleeping.completions, reference.completions);
    EXPECT_EQ(sleeping.dpcs, reference.dpcs);
    // It woke only for the frames in which an iso URB completed; the
    // interrupts came back to back with them.
    std::vector<uint32_t> isoFrames;
    for (const std::string& line : reference.completions) {
        const uint32_t frame = static_cast<uint32_t>(std::stoul(line));
        if (line.find(" N ") == std::string::npos &&
            (isoFrames.empty() || isoFrames.back() != frame))
            isoFrames.push_back(frame);
    }
    isoFrames.push_back(kLoggedFrames + 6);  // the wake that ended the run
    EXPECT_EQ(sleeping.wakes, isoFrames);

    // On the real clock the DPCs run on the frame thread, after their frame's
    // completions.
    const LoopRun real = RunLoop(Frames::ThreadReal);
    EXPECT_EQ(real.completions, reference.completions);
    EXPECT_EQ(real.dpcs, reference.dpcs);
    EXPECT_TRUE(real.dpcsOnCompletingThread);
}

// A LoopDriver on a LoopDevice on the virtual clock, its streams running.
class LoopOnTheClock : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        bus_ = std::make_unique<UsbBus>(u"\\Device\\USBFDO-U");
        bus_->AttachToClock();
        port_ = bus_->Plug(&device_);
        mirel::kernel::PnpWaitIdle();
        driver_ = std::make_unique<LoopDriver>(*bus_, bus_->PhysicalDevice(port_));
        driver_->Start();
        for (int ms = 0; ms < 100 && !driver_->Configured(); ++ms) mirel::clock::Advance(kMs);
        ASSERT_TRUE(driver_->Configured());
    }
    void TearDown() override {
        driver_->Stop();
        bus_->Unplug(port_);
        mirel::kernel::PnpWaitIdle();
        KeFlushQueuedDpcs();
        bus_.reset();
        driver_.reset();
        mirel::clock::UseReal();
    }

    LoopDevice device_;
    std::unique_ptr<UsbBus> bus_;
    int port_ = 0;
    std::unique_ptr<LoopDriver> driver_;
};

// Completions held back (the world's delay, a CPU spinning at
// DISPATCH_LEVEL) of a device pulled out reach its driver before Unplug
// returns, as they ended; the driver is removed and unloaded after that, so
// nothing of its may be completed later.
TEST_F(LoopOnTheClock, UnplugDeliversTheDevicesHeldCompletionsBeforeItReturns) {
    bus_->HoldCompletions(true);
    for (int ms = 0; ms < 30; ++ms) mirel::clock::Advance(kMs);
    const UsbBus::Counters held = bus_->GetCounters();
    EXPECT_GT(held.heldNow, 0u);
    EXPECT_EQ(driver_->Outstanding(), 6);
    driver_->Stop();
    bus_->Unplug(port_);
    EXPECT_EQ(driver_->Outstanding(), 0);
    EXPECT_EQ(bus_->GetCounters().heldNow, 0u);
    EXPECT_EQ(bus_->GetCounters().urbsCompleted, held.urbsCompleted + 6);
    // The hold's end has nothing of the device's left to deliver.
    bus_->HoldCompletions(false);
    EXPECT_EQ(bus_->GetCounters().urbsCompleted, held.urbsCompleted + 6);
}

// Completions held back and released on another thread while frames go on
// (the world's delay): as from a controller's one DPC, they reach the driver
// one at a time and in their frames' order, the released ones before those
// of the frames run meanwhile.
TEST_F(LoopOnTheClock, HeldCompletionsReleasedOnAnotherThreadRunOneAtATimeInOrder) {
    {
        mirel::testing::RoundPartner releaser([this](int) { bus_->HoldCompletions(false); });
        for (int round = 1; round <= 300; ++round) {
            bus_->HoldCompletions(true);
            for (int ms = 0; ms < 6; ++ms) mirel::clock::Advance(kMs);
            releaser.Start(round);
            for (int ms = 0; ms < 6; ++ms) mirel::clock::Advance(kMs);
            if (!releaser.Done(round)) {
                ADD_FAILURE() << "round " << round;
                break;
            }
        }
    }
    bus_->HoldCompletions(false);
    EXPECT_EQ(driver_->Overlaps(), 0);
    // Each iso stream's URBs complete in the order of their frames.
    for (const char* stream : {" I status ", " O status "}) {
        long last = -1;
        for (const std::string& line : driver_->Log(UINT32_MAX, false)) {
            if (line.find(stream) == std::string::npos || line.find(" from ") == std::string::npos)
                continue;
            const long from = std::stol(line.substr(line.find(" from ") + 6));
            EXPECT_GT(from, last) << line;
            last = from;
        }
    }
}

// A driver of one interrupt IN transfer on a LoopDevice, sent once the
// configuration is selected; its completion waits at a gate that the test
// opens, as a completion routine running long on another processor.
class GatedTransfer {
  public:
    explicit GatedTransfer(PDEVICE_OBJECT pdo)
        : pdo_(pdo), irp_(IoAllocateIrp(pdo->StackSize, FALSE)) {}
    ~GatedTransfer() { IoFreeIrp(irp_); }
    GatedTransfer(const GatedTransfer&) = delete;
    GatedTransfer& operator=(const GatedTransfer&) = delete;

    // Selects the configuration (the virtual clock runs its frames), then
    // sends the transfer.
    bool Start() {
        config_ = LoopDevice().ConfigurationDescriptor();
        urb_.assign(offsetof(_URB_SELECT_CONFIGURATION, Interface) + GetInterfaceInformationSize(3),
                    0);
        auto* select = reinterpret_cast<_URB_SELECT_CONFIGURATION*>(urb_.data());
        select->Hdr.Length = static_cast<USHORT>(urb_.size());
        select->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        select->ConfigurationDescriptor =
            reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config_.data());
        select->Interface.Length = GetInterfaceInformationSize(3);
        Send();
        for (int ms = 0; ms < 100 && !configured_; ++ms) mirel::clock::Advance(kMs);
        if (!configured_) return false;
        const USBD_PIPE_HANDLE pipe = select->Interface.Pipes[0].PipeHandle;
        urb_.assign(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 0);
        auto* t = reinterpret_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(urb_.data());
        t->Hdr.Length = sizeof *t;
        t->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t->PipeHandle = pipe;
        t->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        t->TransferBufferLength = sizeof buffer_;
        t->TransferBuffer = buffer_;
        IoReuseIrp(irp_, STATUS_SUCCESS);
        gated_ = true;
        Send();
        return true;
    }
    bool WaitEntered() { return gate_.WaitEntered(); }
    void Open() { gate_.Open(); }
    bool Left() { return gate_.Left(); }

  private:
    void Send() {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb_.data();
        IoSetCompletionRoutine(irp_, OnDone, this, TRUE, TRUE, TRUE);
        IoCallDriver(pdo_, irp_);
    }
    static NTSTATUS OnDone(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* self = static_cast<GatedTransfer*>(context);
        if (!self->gated_) {
            self->configured_ = true;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        EXPECT_TRUE(self->gate_.Pass());
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
    PIRP irp_;
    std::vector<uint8_t> config_, urb_;
    uint8_t buffer_[4] = {};
    std::atomic<bool> configured_{false};
    std::atomic<bool> gated_{false};
    mirel::testing::Gate gate_;
};

// The lines a bus logs, from whichever thread logs them.
class BusLog {
  public:
    void Attach(UsbBus& bus) {
        bus.SetLog([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Unplug waits for the completions of its own device that other threads
// are delivering (a frame's, or those a device that stopped answering gets
// at once), and for no other device's.
TEST(Unplug, WaitsForItsDevicesCompletionsOnOtherThreadsAndNoOthers) {
    struct Case {
        const char* what;
        bool sameDevice;  // the completion running is the unplugged device's
        bool fromFrame;   // delivered by a frame (else by SetNotResponding)
    };
    for (const Case& c :
         {Case{"its own, a frame's", true, true}, Case{"its own, not responding", true, false},
          Case{"another device's, a frame's", false, true},
          Case{"another device's, not responding", false, false}}) {
        SCOPED_TRACE(c.what);
        mirel::clock::UseVirtual(0);
        BusLog log;
        auto bus = std::make_unique<UsbBus>(u"\\Device\\USBFDO-W");
        log.Attach(*bus);
        LoopDevice first, second;
        bus->AttachToClock();
        const int port = bus->Plug(&first);
        const int other = bus->Plug(&second);
        mirel::kernel::PnpWaitIdle();
        const int busy = c.sameDevice ? port : other;
        auto driver = std::make_unique<GatedTransfer>(bus->PhysicalDevice(busy));
        ASSERT_TRUE(driver->Start());
        // Another thread delivers the transfer's completion, which runs on.
        std::thread delivering([&] {
            if (!c.fromFrame) {
                bus->SetNotResponding(busy, true);
                return;
            }
            for (int ms = 0; ms < 20 && !driver->Left(); ++ms) mirel::clock::Advance(kMs);
        });
        ASSERT_TRUE(driver->WaitEntered());
        std::atomic<bool> unplugged{false};
        std::thread unplug([&] {
            bus->Unplug(port);
            unplugged = true;
        });
        const std::string waiting =
            "usb: port " + std::to_string(port) + ": waiting for 1 completions being delivered";
        EXPECT_TRUE(
            mirel::testing::WaitUntil("the unplug", [&] { return unplugged || log.Has(waiting); }));
        if (c.sameDevice) {
            EXPECT_FALSE(unplugged.load()) << "returned while its completion ran";
            EXPECT_TRUE(log.Has(waiting));
        } else {
            EXPECT_TRUE(mirel::testing::WaitUntil("the unplug", [&] { return unplugged.load(); }));
            EXPECT_FALSE(driver->Left());
            EXPECT_FALSE(log.Has(waiting));
        }
        driver->Open();
        unplug.join();
        delivering.join();
        EXPECT_TRUE(driver->Left());
        mirel::kernel::PnpWaitIdle();
        KeFlushQueuedDpcs();
        bus.reset();
        driver.reset();
        mirel::clock::UseReal();
    }
}

// A completion of the device that runs past the bound (a loaded machine
// holding it): Unplug waits on until it has ended, as a remove lock does,
// saying so at 5 s of the clock and every 5 s after; the device stays on the
// bus (also for an enumeration meanwhile) and is removed only after that.
TEST(Unplug, WaitsForItsDevicesCompletionPastTheBoundThenRemovesIt) {
    struct Case {
        const char* what;
        bool plugMeanwhile;  // another device plugged while it waits
    };
    for (const Case& c : {Case{"alone", false}, Case{"another device plugged meanwhile", true}}) {
        SCOPED_TRACE(c.what);
        mirel::clock::UseVirtual(0);
        BusLog log;
        auto bus = std::make_unique<UsbBus>(u"\\Device\\USBFDO-B");
        log.Attach(*bus);
        LoopDevice first, second;
        bus->AttachToClock();
        const int port = bus->Plug(&first);
        mirel::kernel::PnpWaitIdle();
        auto driver = std::make_unique<GatedTransfer>(bus->PhysicalDevice(port));
        ASSERT_TRUE(driver->Start());
        // The device stops answering: its transfer completes on this thread,
        // whose completion routine runs on at the gate.
        std::thread delivering([&] { bus->SetNotResponding(port, true); });
        ASSERT_TRUE(driver->WaitEntered());
        std::atomic<bool> unplugged{false};
        std::atomic<bool> leftFirst{false};
        std::thread unplug([&] {
            bus->Unplug(port);
            leftFirst = driver->Left();
            unplugged = true;
        });
        const std::string prefix = "usb: port " + std::to_string(port) + ": ";
        ASSERT_TRUE(mirel::testing::WaitUntil("the unplug's wait", [&] {
            return log.Has(prefix + "waiting for 1 completions being delivered");
        }));
        for (int seconds = 5; seconds <= 15; seconds += 5) {
            mirel::clock::Advance(5'000 * kMs);
            const std::string line = prefix + "1 completions still running after " +
                                     std::to_string(seconds * 1000) + " ms";
            if (!mirel::testing::WaitUntil(line.c_str(), [&] { return log.Has(line); })) {
                ADD_FAILURE() << "no line after " << seconds << " s";
                break;
            }
        }
        if (c.plugMeanwhile) bus->Plug(&second);
        mirel::kernel::PnpWaitIdle();
        EXPECT_FALSE(unplugged.load()) << "returned while its completion ran";
        EXPECT_NE(bus->PhysicalDevice(port), nullptr) << "removed while its completion ran";
        driver->Open();
        unplug.join();
        delivering.join();
        EXPECT_TRUE(leftFirst.load());
        mirel::kernel::PnpWaitIdle();
        EXPECT_EQ(bus->PhysicalDevice(port), nullptr) << "not removed after";
        KeFlushQueuedDpcs();
        bus.reset();
        driver.reset();
        mirel::clock::UseReal();
    }
}

class FrameThreadPace : public ::testing::Test {
  protected:
    void SetUp() override {
        mirel::clock::UseVirtual(0);
        bus_ = std::make_unique<UsbBus>(u"\\Device\\USBFDO-F");
        bus_->SetLog([this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(l);
        });
        waiters_ = mirel::clock::VirtualWaiterCount();
        bus_->StartFrameThread();
    }
    void TearDown() override {
        bus_->StopFrameThread();
        bus_.reset();
        mirel::kernel::PnpWaitIdle();
        mirel::clock::UseReal();
    }
    // Waits until the frame thread has run frames frames in all and sleeps
    // until the next one it wakes for.
    void WaitForFrames(uint64_t frames) {
        EXPECT_TRUE(Eventually([&] {
            return bus_->GetCounters().frames == frames &&
                   mirel::clock::VirtualWaiterCount() == waiters_ + 1;
        }));
    }
    std::vector<std::string> TakeLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(log_);
        return out;
    }

    std::unique_ptr<UsbBus> bus_;
    int waiters_ = 0;
    std::mutex mutex_;
    std::vector<std::string> log_;
};

TEST_F(FrameThreadPace, RunsTheFramesItOwesAndSkipsOnlyBeyondTheLimit) {
    constexpr uint32_t kQuiet = UsbBus::kMaxQuietFrames;
    WaitForFrames(0);
    // Nothing to complete: it wakes every kQuiet frames and runs them.
    mirel::clock::Advance(kQuiet * kMs);
    WaitForFrames(kQuiet);
    EXPECT_EQ(bus_->GetCounters().frameWakes, 1u);
    EXPECT_EQ(bus_->GetCounters().framesRunLate, 0u);
    // Held up 50 ms: the frames are all run; from the one it woke for on,
    // those due a millisecond or more before are late; no line for so few.
    mirel::clock::Advance(50 * kMs);
    WaitForFrames(kQuiet + 50);
    EXPECT_EQ(bus_->CurrentFrame(), kQuiet + 50);
    EXPECT_EQ(bus_->GetCounters().framesRunLate, 50u - kQuiet);
    EXPECT_TRUE(TakeLog().empty());
    // Held up 800 ms (as seen on a loaded machine): caught up, with a line.
    const uint32_t woke = kQuiet + 50 + kQuiet;
    mirel::clock::Advance(800 * kMs);
    WaitForFrames(kQuiet + 850);
    UsbBus::Counters c = bus_->GetCounters();
    EXPECT_EQ(c.framesRunLate, 50u - kQuiet + 800 - kQuiet);
    EXPECT_EQ(c.framesSkipped, 0u);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{
                             "usb: frame thread caught up: " + std::to_string(800 - kQuiet) +
                             " frames from frame " + std::to_string(woke) + " run late, up to " +
                             std::to_string(800 - kQuiet) + " ms"});
    // Exactly the limit behind: still caught up.
    const uint64_t limit = UsbBus::kCatchUpNs / kMs;
    mirel::clock::Advance(UsbBus::kCatchUpNs + kMs);
    const uint64_t frames = kQuiet + 850 + limit + 1;
    WaitForFrames(frames);
    EXPECT_EQ(bus_->GetCounters().framesSkipped, 0u);
    TakeLog();
    // Held up three times as long (a stopped process): the frames owed but
    // the last are skipped, counted and logged; the thread goes on from now.
    mirel::clock::Advance(3 * UsbBus::kCatchUpNs);
    WaitForFrames(frames + 1);
    c = bus_->GetCounters();
    EXPECT_EQ(c.frameSkips, 1u);
    EXPECT_EQ(c.framesSkipped, 3 * limit - 1);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{
                             "usb: frame thread " + std::to_string(3 * limit - 1) +
                             " ms behind: " + std::to_string(3 * limit - 1) +
                             " frames skipped before frame " + std::to_string(frames + 1)});
    mirel::clock::Advance(kQuiet * kMs);
    WaitForFrames(frames + 1 + kQuiet);
    EXPECT_EQ(bus_->GetCounters().framesSkipped, 3 * limit - 1);
}

}  // namespace
}  // namespace mirel::usb
