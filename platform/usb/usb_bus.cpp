/*
 * Runs a USB bus as a kernel driver with one device object for the controller and one per plugged
 * device. Dispatch sends an IRP to the controller or to its port; URBs are answered at once or
 * queued on the port, and RunFrame lets each live port work through its queues one frame at a
 * time. Frames come from the clock listener, from the frame thread or from a direct call. The bus
 * state lies under the recursive mutex_, and queued URBs are completed after it is released.
 * Deliveries are counted per port before that release, so that Unplug can wait for those still
 * running on other threads.
 */
#include "platform/usb/usb_bus.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/timer_dpc.h"
#include "platform/kernel/unicode_string.h"
#include "platform/usb/pcap_writer.h"
#include "platform/usb/uhci_registers.h"
#include "platform/usb/usb_device_interface.h"
#include "platform/usb/usb_port.h"

namespace mirel::usb {

namespace {

constexpr ULONG kTag = PoolTag("Usbb");
// The frame thread paces itself by this fixed millisecond; the listener of AttachToClock follows
// frameLength_ instead.
constexpr int64_t kFrameNs = 1'000'000;

// The device extension of both kinds of device object. It is how Dispatch and the static cancel
// routine get from a device object back to the bus and the port.
struct Extension {
    UsbBus* bus;
    Port* port;  // nullptr for the controller
};

// Counts up over all buses and is not taken back on removal, so a device plugged again gets a new
// object name.
int g_pdoCount = 0;
std::atomic<uint64_t> g_portSerial{0};  // every bus's ports, each its own

// The deliveries the calling thread is inside now (a completion may start
// another), innermost last.
thread_local std::vector<const std::vector<uint64_t>*> t_deliveries;

// The port of a URB taken from a port's lists (its current location is the
// bus device's); nullptr for any other IRP.
Port* PortOf(PIRP irp) {
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
    return static_cast<Extension*>(device->DeviceExtension)->port;
}

}  // namespace

// ---- Dispatch --------------------------------------------------------------

namespace {

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    // RemovePort clears both pointers before it deletes the device object, so an IRP that still
    // arrives in between ends here.
    if (ext == nullptr || ext->bus == nullptr)
        return mirel::kernel::CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
    if (ext->port != nullptr) return ext->bus->DispatchPdo(ext->port, irp);
    return ext->bus->DispatchController(irp);
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = Dispatch;
    return STATUS_SUCCESS;
}

// Copies char by char, which is right for ASCII only; the names passed in are formatted here from
// ASCII text and a number.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

}  // namespace

// A step that fails ends construction early without a result to the caller. The destructor
// therefore tests driver_ and controller_ separately and undoes what was made.
UsbBus::UsbBus(PCWSTR controller_name) {
    static int g_busCount = 0;
    char driverName[48];
    std::snprintf(driverName, sizeof driverName, "\\Driver\\usbbus%d", g_busCount++);
    std::u16string wide = Widen(driverName);
    NTSTATUS s = mirel::kernel::LoadDriver(wide.c_str(), BusDriverEntry, nullptr, &driver_);
    if (!NT_SUCCESS(s)) return;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, controller_name);
    if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(Extension), &name, FILE_DEVICE_BUS_EXTENDER, 0,
                                   FALSE, &controller_)))
        return;
    *static_cast<Extension*>(controller_->DeviceExtension) = Extension{this, nullptr};
    // A device object created outside the driver's entry routine keeps this flag until its creator
    // clears it. The extension is filled before that, and before Plug and Play hears of the
    // device.
    controller_->Flags &= ~DO_DEVICE_INITIALIZING;
    mirel::kernel::PnpAddRootDevice(controller_);
}

// The sources of frames go first, so that neither the thread nor the clock runs a frame while the
// ports are taken apart. The devices are unplugged while the controller still exists, because
// Unplug reports the change on it.
UsbBus::~UsbBus() {
    StopFrameThread();
    if (listener_ >= 0) mirel::clock::RemoveAdvanceListener(listener_);
    if (controller_ != nullptr) {
        // Unplug may lead to RemovePort emptying a slot, but the vector keeps its size, so the
        // loop's iterators stay valid.
        for (auto& p : ports_)
            if (p && !p->gone) Unplug(p->number);
        mirel::kernel::PnpRemoveRootDevice(controller_);
        IoDeleteDevice(controller_);
    }
    if (driver_ != nullptr) mirel::kernel::UnloadDriver(driver_);
}

void UsbBus::Log(const std::string& line) {
    if (log_) log_(line);
}

void UsbBus::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    log_ = std::move(log);
}

UsbBus::Counters UsbBus::GetCounters() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Counters c = counters_;
    // Both lists hold transfers that are over on the bus but whose drivers have not been told yet.
    c.heldNow = heldCompletions_.size() + queuedCompletions_.size();
    c.wakeFrame = wakeFrame_;
    return c;
}

// Reads without the lock; the acquire pairs with the release store in RunFrameLocked.
uint32_t UsbBus::CurrentFrame() const {
    return frame_.load(std::memory_order_acquire);
}

// Ports are numbered from 1, so port n lies at index n - 1. An unplugged port still answers its
// device object until RemovePort empties the slot; an empty slot or a number out of range gives
// nullptr.
PDEVICE_OBJECT UsbBus::PhysicalDevice(int port) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (port < 1 || port > static_cast<int>(ports_.size()) || !ports_[port - 1]) return nullptr;
    return ports_[port - 1]->pdo;
}

// Puts the device into the lowest empty slot and returns its port number, or 0 when the device
// object cannot be created. With slots 1 and 3 in use, slot ends at index 1 and the device becomes
// port 2. An unplugged port keeps its slot until its REMOVE_DEVICE arrives, so its number is not
// reused before that.
int UsbBus::Plug(UsbBackEnd* device) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    size_t slot = 0;
    while (slot < ports_.size() && ports_[slot]) ++slot;
    if (slot == ports_.size()) ports_.emplace_back();
    auto port = std::make_unique<Port>();
    port->bus = this;
    port->number = static_cast<int>(slot + 1);
    // Port numbers are reused, serials are not. Code that gives up mutex_ and comes back later
    // looks the port up by serial, so it cannot take a successor in the same slot for the old
    // port.
    port->serial = ++g_portSerial;
    port->device = device;
    port->deviceDescriptor = device->DeviceDescriptor();
    // The back end learns the length before its first frame; after this SetFrameLengthLocked tells
    // it about changes.
    device->FrameLength(frameLength_);
    // A descriptor that is too short is not copied, and the port keeps its initial vendor, product
    // and revision. The copy also avoids reading a packed structure in place from a byte vector.
    if (port->deviceDescriptor.size() >= sizeof(USB_DEVICE_DESCRIPTOR)) {
        USB_DEVICE_DESCRIPTOR d;
        std::memcpy(&d, port->deviceDescriptor.data(), sizeof d);
        port->vendor = d.idVendor;
        port->product = d.idProduct;
        port->revision = d.bcdDevice;
    }
    char name[48];
    std::snprintf(name, sizeof name, "\\Device\\USBPDO-%d", g_pdoCount++);
    std::u16string wide = Widen(name);
    UNICODE_STRING uname;
    RtlInitUnicodeString(&uname, wide.c_str());
    if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(Extension), &uname, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &port->pdo))) {
        Log("usb: cannot create the device object of a plugged device");
        return 0;
    }
    *static_cast<Extension*>(port->pdo->DeviceExtension) = Extension{this, port.get()};
    port->pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    int number = port->number;
    ports_[slot] = std::move(port);
    char line[64];
    std::snprintf(line, sizeof line, "usb: port %d plugged", number);
    Log(line);
    // The enumeration asked for next comes back to the bus as a BusRelations query, which takes
    // mutex_ and may do so on another thread.
    lock.unlock();
    IoInvalidateDeviceRelations(controller_, BusRelations);
    return number;
}

