// The USB bus: a host controller with ports, each reaching one device
// through a UsbBackEnd, on a 1 ms frame clock.
//
// Function drivers talk to a plugged device through its bus device object
// (the PDO that Plug and Play gives their AddDevice): URBs in
// IRP_MJ_INTERNAL_DEVICE_CONTROL / IOCTL_INTERNAL_USB_SUBMIT_URB, port reset
// and cycle, the controller's name; Plug and Play and power requests as a bus
// driver answers them (ids, capabilities, text, WAIT_WAKE). The controller's
// own device answers IRP_MN_READ_CONFIG with its PCI configuration bytes.
//
// Frames run one at a time (RunFrame, or one per millisecond of the virtual
// clock once AttachToClock is called, or on a frame thread on the real
// clock). In a frame: the control request at the head of endpoint 0's queue
// is carried out (one per frame), then every data endpoint in address order
// gets its transaction for that frame, then the frame's completions run at
// DISPATCH_LEVEL, then the DPCs they queued, then (on the virtual clock) the
// kernel threads those woke run until they block again
// (mirel::kernel::RunWokenThreads). The same submissions therefore always
// give the same frames and the same bus log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/usb/usb.h"
#include "platform/usb/usb_back_end.h"

namespace mirel::usb {

class PcapWriter;
class UhciRegisters;
struct Port;

class UsbBus {
  public:
    // Creates the controller's device object, named name (e.g.
    // u"\\Device\\USBFDO-0"), and registers it with Plug and Play as a root
    // device; plugged devices appear as its bus relations.
    explicit UsbBus(PCWSTR controller_name = u"\\Device\\USBFDO-0");
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // ---- Ports ----
    // Plugs device into the next free port (numbered from 1) and tells Plug
    // and Play; returns the port number. The device's PDO is created here.
    int Plug(UsbBackEnd* device);
    // Unplugs: the port's transfers done in frames whose completions are
    // held back (HoldCompletions, a frame run at DISPATCH_LEVEL) complete now
    // as they ended, every pending URB of the port with
    // USBD_STATUS_DEVICE_GONE, every later one at once. Completions of the
    // port's URBs that other threads are delivering (a frame's, released
    // held ones, a pipe abort's, a not-responding device's) have ended when
    // it returns: the wait is for this port's alone and, as a remove lock's,
    // lasts until they have ended, with a line in the log after
    // kUnplugWaitMs of the clock and every kUnplugWaitMs after (a completion
    // that long is a loaded machine or a driver that hangs). Until then the
    // device stays in the bus's relations; then Plug and Play sends
    // SURPRISE_REMOVAL and REMOVE to the device's stack, and no completion of
    // the device's comes after that. From inside a completion it does not
    // wait for the deliveries that completion is part of.
    void Unplug(int port);
    static constexpr int64_t kUnplugWaitMs = 5000;
    // The device stops answering: its pending and later URBs fail with
    // USBD_STATUS_DEV_NOT_RESPONDING until it answers again.
    void SetNotResponding(int port, bool not_responding);
    // The port's bus device object (nullptr for a free port).
    PDEVICE_OBJECT PhysicalDevice(int port) const;
    PDEVICE_OBJECT ControllerDevice() const { return controller_; }

    // ---- Frames ----
    // The frame now running or last run (the current frame number drivers
    // read). Packets for this frame or an earlier one can no longer be sent.
    uint32_t CurrentFrame() const;
    // Runs the next frame (see above). PASSIVE_LEVEL, not from a completion.
    void RunFrame();
    // One frame per millisecond of the virtual clock, run by the thread that
    // advances it (after the kernel timers of that millisecond).
    void AttachToClock();
    // On the real clock: a thread of the bus runs the frames, each in order
    // and none before its millisecond (stopped by StopFrameThread or the
    // destructor). As a host controller interrupts the processor only when a
    // transfer completes, the thread wakes only for the next frame in which a
    // queued URB is sure to complete (a control request's, the last frame of
    // an iso URB) and runs the frames due by then back to back; a submission
    // that completes sooner wakes it earlier. Interrupt and bulk transfers
    // complete whenever the device answers, which no frame can foresee: the
    // thread wakes at least every kMaxQuietFrames frames, so such an answer
    // reaches the driver at most that many frames after its frame's time.
    // Every frame still runs; the completions of each frame, and the DPCs
    // they queue, run before the next frame, on the frame thread (see
    // mirel::kernel::OwnDpcs).
    // A host controller's frames go on whatever the processor does; a driver
    // whose completions ran late finds them done. So a frame thread held up
    // (a loaded machine) runs the frames it owes back to back, up to
    // kCatchUpNs behind, and logs the stretch when it was more than
    // kLoggedLateFrames frames late. Further behind, the process was stopped
    // rather than slowed (a debugger, SIGSTOP): the frames owed are skipped,
    // counted and logged, and the thread starts again from now.
    void StartFrameThread();
    void StopFrameThread();
    static constexpr uint32_t kMaxQuietFrames = 8;
    // Five seconds: well over twice the longest hold-up of the frame thread
    // measured in whole-stack runs on a machine loaded far beyond its cores
    // (1.86 s at a load of 40 on 8), while a stopped process is held for as
    // long as its debugger or SIGSTOP lasts.
    static constexpr int64_t kCatchUpNs = 5'000'000'000;
    static constexpr uint64_t kLoggedLateFrames = 100;
    // A CPU spinning at DISPATCH_LEVEL: while held, frames go on for the
    // devices (FIFOs drain, packets without a URB miss their frame) but no
    // completion or DPC runs; they run in order when released, on the
    // releasing thread, and the completions of frames run meanwhile on
    // another thread wait behind them (as from a controller's one DPC, a
    // frame's completions never run beside another's). A frame run at
    // DISPATCH_LEVEL (a driver polling in a DPC on the virtual clock) holds
    // its completions the same way until the next frame at PASSIVE_LEVEL.
    void HoldCompletions(bool hold);