// Takes a device off the bus in two steps. First gone is set, which ends its frames and refuses
// new URBs, and its outstanding IRPs are taken out and completed. Only when no other thread is
// still delivering one of its completions is absent set, which drops the device from the
// BusRelations answer. Until then an enumeration still lists it, so it does not get the device
// removed under a running completion routine.
void UsbBus::Unplug(int number) {
    uint64_t serial = 0;
    std::vector<PIRP> held;
    std::vector<PIRP> failed;
    PIRP wake = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (number < 1 || number > static_cast<int>(ports_.size()) || !ports_[number - 1]) return;
        Port* port = ports_[number - 1].get();
        // gone is tested and set under one lock, so of two concurrent calls one does the work and
        // the other returns.
        if (port->gone) return;
        port->gone = true;
        serial = port->serial;
        // Otherwise the control would stay with a device that can no longer release it. The length
        // itself keeps its current value.
        if (frameLengthOwner_ == port) frameLengthOwner_ = nullptr;
        // The device's transfers done in frames whose completions are held
        // back reach its driver now, before Plug and Play removes it (and
        // its driver unloads): none of them is completed later.
        // So do those queued behind another thread's delivery.
        for (std::vector<PIRP>* list : {&heldCompletions_, &queuedCompletions_})
            std::erase_if(*list, [&](PIRP irp) {
                if (IoGetCurrentIrpStackLocation(irp)->DeviceObject != port->pdo) return false;
                held.push_back(irp);
                return true;
            });
        for (PIRP irp : port->control) failed.push_back(irp);
        port->control.clear();
        for (auto& e : port->endpoints) {
            for (PIRP irp : e->queue) failed.push_back(irp);
            e->queue.clear();
        }
        // These IRPs bypass TakeDeliveryLocked and DeliverInOrder, where completions are otherwise
        // counted. Held and queued ones have not been counted yet either.
        counters_.urbsCompleted += held.size() + failed.size();
        char line[64];
        std::snprintf(line, sizeof line, "usb: port %d unplugged", number);
        Log(line);
        wake = port->waitWake;
    }
    // Whoever takes the cancel routine off owns the IRP. A null result means that cancellation has
    // already begun and CancelWaitWake completes it; completing it here too would complete it
    // twice.
    if (wake != nullptr && IoSetCancelRoutine(wake, nullptr) != nullptr) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            ports_[number - 1]->waitWake = nullptr;
        }
        wake->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IoCompleteRequest(wake, IO_NO_INCREMENT);
    }
    // Held transfers go first and keep the status their frame gave them, since they ended before
    // the unplug. The queued ones follow with USBD_STATUS_DEVICE_GONE.
    CompleteBatch(held);
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (PIRP irp : failed) CompleteNow(irp, USBD_STATUS_DEVICE_GONE);
        KeLowerIrql(old);
    }
    // A delivery on another thread took its IRPs out of the lists before this call looked, so they
    // are in neither held nor failed.
    WaitForDeliveries(number, serial);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The lock was given up in between, so the port is looked up again and may be gone from
        // the table by now.
        if (Port* port = PortBySerialLocked(serial); port != nullptr) port->absent = true;
    }
    IoInvalidateDeviceRelations(controller_, BusRelations);
}

// Switching it on fails the URBs queued at that moment and makes SubmitUrb refuse new ones.
// Switching it off just clears the flag. Transfers already done but held back are left alone and
// complete with their own status.
void UsbBus::SetNotResponding(int number, bool not_responding) {
    std::vector<PIRP> failed;
    std::vector<uint64_t> ports;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (number < 1 || number > static_cast<int>(ports_.size()) || !ports_[number - 1]) return;
        Port* port = ports_[number - 1].get();
        port->notResponding = not_responding;
        if (!not_responding) return;
        for (PIRP irp : port->control) failed.push_back(irp);
        port->control.clear();
        for (auto& e : port->endpoints) {
            for (PIRP irp : e->queue) failed.push_back(irp);
            e->queue.clear();
        }
        counters_.urbsCompleted += failed.size();
        // Counted under the same lock that emptied the queues, so an Unplug on another thread sees
        // either queued IRPs or a running delivery, without a gap between them.
        BeginDeliveriesLocked(failed, &ports);
    }
    // Marks the batch as this thread's own, so that a completion routine which calls Unplug does
    // not wait for itself.
    t_deliveries.push_back(&ports);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (PIRP irp : failed) CompleteNow(irp, USBD_STATUS_DEV_NOT_RESPONDING);
    KeLowerIrql(old);
    EndDeliveries(ports);
}

// Adds to what is still to be dropped: calls with 3 and then 2 leave 5 on a fresh endpoint. An
// address that the port has not configured changes nothing.
void UsbBus::DropPackets(int number, uint8_t endpoint, uint32_t count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (number < 1 || number > static_cast<int>(ports_.size()) || !ports_[number - 1]) return;
    for (auto& e : ports_[number - 1]->endpoints)
        if (e->address == endpoint) e->drop += count;
}

uint32_t UsbBus::FrameLength() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return frameLength_;
}

// The caller holds mutex_. Unplugged ports are passed over, because their back end is no longer
// driven by the bus.
void UsbBus::SetFrameLengthLocked(uint32_t length) {
    frameLength_ = length;
    for (auto& p : ports_)
        if (p && !p->gone) p->device->FrameLength(length);
}

// The registers are made on the first call; until then frames and power requests pass them by. A
// later call moves the range and keeps the registers' current stage.
bool UsbBus::SetUhciIoBase(uint32_t base) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!uhci_) uhci_ = std::make_unique<UhciRegisters>();
    return uhci_->Decode(base);
}

bool UsbBus::StartCapture(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto writer = std::make_unique<PcapWriter>();
    if (!writer->Open(path)) {
        Log("usb: cannot write the capture " + path);
        // A failed start also ends a capture that was running before.
        pcap_.reset();
        return false;
    }
    pcap_ = std::move(writer);
    return true;
}

void UsbBus::StopCapture() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pcap_.reset();
}

// While holding, frames go on and their finished IRPs gather in heldCompletions_. Letting go
// delivers the gathered ones in this call, without waiting for a frame. When hold is true the
// batch is empty, so TakeDeliveryLocked returns false and nothing is delivered.
void UsbBus::HoldCompletions(bool hold) {
    std::vector<PIRP> release;
    std::vector<uint64_t> ports;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        held_ = hold;
        if (!hold) release.swap(heldCompletions_);
        // If another thread is delivering, the batch is queued behind that thread's work and this
        // call returns before it is delivered.
        if (!TakeDeliveryLocked(release, &ports)) return;
    }
    DeliverInOrder(release, ports);
}

// Lets the clock drive the bus: at each advance the listener runs as many frames as fit into the
// time since clockNs_. A second call does nothing, as two listeners would run each stretch of time
// twice.
void UsbBus::AttachToClock() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_ >= 0) return;
    clockNs_ = mirel::clock::NowNs();
    listener_ = mirel::clock::AddAdvanceListener([this](int64_t now) {
        while (true) {
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                // A frame lasts length x 1000 twelfths of a nanosecond.
                const int64_t end = clockTwelfths_ + static_cast<int64_t>(frameLength_) * 1000;
                // What is left of a frame stays in now - clockNs_ and counts towards the next
                // advance.
                if (now - clockNs_ < end / 12) return;
                // The remainder is carried so that lengths not divisible by 12 do not drift. At
                // 12001 a frame has 12001000 twelfths: the first frame moves the clock by 1000083
                // ns and carries 4, the second carries 8, and the third moves it by 1000084 ns and
                // carries 0.
                clockNs_ += end / 12;
                clockTwelfths_ = end % 12;
            }
            // Called with the lock released, because the frame may deliver completions and their
            // routines must not run under it.
            RunFrame();
        }
    });
}

// ---- Submission ----------------------------------------------------------------

void UsbBus::CompleteNow(PIRP irp, USBD_STATUS status) {
    // The result goes into the URB as a bus status and into the IRP as the matching NTSTATUS.
    // Callers have released mutex_ and raised to DISPATCH_LEVEL, as completion routines expect
    // from a controller.
    PURB urb = UrbOf(irp);
    urb->UrbHeader.Status = status;
    irp->IoStatus.Status = IrpStatusFor(status);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Completes the IRP inside the submitting call, so it must not have been marked pending or queued
// before. A null why refuses without a log line, as for a device that is gone or not responding,
// where many URBs can fail in a row.
NTSTATUS UsbBus::Refuse(Port* port, PIRP irp, USBD_STATUS status, const char* why) {
    if (why != nullptr) {
        char line[128];
        std::snprintf(line, sizeof line, "usb: port %d: URB refused (%s), status 0x%08X",
                      port->number, why, static_cast<unsigned>(status));
        Log(line);
    }
    PURB urb = UrbOf(irp);
    if (urb != nullptr) urb->UrbHeader.Status = status;
    return mirel::kernel::CompleteIrp(irp, IrpStatusFor(status), 0);
}

// Gives up the bus's lock first. The completion routine runs inside the refusal and may submit
// again, and it would otherwise keep other threads off the bus meanwhile.
NTSTATUS UsbBus::Refuse(Port* port, PIRP irp, Lock& lock, USBD_STATUS status, const char* why) {
    lock.unlock();
    return Refuse(port, irp, status, why);
}

// Checks what is common to URBs, then hands over by function with the lock held. The function's
// handler either queues the IRP under that lock and returns STATUS_PENDING, or releases the lock
// and completes the IRP itself.
NTSTATUS UsbBus::SubmitUrb(Port* port, PIRP irp) {
    PURB urb = UrbOf(irp);
    if (urb == nullptr) return Refuse(port, irp, USBD_STATUS_INVALID_PARAMETER, "no URB");
    Lock lock(mutex_);
    if (port->gone) return Refuse(port, irp, lock, USBD_STATUS_DEVICE_GONE, nullptr);
    if (port->notResponding)
        return Refuse(port, irp, lock, USBD_STATUS_DEV_NOT_RESPONDING, nullptr);
    // Given even when no capture runs, so a URB already queued when a capture starts has an id of
    // its own in its completion record.
    SetCaptureId(irp, ++captureSeq_);
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_GET_FRAME_LENGTH:
        case URB_FUNCTION_SET_FRAME_LENGTH:
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            return SubmitFrameRequest(port, irp, urb, lock);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_RESET_PIPE:
            return SubmitPipeRequest(port, irp, urb, lock);
        case URB_FUNCTION_SELECT_CONFIGURATION:
        case URB_FUNCTION_SELECT_INTERFACE:
            return QueueSelect(port, irp, urb, lock);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
            return SubmitControl(port, irp, urb, lock);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return SubmitBulkOrInterrupt(port, irp, urb, lock);
        case URB_FUNCTION_ISOCH_TRANSFER:
            return SubmitIso(port, irp, urb, lock);
        default:
            return Refuse(port, irp, lock, USBD_STATUS_INVALID_URB_FUNCTION, "unknown function");
    }
}

// Frame-length control, the frame length and the current frame number:
// answered at once, in the submitting call.
NTSTATUS UsbBus::SubmitFrameRequest(Port* port, PIRP irp, PURB urb, Lock& lock) {
    // The required length depends on the function: TAKE and RELEASE are a bare header, the others
    // have fields behind it that are read or written below.
    size_t size = sizeof(_URB_FRAME_LENGTH_CONTROL);
    if (urb->UrbHeader.Function == URB_FUNCTION_GET_FRAME_LENGTH)
        size = sizeof(_URB_GET_FRAME_LENGTH);
    if (urb->UrbHeader.Function == URB_FUNCTION_SET_FRAME_LENGTH)
        size = sizeof(_URB_SET_FRAME_LENGTH);
    if (urb->UrbHeader.Function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER)
        size = sizeof(_URB_FRAME_NUMBER);
    if (urb->UrbHeader.Length < size)
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "URB too short");
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
            // Taking the control again as its owner succeeds but is not counted; one release gives
            // it up.
            if (frameLengthOwner_ != nullptr && frameLengthOwner_ != port)
                status = USBD_STATUS_FRAME_CONTROL_OWNED;
            else
                frameLengthOwner_ = port;
            break;
        case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
            if (frameLengthOwner_ != port)
                status = USBD_STATUS_FRAME_CONTROL_NOT_OWNED;
            else
                frameLengthOwner_ = nullptr;
            break;
        case URB_FUNCTION_GET_FRAME_LENGTH:
            urb->UrbGetFrameLength.FrameLength = frameLength_;
            // A new length acts from the next frame on, since the current one has already run.
            urb->UrbGetFrameLength.FrameNumber = frame_ + 1;
            break;
        case URB_FUNCTION_SET_FRAME_LENGTH: {
            const LONG delta = urb->UrbSetFrameLength.FrameLengthDelta;
            // Added in 64 bits so that an extreme delta cannot wrap round into the permitted
            // range. At 12063 a delta of +1 gives 12064 and is refused.
            const int64_t length = static_cast<int64_t>(frameLength_) + delta;
            if (frameLengthOwner_ != port)
                status = USBD_STATUS_FRAME_CONTROL_NOT_OWNED;
            else if ((delta != 1 && delta != -1) || length < USB_FRAME_LENGTH_MIN ||
                     length > USB_FRAME_LENGTH_MAX)
                status = USBD_STATUS_INVALID_PARAMETER;
            else
                SetFrameLengthLocked(static_cast<uint32_t>(length));
            break;
        }
        default:  // URB_FUNCTION_GET_CURRENT_FRAME_NUMBER
            urb->UrbGetCurrentFrameNumber.FrameNumber = frame_;
            break;
    }
    lock.unlock();
    urb->UrbHeader.Status = status;
    return mirel::kernel::CompleteIrp(irp, IrpStatusFor(status), 0);
}