    // ---- Faults ----
    // The next count packets of endpoint (address with direction bit) are
    // lost on the wire: status USBD_STATUS_XACT_ERROR, not delivered.
    void DropPackets(int port, uint8_t endpoint, uint32_t count);

    // The frame length in bit times (12000 nominal; a device that took the
    // frame-length control changes it one bit time at a time). On the
    // virtual clock a frame lasts length / 12 microseconds.
    uint32_t FrameLength() const;

    // ---- Controller facts ----
    // PCI programming interface reported at configuration offset 9
    // (0x00 UHCI, 0x10 OHCI, 0x20 EHCI); class 0x0C, subclass 0x03.
    void SetProgrammingInterface(uint8_t value) { progIf_ = value; }
    // The controller's UHCI command and status registers at I/O ports
    // base..base + 0x1F, read through the kernel layer's port reads
    // (uhci_registers.h): they follow the frames and the PC's sleep. False
    // when those ports are decoded already.
    bool SetUhciIoBase(uint32_t base);

    // ---- Recording ----
    // Writes every transfer of the bus from now on as a usbmon pcap (link
    // type 220) with virtual time stamps. False when path cannot be written
    // (the bus runs on without a capture).
    bool StartCapture(const std::string& path);
    void StopCapture();
    // Receives one line per notable bus event (refused URBs, late packets,
    // unplug); default: none.
    void SetLog(std::function<void(const std::string&)> log);

    // Counters for tests and the benchmark.
    struct Counters {
        uint64_t frames = 0;
        uint64_t urbsCompleted = 0;
        uint64_t latePackets = 0;
        uint64_t missedIsoFrames = 0;
        // Packets lost on the wire by DropPackets.
        uint64_t droppedPackets = 0;
        // Frames run while completions were held (HoldCompletions, or a
        // thread at DISPATCH_LEVEL or in a DPC running the frame), and the
        // completions waiting for a frame at PASSIVE_LEVEL now.
        uint64_t heldFrames = 0;
        uint64_t heldNow = 0;
        // The frame thread: the times it woke to run frames, frames run a
        // frame or more after the frame it woke for was due, frames skipped
        // and the times it skipped.
        uint64_t frameWakes = 0;
        uint32_t wakeFrame = 0;  // the frame it last chose to sleep until
        uint64_t framesRunLate = 0;
        uint64_t framesSkipped = 0;
        uint64_t frameSkips = 0;
    };
    Counters GetCounters() const;

    // Used by the dispatch routines of the bus's device objects.
    NTSTATUS DispatchPdo(Port* port, PIRP irp);
    NTSTATUS DispatchController(PIRP irp);
    static void CancelWaitWake(PDEVICE_OBJECT device, PIRP irp);