// ABORT_PIPE: the pipe's pending URBs complete as canceled, then the abort.
// RESET_PIPE: the pipe's iso queue starts afresh. Both at once.
NTSTATUS UsbBus::SubmitPipeRequest(Port* port, PIRP irp, PURB urb, Lock& lock) {
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST))
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "URB too short");
    Endpoint* e = port->Find(urb->UrbPipeRequest.PipeHandle);
    if (e == nullptr)
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PIPE_HANDLE, "unknown pipe");
    std::vector<PIRP> aborted;
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        aborted.assign(e->queue.begin(), e->queue.end());
        e->queue.clear();
    } else {
        // With 0 here the next ASAP transfer starts in the frame after the current one instead of
        // behind the earlier transfers. URBs still queued stay queued.
        e->nextFreeFrame = 0;
    }
    counters_.urbsCompleted += aborted.size();
    std::vector<uint64_t> ports;
    // The aborted IRPs are in no list from here on, so their delivery is counted before the lock
    // goes.
    BeginDeliveriesLocked(aborted, &ports);
    lock.unlock();
    {
        t_deliveries.push_back(&ports);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (PIRP a : aborted) CompleteNow(a, USBD_STATUS_CANCELED);
        KeLowerIrql(old);
        EndDeliveries(ports);
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
}

// Endpoint 0 takes its requests in turn, one per frame from the next on.
NTSTATUS UsbBus::QueueOnEndpointZero(Port* port, PIRP irp) {
    // The caller holds mutex_. The IRP is marked before it enters the list, because a frame may
    // complete it as soon as the lock is free, and a completed IRP must not be touched.
    IoMarkIrpPending(irp);
    port->control.push_back(irp);
    WakeFrameThreadFor(frame_ + 1);
    return STATUS_PENDING;
}

// SELECT_CONFIGURATION and SELECT_INTERFACE go through endpoint 0 in turn.
NTSTATUS UsbBus::QueueSelect(Port* port, PIRP irp, PURB urb, Lock& lock) {
    // A configuration request may end before the interface records, since unconfiguring the device
    // names no interface. An interface request needs its one record.
    const size_t size = urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION
                            ? offsetof(_URB_SELECT_CONFIGURATION, Interface)
                            : sizeof(_URB_SELECT_INTERFACE);
    if (urb->UrbHeader.Length < size)
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "URB too short");
    return QueueOnEndpointZero(port, irp);
}

// Descriptor, status, feature, vendor and class requests: queued on
// endpoint 0, one per frame.
NTSTATUS UsbBus::SubmitControl(Port* port, PIRP irp, PURB urb, Lock& lock) {
    if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_REQUEST))
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "URB too short");
    const auto& c = urb->UrbControlRequest;
    if (c.TransferBufferLength > kMaxControlData)
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "control data too long");
    if (c.TransferBufferLength != 0 && c.TransferBuffer == nullptr)
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "no transfer buffer");
    // The submission is recorded when it is queued, not when it runs. An OUT request already has
    // its data and records them; an IN request has none yet.
    if (pcap_) {
        USB_SETUP_PACKET setup;
        ControlSetup(urb, &setup);
        PcapWriter::Record r;
        r.id = CaptureId(irp);
        r.transfer = PcapWriter::Transfer::Control;
        r.endpoint = setup.bmRequestType & 0x80;
        r.device = static_cast<uint8_t>(port->number);
        r.status = -115;  // in progress, as usbmon writes it
        r.urbLength = c.TransferBufferLength;
        r.setup = &setup;
        if (!(setup.bmRequestType & 0x80)) {
            r.data = static_cast<const uint8_t*>(c.TransferBuffer);
            r.dataLength = c.TransferBufferLength;
        }
        // Capture times are bus time in microseconds, counted as 1000 per frame, so they do not
        // depend on how fast the frames really ran.
        pcap_->Write(r, static_cast<int64_t>(frame_) * 1000);
    }
    return QueueOnEndpointZero(port, irp);
}

// A transfer on an interrupt or bulk pipe: queued; it completes in the
// first frame the device answers.
NTSTATUS UsbBus::SubmitBulkOrInterrupt(Port* port, PIRP irp, PURB urb, Lock& lock) {
    if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "URB too short");
    auto& t = urb->UrbBulkOrInterruptTransfer;
    Endpoint* e = port->Find(t.PipeHandle);
    if (e == nullptr ||
        (e->type != USB_ENDPOINT_TYPE_INTERRUPT && e->type != USB_ENDPOINT_TYPE_BULK))
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PIPE_HANDLE,
                      "not an interrupt or bulk pipe");
    if (t.TransferBufferLength == 0 || t.TransferBuffer == nullptr ||
        t.TransferBufferLength > kMaxControlData)
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "bad interrupt buffer");
    if (pcap_)
        pcap_->Write(TransferRecord(irp, *e, port->number, PcapWriter::Kind::Submit),
                     static_cast<int64_t>(frame_) * 1000);
    IoMarkIrpPending(irp);
    // Unlike control and iso URBs this does not wake the frame thread, because it is not known in
    // which frame the device will answer. The thread catches up on the frames due at its next
    // planned wake.
    e->queue.push_back(irp);
    return STATUS_PENDING;
}

namespace {

// What is wrong with an iso URB's packet list, or nullptr.
const char* IsoUrbFault(PURB urb) {
    const auto& t = urb->UrbIsochronousTransfer;
    // The order matters: the count is bounded before a size is computed from it, and the URB's
    // length is known to cover the packet list before an entry is read.
    if (t.NumberOfPackets == 0 || t.NumberOfPackets > USBD_MAX_ISO_PACKETS ||
        urb->UrbHeader.Length < GetIsoUrbSize(t.NumberOfPackets))
        return "bad packet count or URB length";
    if (t.TransferBuffer == nullptr || t.TransferBufferLength == 0) return "no transfer buffer";
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        // A packet reaches to the next packet's offset, the last one to the end of the buffer.
        // Offsets 0, 192 and 384 in 576 bytes give three packets of 192. Offsets may repeat, which
        // gives an empty packet, but must not go back.
        const ULONG end =
            i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
        if (t.IsoPacket[i].Offset > end || end > t.TransferBufferLength)
            return "packet offsets outside the buffer";
    }
    return nullptr;
}

}  // namespace