  private:
    friend struct Port;
    using Lock = std::unique_lock<std::recursive_mutex>;
    void Log(const std::string& line);
    NTSTATUS DispatchInternal(Port* port, PIRP irp);
    NTSTATUS DispatchPnp(Port* port, PIRP irp);
    NTSTATUS RemovePort(Port* port, PIRP irp);
    NTSTATUS DispatchPower(Port* port, PIRP irp);
    // A URB is taken (pending) or completed at once; the per-kind parts take
    // the bus's lock held and leave it released when they complete the IRP.
    NTSTATUS SubmitUrb(Port* port, PIRP irp);
    NTSTATUS SubmitFrameRequest(Port* port, PIRP irp, PURB urb, Lock& lock);
    NTSTATUS SubmitPipeRequest(Port* port, PIRP irp, PURB urb, Lock& lock);
    NTSTATUS QueueOnEndpointZero(Port* port, PIRP irp);
    NTSTATUS QueueSelect(Port* port, PIRP irp, PURB urb, Lock& lock);
    NTSTATUS SubmitControl(Port* port, PIRP irp, PURB urb, Lock& lock);
    NTSTATUS SubmitBulkOrInterrupt(Port* port, PIRP irp, PURB urb, Lock& lock);
    NTSTATUS SubmitIso(Port* port, PIRP irp, PURB urb, Lock& lock);
    // Completes a URB with status, logging why (when given) it was refused.
    NTSTATUS Refuse(Port* port, PIRP irp, USBD_STATUS status, const char* why);
    NTSTATUS Refuse(Port* port, PIRP irp, Lock& lock, USBD_STATUS status, const char* why);
    void RunFrame(std::vector<PIRP>& done);
    void RunFrameLocked(std::vector<PIRP>& done);
    // The next frame in which a queued URB is sure to complete, at most
    // kMaxQuietFrames on; and a wake-up of the frame thread sleeping past a
    // frame that now has one.
    uint32_t NextCompletionFrameLocked() const;
    void WakeFrameThreadFor(uint32_t frame);
    void CompleteNow(PIRP irp, USBD_STATUS status);
    void CompleteBatch(const std::vector<PIRP>& done);
    // IRPs taken from the ports' lists to be completed outside the lock:
    // each counts on its port's deliveries (ports gets the port of each),
    // until EndDeliveries (which also ends the calling thread's delivery
    // begun with ports, when it is the innermost).
    void BeginDeliveriesLocked(const std::vector<PIRP>& irps, std::vector<uint64_t>* ports);
    void EndDeliveries(const std::vector<uint64_t>& ports);
    // CompleteBatch of a batch counted by BeginDeliveriesLocked, then the
    // counts given back.
    void FinishBatch(const std::vector<PIRP>& done, const std::vector<uint64_t>& ports);
    // A frame's completions, or held ones released, reach the driver a batch
    // at a time and in order, as from a controller's one DPC: while another
    // thread delivers, a batch is queued behind (false, batch emptied), and
    // that thread delivers it next (DeliverInOrder); otherwise the batch is
    // counted for this thread to deliver (true).
    bool TakeDeliveryLocked(std::vector<PIRP>& batch, std::vector<uint64_t>* ports);
    void DeliverInOrder(std::vector<PIRP>& batch, std::vector<uint64_t>& ports);
    // Waits until no other thread delivers a completion of the port numbered
    // number with that serial (Unplug).
    void WaitForDeliveries(int number, uint64_t serial);
    // The port of that serial, nullptr when it has gone from the bus.
    Port* PortBySerialLocked(uint64_t serial) const;
    void SetFrameLengthLocked(uint32_t length);
    void FrameThread();
    // The frame thread's schedule with its next frame due at due (ns): up to
    // kCatchUpNs behind that frame runs now (and the ones after it back to
    // back); further behind, the frames due before the last millisecond are
    // skipped and the first after them runs now.
    struct FramePace {
        int64_t due;
        uint64_t skipped;
    };
    static FramePace Pace(int64_t due, int64_t now);

    mutable std::recursive_mutex mutex_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT controller_ = nullptr;
    std::vector<std::unique_ptr<Port>> ports_;
    std::atomic<uint32_t> frame_{0};  // written under mutex_
    uint32_t wakeFrame_ = 0;          // the frame the frame thread sleeps for
    uint8_t progIf_ = 0x00;
    int listener_ = -1;
    int64_t clockNs_ = 0;        // the virtual time of the last frame, in ns ...
    int64_t clockTwelfths_ = 0;  // ... and its part below a ns, in 1/12 ns
    uint32_t frameLength_ = USB_FRAME_LENGTH_NOMINAL;
    Port* frameLengthOwner_ = nullptr;
    bool held_ = false;
    std::vector<PIRP> heldCompletions_;
    bool delivering_ = false;              // a thread delivers a batch now ...
    std::vector<PIRP> queuedCompletions_;  // ... and these after it, in order
    // Signalled when a port's deliveries (Port::delivering) fall to 0; an
    // Unplug waits for it on the clock.
    std::mutex deliveriesMutex_;
    std::condition_variable deliveriesDone_;
    std::unique_ptr<PcapWriter> pcap_;
    std::unique_ptr<UhciRegisters> uhci_;
    uint64_t captureSeq_ = 0;
    std::function<void(const std::string&)> log_;
    Counters counters_;
    std::thread frameThread_;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    std::atomic<bool> stopFrames_{false};  // set under stopMutex_
    bool woken_ = false;                   // under stopMutex_
};

}  // namespace mirel::usb