// A transfer on an iso pipe: packet i in frame StartFrame + i (from the end
// of the pipe's queue with USBD_START_ISO_TRANSFER_ASAP); packets whose frame
// has passed are marked not accessed at once.
NTSTATUS UsbBus::SubmitIso(Port* port, PIRP irp, PURB urb, Lock& lock) {
    // This covers just the fixed part, enough to read the pipe and the packet count; IsoUrbFault
    // checks the length with the packets.
    if (urb->UrbHeader.Length < offsetof(_URB_ISOCH_TRANSFER, IsoPacket))
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, "URB too short");
    auto& t = urb->UrbIsochronousTransfer;
    Endpoint* e = port->Find(t.PipeHandle);
    if (e == nullptr || e->type != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PIPE_HANDLE, "not an isochronous pipe");
    if (const char* fault = IsoUrbFault(urb))
        return Refuse(port, irp, lock, USBD_STATUS_INVALID_PARAMETER, fault);
    uint32_t start = t.StartFrame;
    // With the queue's end at 108 and frame 100 current, the transfer starts at 108 and follows
    // without a gap. If the queue ran dry at 90, it starts at 101.
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)
        start = std::max(e->nextFreeFrame, frame_ + 1);
    // The difference is taken as signed, so it stays right when the frame number wraps. At frame
    // 100 a start of 1124 is accepted and 1125 refused; a start in the past gives a negative
    // distance, passes, and has its packets marked late below.
    if (static_cast<int32_t>(start - frame_) > static_cast<int32_t>(USBD_ISO_START_FRAME_RANGE))
        return Refuse(port, irp, lock, USBD_STATUS_BAD_START_FRAME, "start frame too far ahead");
    t.StartFrame = start;
    t.ErrorCount = 0;
    const bool in = USB_ENDPOINT_DIRECTION_IN(e->address);
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        // The current frame has already run, so it counts as past. At frame 100, a start of 98
        // with four packets makes those of frames 98, 99 and 100 late and leaves the one of 101
        // pending.
        const bool late = static_cast<int32_t>(start + i - frame_) <= 0;
        t.IsoPacket[i].Status = late ? USBD_STATUS_NOT_ACCESSED : USBD_STATUS_PENDING;
        // An IN length counts received bytes and starts at 0. An OUT length is worked out from the
        // offsets, whatever the caller wrote there.
        t.IsoPacket[i].Length =
            in ? 0
               : (i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength) -
                     t.IsoPacket[i].Offset;
        if (late) {
            ++t.ErrorCount;
            ++counters_.latePackets;
        }
    }
    if (t.ErrorCount != 0) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "usb: port %d ep 0x%02X: %u late packets from frame %u (now %u)",
                      port->number, e->address, t.ErrorCount, start, frame_.load());
        Log(line);
    }
    // The maximum keeps a transfer with an explicit earlier start from pulling the queue's end
    // back, which would let a later ASAP transfer overlap queued packets.
    e->nextFreeFrame = std::max(e->nextFreeFrame, start + t.NumberOfPackets);
    if (pcap_)
        pcap_->Write(TransferRecord(irp, *e, port->number, PcapWriter::Kind::Submit),
                     static_cast<int64_t>(frame_) * 1000);
    IoMarkIrpPending(irp);
    e->queue.push_back(irp);
    // The frame thread need not wake for the single packets; it can run their frames together when
    // the last one is due. A URB whose packets were all late is queued too, not completed here.
    WakeFrameThreadFor(LastIsoFrame(urb));
    return STATUS_PENDING;
}

// ---- Frames ----------------------------------------------------------------------

void UsbBus::RunFrameLocked(std::vector<PIRP>& done) {
    // The caller holds mutex_. The number moves on first, then the ports work through the frame in
    // slot order and report through out. Finished IRPs are appended to done, behind those the
    // caller may have put there.
    FrameOutcome out;
    out.frame = frame_.load(std::memory_order_relaxed) + 1;
    frame_.store(out.frame, std::memory_order_release);
    out.timeUs = static_cast<int64_t>(out.frame) * 1000;
    out.pcap = pcap_.get();
    out.done = &done;
    ++counters_.frames;
    for (auto& port : ports_)
        if (port != nullptr && !port->gone) port->RunFrame(out);
    counters_.missedIsoFrames += out.missedIsoFrames;
    counters_.droppedPackets += out.droppedPackets;
}

void UsbBus::RunFrame() {
    std::vector<PIRP> done;
    RunFrame(done);
}

void UsbBus::RunFrame(std::vector<PIRP>& done) {
    // A CPU spinning at DISPATCH_LEVEL (or in a DPC) lets time pass: the
    // devices go on, but the frame's completions wait for the next frame
    // that runs at PASSIVE_LEVEL.
    const bool spinning = KeGetCurrentIrql() >= DISPATCH_LEVEL || mirel::kernel::IsDpcThread();
    done.clear();
    std::vector<uint64_t> ports;
    bool deliver = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Held completions go in front of this frame's, so the drivers see them in the order in
        // which the transfers ended.
        if (!held_ && !spinning && !heldCompletions_.empty()) {
            done.insert(done.end(), heldCompletions_.begin(), heldCompletions_.end());
            heldCompletions_.clear();
        }
        RunFrameLocked(done);
        if (uhci_) uhci_->Frame();
        // The frame has taken place in full, only its completions are put aside. They wait for a
        // later frame that may deliver, for HoldCompletions(false) or for the unplug of their
        // device.
        if (held_ || spinning) {
            ++counters_.heldFrames;
            heldCompletions_.insert(heldCompletions_.end(), done.begin(), done.end());
            done.clear();
        }
        // Decided under the lock that ran the frame, so batches of frames run by different threads
        // enter the delivery order as the frames did.
        deliver = TakeDeliveryLocked(done, &ports);
    }
    if (deliver) DeliverInOrder(done, ports);
    mirel::kernel::RunWokenThreads();
}

// Makes the calling thread the bus's one deliverer, or leaves the batch to the thread that already
// is. Returning true obliges the caller to call DeliverInOrder, which clears delivering_ again. A
// frame run from inside a completion routine finds the flag set as well, so its completions wait
// until the current batch is through.
bool UsbBus::TakeDeliveryLocked(std::vector<PIRP>& batch, std::vector<uint64_t>* ports) {
    if (batch.empty()) return false;
    if (delivering_) {
        queuedCompletions_.insert(queuedCompletions_.end(), batch.begin(), batch.end());
        batch.clear();
        return false;
    }
    delivering_ = true;
    counters_.urbsCompleted += batch.size();
    BeginDeliveriesLocked(batch, ports);
    return true;
}

// Delivers the batch, then what other calls queued meanwhile, until nothing is left.
void UsbBus::DeliverInOrder(std::vector<PIRP>& batch, std::vector<uint64_t>& ports) {
    for (;;) {
        FinishBatch(batch, ports);
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        batch.clear();
        // The queue is found empty and the flag cleared under one lock. With a gap between the
        // two, a batch could be queued just after the look and stay there without a deliverer.
        if (queuedCompletions_.empty()) {
            delivering_ = false;
            return;
        }
        batch.swap(queuedCompletions_);
        counters_.urbsCompleted += batch.size();
        BeginDeliveriesLocked(batch, &ports);
    }
}

// Counts IRPs about to be completed against their ports; the caller holds mutex_ and must end with
// EndDeliveries. ports gets one serial per IRP, so three IRPs of one port raise its count by 3 and
// list its serial three times.
void UsbBus::BeginDeliveriesLocked(const std::vector<PIRP>& irps, std::vector<uint64_t>* ports) {
    ports->clear();
    for (PIRP irp : irps) {
        Port* port = PortOf(irp);
        if (port == nullptr) continue;
        ++port->delivering;
        ports->push_back(port->serial);
    }
}

// The caller holds mutex_. nullptr means that the port has been removed since the serial was
// noted.
Port* UsbBus::PortBySerialLocked(uint64_t serial) const {
    for (auto& port : ports_)
        if (port != nullptr && port->serial == serial) return port.get();
    return nullptr;
}

// Takes back what BeginDeliveriesLocked counted. It goes by serial because a completion routine
// can lead to the removal of the port, after which a pointer would dangle.
void UsbBus::EndDeliveries(const std::vector<uint64_t>& ports) {
    if (!t_deliveries.empty() && t_deliveries.back() == &ports) t_deliveries.pop_back();
    if (ports.empty()) return;
    bool ended = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (uint64_t serial : ports)
            if (Port* port = PortBySerialLocked(serial); port != nullptr && --port->delivering == 0)
                ended = true;
    }
    if (ended) {
        // Taking this mutex keeps the notice from falling between a waiter's test and its sleep.
        // It is taken after mutex_ has been released: the waiter holds it while its test takes
        // mutex_, and the opposite order here could deadlock.
        std::lock_guard<std::mutex> lock(deliveriesMutex_);
        deliveriesDone_.notify_all();
    }
}

void UsbBus::FinishBatch(const std::vector<PIRP>& done, const std::vector<uint64_t>& ports) {
    if (done.empty()) return;
    t_deliveries.push_back(&ports);
    CompleteBatch(done);
    EndDeliveries(ports);
}

// Waits until no other thread is completing IRPs of the port with this serial. The number serves
// only for the log, since the slot may have a new port by then.
void UsbBus::WaitForDeliveries(int number, uint64_t serial) {
    const int64_t start = mirel::clock::NowNs();
    int own = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Port* port = PortBySerialLocked(serial);
        if (port == nullptr) return;
        // The deliveries this thread is inside (Unplug from a completion) go
        // on once it returns: they are not waited for.
        for (const std::vector<uint64_t>* batch : t_deliveries)
            own += static_cast<int>(std::count(batch->begin(), batch->end(), serial));
        // With 5 completions under way, 2 of them in batches of this thread, it waits for the
        // other 3. Waiting for its own would not end.
        if (port->delivering <= own) return;
        char line[96];
        std::snprintf(line, sizeof line, "usb: port %d: waiting for %d completions being delivered",
                      number, port->delivering - own);
        Log(line);
    }
    // The completions still running, 0 when they have ended.
    const auto running = [this, serial, own] {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Port* port = PortBySerialLocked(serial);
        return port != nullptr ? std::max(0, port->delivering - own) : 0;
    };
    // As a remove lock: until they have ended, however long (once Unplug
    // returns the device's driver may go), saying so every kUnplugWaitMs.
    std::unique_lock<std::mutex> lock(deliveriesMutex_);
    // Deadlines are counted from start, so the time spent logging does not shift the later ones.
    for (int64_t waited = kUnplugWaitMs;; waited += kUnplugWaitMs) {
        if (mirel::clock::WaitUntil(lock, deliveriesDone_, start + waited * 1'000'000,
                                    [&running] { return running() == 0; }))
            return;
        lock.unlock();
        {
            std::lock_guard<std::recursive_mutex> bus(mutex_);
            // Counted again for the message, which may find that the last one has just ended. The
            // lambda takes mutex_ a second time here, which works because it is recursive.
            const int left = running();
            if (left == 0) return;
            char line[96];
            std::snprintf(line, sizeof line,
                          "usb: port %d: %d completions still running after %lld ms", number, left,
                          static_cast<long long>(waited));
            Log(line);
        }
        lock.lock();
    }
}

void UsbBus::CompleteBatch(const std::vector<PIRP>& done) {
    if (done.empty()) return;
    // As a controller's interrupt: the completion routines at DISPATCH_LEVEL,
    // then the DPCs they queued, before the next frame.
    mirel::kernel::OwnDpcs dpcs;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (PIRP irp : done) {
        // A batch may also hold IRPs that carry no URB; those go up with the status already set in
        // them.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            irp->IoStatus.Status = IrpStatusFor(UrbOf(irp)->UrbHeader.Status);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(old);
}

// Decides how a late frame thread goes on. Up to kCatchUpNs behind, it keeps the due time and runs
// the missed frames. Beyond that the whole frames owed are skipped: 250.4 ms behind gives 250
// skipped and a due time 0.4 ms ago. Skipped frames do not advance frame_, so frame numbers stay
// without gaps.
UsbBus::FramePace UsbBus::Pace(int64_t due, int64_t now) {
    if (now - due <= kCatchUpNs) return {due, 0};
    const int64_t owed = (now - due) / kFrameNs;
    return {due + owed * kFrameNs, static_cast<uint64_t>(owed)};
}

// The first frame the frame thread has to be awake for. Each live port may bring the limit of
// kMaxQuietFrames forward. Completions held by a spinning CPU want the very next frame, unless the
// hold was asked for, when waking would not deliver them.
uint32_t UsbBus::NextCompletionFrameLocked() const {
    const uint32_t now = frame_.load(std::memory_order_relaxed);
    if (!held_ && !heldCompletions_.empty()) return now + 1;
    uint32_t next = now + kMaxQuietFrames;
    for (const auto& port : ports_)
        if (port != nullptr && !port->gone) next = port->NextCompletionFrame(now, next);
    return next;
}

// The caller holds mutex_. With a wake planned for frame 120, a request for 101 wakes the thread
// and one for 130 leaves it asleep; the signed difference keeps this right across a wrap. The
// frame thread itself needs no wake, as it plans anew before it sleeps.
void UsbBus::WakeFrameThreadFor(uint32_t frame) {
    if (static_cast<int32_t>(frame - wakeFrame_) >= 0 || !frameThread_.joinable() ||
        frameThread_.get_id() == std::this_thread::get_id())
        return;
    wakeFrame_ = frame;
    {
        std::lock_guard<std::mutex> stop(stopMutex_);
        woken_ = true;
    }
    stopCv_.notify_one();
}

// Does nothing while a thread runs. The flags are reset before the new thread exists, so a stop or
// wake left from an earlier one does not reach it.
void UsbBus::StartFrameThread() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (frameThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> stop(stopMutex_);
        stopFrames_ = false;
        woken_ = false;
    }
    frameThread_ = std::thread([this] { FrameThread(); });
}

// Sleeps until the frame in which something is to complete, then runs the frames due by then back
// to back. due belongs to frame_ + 1 and moves on with each frame run or skipped, so sleeping long
// loses no frame within the catch-up limit.
void UsbBus::FrameThread() {
    int64_t due = mirel::clock::NowNs() + kFrameNs;  // when the next frame is due
    uint64_t late = 0;   // frames of this stretch run a frame or more late
    int64_t behind = 0;  // the most the stretch was behind
    uint32_t first = 0;  // the stretch's first late frame
    std::vector<PIRP> done;
    char line[128];
    while (!stopFrames_.load(std::memory_order_acquire)) {
        // Wakes for the next frame in which a queued URB is sure to complete.
        int64_t wake;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            wakeFrame_ = NextCompletionFrameLocked();
            // With frame 100 run and a completion expected in 108, ahead is 7 and the thread wakes
            // 7 ms after frame 101 is due.
            const uint32_t ahead = wakeFrame_ - (frame_.load(std::memory_order_relaxed) + 1);
            wake = due + static_cast<int64_t>(ahead) * kFrameNs;
        }
        const int64_t now = mirel::clock::NowNs();
        if (wake > now) {
            if (late > kLoggedLateFrames) {
                std::snprintf(line, sizeof line,
                              "usb: frame thread caught up: %llu frames from frame %u run late, "
                              "up to %lld ms",
                              static_cast<unsigned long long>(late), first,
                              static_cast<long long>(behind / kFrameNs));
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                Log(line);
            }
            late = 0;
            behind = 0;
            std::unique_lock<std::mutex> stop(stopMutex_);
            // A request that came after the plan was made has already set woken_, so the wait ends
            // at once. Either way the loop starts over and plans again with the new queues.
            mirel::clock::WaitUntil(stop, stopCv_, wake, [this] { return stopFrames_ || woken_; });
            woken_ = false;
            continue;
        }
        const FramePace pace = Pace(due, now);
        uint64_t runLate = 0;
        if (pace.skipped != 0) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            ++counters_.frameSkips;
            counters_.framesSkipped += pace.skipped;
            std::snprintf(line, sizeof line,
                          "usb: frame thread %lld ms behind: %llu frames skipped before frame %u",
                          static_cast<long long>((now - due) / kFrameNs),
                          static_cast<unsigned long long>(pace.skipped), frame_.load() + 1);
            Log(line);
        }
        due = pace.due;
        // The frames due by now, back to back. Those before the one woken
        // for had nothing sure to complete and waited on purpose; from it on,
        // a frame due a frame or more ago runs late.
        wake = std::max(wake, due);
        // With frames due from 100 ms on, a wake at 107 ms and now at 107.2 ms, eight frames run
        // and none counts as late: seven were put off on purpose and the last is 0.2 ms behind.
        for (; due <= now && !stopFrames_.load(std::memory_order_acquire); due += kFrameNs) {
            if (due >= wake && now - due >= kFrameNs) {
                if (late++ == 0) first = frame_ + 1;
                behind = std::max(behind, now - due);
                ++runLate;
            }
            RunFrame(done);
        }
        // The loop above runs without mutex_, so its late frames are summed in runLate and added
        // here in one step.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ++counters_.frameWakes;
        counters_.framesRunLate += runLate;
    }
}

// Returns once the thread has ended; without a thread there is nothing to wait for.
void UsbBus::StopFrameThread() {
    std::thread t;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        {
            std::lock_guard<std::mutex> stop(stopMutex_);
            stopFrames_ = true;
        }
        stopCv_.notify_all();
        t.swap(frameThread_);
    }
    // Joined outside the lock, because the thread needs mutex_ to finish its round. The swap has
    // already left frameThread_ empty, so a new thread can be started.
    if (t.joinable()) t.join();
}

// ---- PnP and power of the bus's devices ----------------------------------------

NTSTATUS UsbBus::DispatchPdo(Port* port, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return DispatchInternal(port, irp);
        case IRP_MJ_PNP:
            return DispatchPnp(port, irp);
        case IRP_MJ_POWER:
            return DispatchPower(port, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        default:
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// URBs, port reset and cycle, the controller's name.
NTSTATUS UsbBus::DispatchInternal(Port* port, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) return SubmitUrb(port, irp);
    if (code == IOCTL_INTERNAL_USB_RESET_PORT || code == IOCTL_INTERNAL_USB_CYCLE_PORT) {
        if (KeGetCurrentIrql() > PASSIVE_LEVEL)
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE, 0);
        bool gone;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            gone = port->gone;
            Log(std::string("usb: port ") + std::to_string(port->number) +
                (code == IOCTL_INTERNAL_USB_RESET_PORT ? " reset" : " cycled"));
        }
        return mirel::kernel::CompleteIrp(irp, gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS,
                                          0);
    }
    if (code == IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME) {
        auto* out = static_cast<USB_HUB_NAME*>(s->Parameters.Others.Argument1);
        const ULONG length =
            static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Parameters.Others.Argument2));
        const std::u16string name(controller_->NameBuffer);
        // The length field, the name and its terminator: a name of 16 characters needs 4 + 17 * 2
        // = 38 bytes.
        const ULONG needed =
            static_cast<ULONG>(offsetof(USB_HUB_NAME, HubName) + (name.size() + 1) * sizeof(WCHAR));
        if (out == nullptr || length < sizeof(ULONG))
            return mirel::kernel::CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        out->ActualLength = needed;
        // A buffer with room for the length alone is a success too: the caller learns the size
        // from ActualLength and asks again.
        if (length < needed) return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, sizeof(ULONG));
        std::memcpy(out->HubName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, needed);
    }
    return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS UsbBus::DispatchPnp(Port* port, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Starts from what the IRP already carries, so a minor function that the bus does not handle
    // goes back with its status unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    switch (s->MinorFunction) {
        case IRP_MN_QUERY_ID:
            port->QueryId(static_cast<BUS_QUERY_ID_TYPE>(PnpParameters::Arg(s, 0)), &status, &info);
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            port->QueryText(static_cast<DEVICE_TEXT_TYPE>(PnpParameters::Arg(s, 0)), &status,
                            &info);
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            if (auto* caps = static_cast<DEVICE_CAPABILITIES*>(s->Parameters.Others.Argument1))
                status = port->QueryCapabilities(caps);
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(s, 0)) == TargetDeviceRelation)
                status = port->QueryTargetRelation(&info);
            break;
        case IRP_MN_START_DEVICE:
            EnableUsbDeviceInterface(port->pdo);
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            // RemovePort completes the IRP itself and may destroy the port, so neither is touched
            // after this.
            return RemovePort(port, irp);
        default:
            break;
    }
    return mirel::kernel::CompleteIrp(irp, status, info);
}

// REMOVE_DEVICE: the bus device goes only once its device was unplugged; a
// device removed while still plugged is found again at the next enumeration.
NTSTATUS UsbBus::RemovePort(Port* port, PIRP irp) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // Copied, like the device object below, because emptying the slot destroys the port that both
    // are read from.
    const bool gone = port->gone;
    port->removed = true;
    PDEVICE_OBJECT pdo = port->pdo;
    if (gone) {
        for (auto& slot : ports_)
            if (slot.get() == port) {
                // Cleared under the lock, before the port is destroyed, so that Dispatch and
                // CancelWaitWake find no pointer to it in the extension.
                static_cast<Extension*>(pdo->DeviceExtension)->port = nullptr;
                static_cast<Extension*>(pdo->DeviceExtension)->bus = nullptr;
                slot.reset();
            }
    }
    lock.unlock();
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Comes last, since the device object is still the IRP's target until the IRP is complete.
    if (gone) IoDeleteDevice(pdo);
    return STATUS_SUCCESS;
}

// The cancel routine of a pending WAIT_WAKE: the port forgets it under the
// bus's lock (a remote wake-up or the unplug may be looking at it).
void UsbBus::CancelWaitWake(PDEVICE_OBJECT device, PIRP irp) {
    // A cancel routine is entered with the cancel spin lock held and has to release it at the IRQL
    // saved in the IRP. That is done before the bus's mutex is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    if (ext != nullptr && ext->bus != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(ext->bus->mutex_);
        // The port may have forgotten this IRP already or hold a newer one, which must stay.
        if (ext->port != nullptr && ext->port->waitWake == irp) ext->port->waitWake = nullptr;
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// WAIT_WAKE stays pending (until a remote wake-up, the cancel routine or
// the unplug); the device power state is kept.
NTSTATUS UsbBus::DispatchPower(Port* port, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // Done for each power IRP before it is completed or kept, so that the power manager can send
    // the next one.
    PoStartNextPowerIrp(irp);
    if (s->MinorFunction == IRP_MN_WAIT_WAKE) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (port->gone) return mirel::kernel::CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
        // One wait per port: a second is refused, since the port has a single place to remember
        // it.
        if (port->waitWake != nullptr)
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE, 0);
        IoMarkIrpPending(irp);
        port->waitWake = irp;
        IoSetCancelRoutine(irp, &UsbBus::CancelWaitWake);
        return STATUS_PENDING;
    }
    // Only the device state is recorded. A system set-power changes nothing on the port and is
    // answered with success below.
    if (s->MinorFunction == IRP_MN_SET_POWER && PowerType(s) == DevicePowerState) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        port->power = PowerStateOf(s).DeviceState;
        PoSetPowerState(port->pdo, DevicePowerState, PowerStateOf(s));
    }
    if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER)
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
    return mirel::kernel::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS UsbBus::DispatchController(PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_PNP:
            switch (s->MinorFunction) {
                case IRP_MN_QUERY_DEVICE_RELATIONS: {
                    if (static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(s, 0)) != BusRelations)
                        break;
                    std::lock_guard<std::recursive_mutex> lock(mutex_);
                    std::vector<PDEVICE_OBJECT> live;
                    // Goes by absent, not gone: an unplugged device is listed until its last
                    // completions have been delivered.
                    for (auto& p : ports_)
                        if (p && !p->absent) live.push_back(p->pdo);
                    // The array passes to the receiver of the answer in Information, which frees
                    // it; that is why it comes from the pool.
                    auto* r = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(
                        PagedPool, DeviceRelationsSize(static_cast<ULONG>(live.size())), kTag));
                    if (r == nullptr)
                        return mirel::kernel::CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
                    r->Count = static_cast<ULONG>(live.size());
                    for (size_t i = 0; i < live.size(); ++i) r->Objects[i] = live[i];
                    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS,
                                                      reinterpret_cast<ULONG_PTR>(r));
                }
                case IRP_MN_READ_CONFIG: {
                    // Built afresh for each read, with bytes not named below reading 0.
                    // Configuration space is little-endian, so the device bytes 0x34, 0x12 read as
                    // 0x1234.
                    uint8_t space[256] = {};
                    space[0] = 0x86, space[1] = 0x80;  // vendor
                    space[2] = 0x34, space[3] = 0x12;  // device
                    space[8] = 0x01;                   // revision
                    space[9] = progIf_;
                    space[0x0A] = 0x03;  // USB
                    space[0x0B] = 0x0C;  // serial bus
                    auto* buffer = static_cast<uint8_t*>(s->Parameters.Others.Argument1);
                    const ULONG offset = static_cast<ULONG>(PnpParameters::Arg(s, 1));
                    const ULONG length = static_cast<ULONG>(PnpParameters::Arg(s, 2));
                    // The offset is tested first so that the subtraction cannot wrap. At offset
                    // 250 a length of 6 is accepted and 7 refused.
                    if (buffer == nullptr || offset > sizeof space ||
                        length > sizeof space - offset)
                        return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
                    std::memcpy(buffer, space + offset, length);
                    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, length);
                }
                case IRP_MN_START_DEVICE:
                case IRP_MN_QUERY_STOP_DEVICE:
                case IRP_MN_STOP_DEVICE:
                case IRP_MN_CANCEL_STOP_DEVICE:
                case IRP_MN_QUERY_REMOVE_DEVICE:
                case IRP_MN_CANCEL_REMOVE_DEVICE:
                case IRP_MN_SURPRISE_REMOVAL:
                case IRP_MN_REMOVE_DEVICE:
                    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
                default:
                    break;
            }
            return mirel::kernel::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        case IRP_MJ_POWER:
            PoStartNextPowerIrp(irp);
            if (s->MinorFunction == IRP_MN_SET_POWER && PowerType(s) == SystemPowerState) {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                const SYSTEM_POWER_STATE state = PowerStateOf(s).SystemState;
                // Hibernation and shutdown lie above PowerSystemSleeping3 and leave the registers
                // as they are.
                if (uhci_ && state == PowerSystemWorking)
                    uhci_->Wake();
                else if (uhci_ && state > PowerSystemWorking && state <= PowerSystemSleeping3)
                    uhci_->Sleep();
            }
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        default:
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

}  // namespace mirel::usb
