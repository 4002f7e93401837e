#include "platform/usb/usb_bus.h"

#include <algorithm>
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

namespace mirel::usb {

namespace {

constexpr ULONG kTag = PoolTag("Usbb");
constexpr uint32_t kMaxControlData = 4096;
constexpr int64_t kFrameNs = 1'000'000;

struct Extension {
    UsbBus* bus;
    Port* port;  // nullptr for the controller
};

NTSTATUS IrpStatusFor(USBD_STATUS s) {
    if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
    if (s == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    if (s == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
    if (s == USBD_STATUS_INVALID_PARAMETER || s == USBD_STATUS_INVALID_PIPE_HANDLE ||
        s == USBD_STATUS_INVALID_URB_FUNCTION || s == USBD_STATUS_BAD_START_FRAME)
        return STATUS_INVALID_PARAMETER;
    return STATUS_UNSUCCESSFUL;
}

PURB UrbOf(PIRP irp) {
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

int g_pdoCount = 0;

}  // namespace

struct Endpoint {
    uint8_t address = 0;
    uint8_t type = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 1;
    std::deque<PIRP> queue;
    uint32_t nextFreeFrame = 0;  // first frame after the last queued iso packet
    uint32_t drop = 0;
};

struct Port {
    UsbBus* bus = nullptr;
    int number = 0;
    UsbBackEnd* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool gone = false;
    bool notResponding = false;
    bool removed = false;  // REMOVE_DEVICE seen
    uint8_t configuration = 0;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::deque<PIRP> control;
    PIRP waitWake = nullptr;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    std::vector<uint8_t> deviceDescriptor;
    uint16_t vendor = 0, product = 0, revision = 0;
    uint64_t nextId = 1;

    Endpoint* Find(USBD_PIPE_HANDLE h) {
        for (auto& e : endpoints)
            if (e.get() == h) return e.get();
        return nullptr;
    }
};

// ---- Dispatch --------------------------------------------------------------

namespace {

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    if (ext == nullptr || ext->bus == nullptr)
        return mirel::kernel::CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
    if (ext->port != nullptr) return ext->bus->DispatchPdo(ext->port, irp);
    return ext->bus->DispatchController(irp);
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = Dispatch;
    return STATUS_SUCCESS;
}

void CancelWaitWake(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    if (ext && ext->port && ext->port->waitWake == irp) ext->port->waitWake = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// A pool copy of a wide text (multi-string when extra NULs are inside).
PWCH PoolText(const std::u16string& s) {
    auto* p =
        static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, (s.size() + 1) * sizeof(WCHAR), kTag));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

}  // namespace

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
    controller_->Flags &= ~DO_DEVICE_INITIALIZING;
    mirel::kernel::PnpAddRootDevice(controller_);
}

UsbBus::~UsbBus() {
    StopFrameThread();
    if (listener_ >= 0) mirel::clock::RemoveAdvanceListener(listener_);
    if (controller_ != nullptr) {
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
    c.heldNow = heldCompletions_.size();
    return c;
}

uint32_t UsbBus::CurrentFrame() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return frame_;
}

PDEVICE_OBJECT UsbBus::PhysicalDevice(int port) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (port < 1 || port > static_cast<int>(ports_.size()) || !ports_[port - 1]) return nullptr;
    return ports_[port - 1]->pdo;
}

int UsbBus::Plug(UsbBackEnd* device) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    size_t slot = 0;
    while (slot < ports_.size() && ports_[slot]) ++slot;
    if (slot == ports_.size()) ports_.emplace_back();
    auto port = std::make_unique<Port>();
    port->bus = this;
    port->number = static_cast<int>(slot + 1);
    port->device = device;
    port->deviceDescriptor = device->DeviceDescriptor();
    device->FrameLength(frameLength_);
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
    lock.unlock();
    IoInvalidateDeviceRelations(controller_, BusRelations);
    return number;
}

void UsbBus::Unplug(int number) {
    std::vector<PIRP> failed;
    PIRP wake = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (number < 1 || number > static_cast<int>(ports_.size()) || !ports_[number - 1]) return;
        Port* port = ports_[number - 1].get();
        if (port->gone) return;
        port->gone = true;
        if (frameLengthOwner_ == port) frameLengthOwner_ = nullptr;
        for (PIRP irp : port->control) failed.push_back(irp);
        port->control.clear();
        for (auto& e : port->endpoints) {
            for (PIRP irp : e->queue) failed.push_back(irp);
            e->queue.clear();
        }
        char line[64];
        std::snprintf(line, sizeof line, "usb: port %d unplugged", number);
        Log(line);
        wake = port->waitWake;
    }
    if (wake != nullptr && IoSetCancelRoutine(wake, nullptr) != nullptr) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            ports_[number - 1]->waitWake = nullptr;
        }
        wake->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IoCompleteRequest(wake, IO_NO_INCREMENT);
    }
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (PIRP irp : failed) CompleteNow(irp, USBD_STATUS_DEVICE_GONE);
        KeLowerIrql(old);
    }
    IoInvalidateDeviceRelations(controller_, BusRelations);
}

void UsbBus::SetNotResponding(int number, bool not_responding) {
    std::vector<PIRP> failed;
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
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (PIRP irp : failed) CompleteNow(irp, USBD_STATUS_DEV_NOT_RESPONDING);
    KeLowerIrql(old);
}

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

void UsbBus::SetFrameLengthLocked(uint32_t length) {
    frameLength_ = length;
    for (auto& p : ports_)
        if (p && !p->gone) p->device->FrameLength(length);
}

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

void UsbBus::HoldCompletions(bool hold) {
    std::vector<PIRP> release;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        held_ = hold;
        if (!hold) release.swap(heldCompletions_);
        counters_.urbsCompleted += release.size();
    }
    CompleteBatch(release);
}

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
                if (now - clockNs_ < end / 12) return;
                clockNs_ += end / 12;
                clockTwelfths_ = end % 12;
            }
            RunFrame();
        }
    });
}

// ---- Capture -----------------------------------------------------------------

namespace {

bool ControlSetup(PURB urb, USB_SETUP_PACKET* setup) {
    const auto& c = urb->UrbControlRequest;
    const bool in = (c.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const USHORT length = static_cast<USHORT>(std::min<ULONG>(c.TransferBufferLength, 0xFFFF));
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            *setup = {0x80, USB_REQUEST_GET_DESCRIPTOR, c.Value, c.Index, length};
            return true;
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
            *setup = {static_cast<UCHAR>(
                          0x80 | (urb->UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE)),
                      USB_REQUEST_GET_STATUS, 0, c.Index, length};
            return true;
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
            *setup = {
                static_cast<UCHAR>(urb->UrbHeader.Function - URB_FUNCTION_SET_FEATURE_TO_DEVICE),
                USB_REQUEST_SET_FEATURE, c.Value, c.Index, 0};
            return true;
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
            *setup = {
                static_cast<UCHAR>(urb->UrbHeader.Function - URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE),
                USB_REQUEST_CLEAR_FEATURE, c.Value, c.Index, 0};
            return true;
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT: {
            const USHORT f = urb->UrbHeader.Function;
            const bool vendor = f <= URB_FUNCTION_VENDOR_ENDPOINT;
            const UCHAR recipient = static_cast<UCHAR>(vendor ? f - URB_FUNCTION_VENDOR_DEVICE
                                                              : f - URB_FUNCTION_CLASS_DEVICE);
            const UCHAR type = static_cast<UCHAR>((in ? 0x80 : 0) | (vendor ? 0x40 : 0x20) |
                                                  recipient | (c.RequestTypeReservedBits & 0x1F));
            *setup = {type, c.Request, c.Value, c.Index, length};
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// ---- Submission ----------------------------------------------------------------

void UsbBus::CompleteNow(PIRP irp, USBD_STATUS status) {
    PURB urb = UrbOf(irp);
    urb->UrbHeader.Status = status;
    irp->IoStatus.Status = IrpStatusFor(status);
    ++counters_.urbsCompleted;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS UsbBus::SubmitUrb(Port* port, PIRP irp) {
    PURB urb = UrbOf(irp);
    auto fail = [&](USBD_STATUS status, const char* why) {
        if (why != nullptr) {
            char line[128];
            std::snprintf(line, sizeof line, "usb: port %d: URB refused (%s), status 0x%08X",
                          port->number, why, static_cast<unsigned>(status));
            Log(line);
        }
        if (urb != nullptr) urb->UrbHeader.Status = status;
        NTSTATUS s = IrpStatusFor(status);
        return mirel::kernel::CompleteIrp(irp, s, 0);
    };
    if (urb == nullptr) return fail(USBD_STATUS_INVALID_PARAMETER, "no URB");
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (port->gone) {
        lock.unlock();
        return fail(USBD_STATUS_DEVICE_GONE, nullptr);
    }
    if (port->notResponding) {
        lock.unlock();
        return fail(USBD_STATUS_DEV_NOT_RESPONDING, nullptr);
    }
    const USHORT function = urb->UrbHeader.Function;
    auto needs = [&](size_t size) { return urb->UrbHeader.Length >= size; };
    const uint64_t id = ++captureSeq_;
    irp->Tail.Overlay.DriverContext[3] = reinterpret_cast<PVOID>(static_cast<uintptr_t>(id));
    switch (function) {
        case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_GET_FRAME_LENGTH:
        case URB_FUNCTION_SET_FRAME_LENGTH: {
            USBD_STATUS status = USBD_STATUS_SUCCESS;
            if (function == URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL) {
                if (!needs(sizeof(_URB_FRAME_LENGTH_CONTROL))) break;
                if (frameLengthOwner_ != nullptr && frameLengthOwner_ != port)
                    status = USBD_STATUS_FRAME_CONTROL_OWNED;
                else
                    frameLengthOwner_ = port;
            } else if (function == URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL) {
                if (!needs(sizeof(_URB_FRAME_LENGTH_CONTROL))) break;
                if (frameLengthOwner_ != port)
                    status = USBD_STATUS_FRAME_CONTROL_NOT_OWNED;
                else
                    frameLengthOwner_ = nullptr;
            } else if (function == URB_FUNCTION_GET_FRAME_LENGTH) {
                if (!needs(sizeof(_URB_GET_FRAME_LENGTH))) break;
                urb->UrbGetFrameLength.FrameLength = frameLength_;
                urb->UrbGetFrameLength.FrameNumber = frame_ + 1;
            } else {
                if (!needs(sizeof(_URB_SET_FRAME_LENGTH))) break;
                const LONG delta = urb->UrbSetFrameLength.FrameLengthDelta;
                const int64_t length = static_cast<int64_t>(frameLength_) + delta;
                if (frameLengthOwner_ != port)
                    status = USBD_STATUS_FRAME_CONTROL_NOT_OWNED;
                else if ((delta != 1 && delta != -1) || length < USB_FRAME_LENGTH_MIN ||
                         length > USB_FRAME_LENGTH_MAX)
                    status = USBD_STATUS_INVALID_PARAMETER;
                else
                    SetFrameLengthLocked(static_cast<uint32_t>(length));
            }
            lock.unlock();
            urb->UrbHeader.Status = status;
            return mirel::kernel::CompleteIrp(irp, IrpStatusFor(status), 0);
        }
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
            if (!needs(sizeof(_URB_FRAME_NUMBER))) break;
            urb->UrbGetCurrentFrameNumber.FrameNumber = frame_;
            lock.unlock();
            urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_RESET_PIPE: {
            if (!needs(sizeof(_URB_PIPE_REQUEST))) break;
            Endpoint* e = port->Find(urb->UrbPipeRequest.PipeHandle);
            if (e == nullptr) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PIPE_HANDLE, "unknown pipe");
            }
            std::deque<PIRP> aborted;
            if (function == URB_FUNCTION_ABORT_PIPE)
                aborted.swap(e->queue);
            else
                e->nextFreeFrame = 0;
            lock.unlock();
            {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                for (PIRP a : aborted) CompleteNow(a, USBD_STATUS_CANCELED);
                KeLowerIrql(old);
            }
            urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        }
        case URB_FUNCTION_SELECT_CONFIGURATION:
            if (!needs(offsetof(_URB_SELECT_CONFIGURATION, Interface))) break;
            [[fallthrough]];
        case URB_FUNCTION_SELECT_INTERFACE:
            if (function == URB_FUNCTION_SELECT_INTERFACE && !needs(sizeof(_URB_SELECT_INTERFACE)))
                break;
            IoMarkIrpPending(irp);
            port->control.push_back(irp);
            return STATUS_PENDING;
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
        case URB_FUNCTION_CLASS_ENDPOINT: {
            if (!needs(sizeof(_URB_CONTROL_REQUEST))) break;
            const auto& c = urb->UrbControlRequest;
            if (c.TransferBufferLength > kMaxControlData) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PARAMETER, "control data too long");
            }
            if (c.TransferBufferLength != 0 && c.TransferBuffer == nullptr) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PARAMETER, "no transfer buffer");
            }
            USB_SETUP_PACKET setup;
            ControlSetup(urb, &setup);
            if (pcap_) {
                PcapWriter::Record r;
                r.id = id;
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
                pcap_->Write(r, static_cast<int64_t>(frame_) * 1000);
            }
            IoMarkIrpPending(irp);
            port->control.push_back(irp);
            return STATUS_PENDING;
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            if (!needs(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))) break;
            auto& t = urb->UrbBulkOrInterruptTransfer;
            Endpoint* e = port->Find(t.PipeHandle);
            if (e == nullptr ||
                (e->type != USB_ENDPOINT_TYPE_INTERRUPT && e->type != USB_ENDPOINT_TYPE_BULK)) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PIPE_HANDLE, "not an interrupt or bulk pipe");
            }
            if (t.TransferBufferLength == 0 || t.TransferBuffer == nullptr ||
                t.TransferBufferLength > kMaxControlData) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PARAMETER, "bad interrupt buffer");
            }
            if (pcap_) {
                PcapWriter::Record r;
                r.id = id;
                r.transfer = PcapWriter::Transfer::Interrupt;
                r.endpoint = e->address;
                r.device = static_cast<uint8_t>(port->number);
                r.status = -115;
                r.urbLength = t.TransferBufferLength;
                r.interval = e->interval;
                pcap_->Write(r, static_cast<int64_t>(frame_) * 1000);
            }
            IoMarkIrpPending(irp);
            e->queue.push_back(irp);
            return STATUS_PENDING;
        }
        case URB_FUNCTION_ISOCH_TRANSFER: {
            if (!needs(offsetof(_URB_ISOCH_TRANSFER, IsoPacket))) break;
            auto& t = urb->UrbIsochronousTransfer;
            Endpoint* e = port->Find(t.PipeHandle);
            if (e == nullptr || e->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PIPE_HANDLE, "not an isochronous pipe");
            }
            if (t.NumberOfPackets == 0 || t.NumberOfPackets > USBD_MAX_ISO_PACKETS ||
                urb->UrbHeader.Length < GetIsoUrbSize(t.NumberOfPackets)) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PARAMETER, "bad packet count or URB length");
            }
            if (t.TransferBuffer == nullptr || t.TransferBufferLength == 0) {
                lock.unlock();
                return fail(USBD_STATUS_INVALID_PARAMETER, "no transfer buffer");
            }
            for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
                const ULONG end =
                    i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
                if (t.IsoPacket[i].Offset > end || end > t.TransferBufferLength) {
                    lock.unlock();
                    return fail(USBD_STATUS_INVALID_PARAMETER, "packet offsets outside the buffer");
                }
            }
            uint32_t start = t.StartFrame;
            if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)
                start = std::max(e->nextFreeFrame, frame_ + 1);
            if (static_cast<int32_t>(start - frame_) >
                static_cast<int32_t>(USBD_ISO_START_FRAME_RANGE)) {
                lock.unlock();
                return fail(USBD_STATUS_BAD_START_FRAME, "start frame too far ahead");
            }
            t.StartFrame = start;
            t.ErrorCount = 0;
            const bool in = USB_ENDPOINT_DIRECTION_IN(e->address);
            for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
                const uint32_t f = start + i;
                const bool late = static_cast<int32_t>(f - frame_) <= 0;
                t.IsoPacket[i].Status = late ? USBD_STATUS_NOT_ACCESSED : USBD_STATUS_PENDING;
                if (!in)
                    t.IsoPacket[i].Length = (i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset
                                                                       : t.TransferBufferLength) -
                                            t.IsoPacket[i].Offset;
                if (in) t.IsoPacket[i].Length = 0;
                if (late) {
                    ++t.ErrorCount;
                    ++counters_.latePackets;
                }
            }
            if (t.ErrorCount != 0) {
                char line[96];
                std::snprintf(line, sizeof line,
                              "usb: port %d ep 0x%02X: %u late packets from frame %u (now %u)",
                              port->number, e->address, t.ErrorCount, start, frame_);
                Log(line);
            }
            e->nextFreeFrame = std::max(e->nextFreeFrame, start + t.NumberOfPackets);
            if (pcap_) {
                PcapWriter::Record r;
                r.id = id;
                r.transfer = PcapWriter::Transfer::Iso;
                r.endpoint = e->address;
                r.device = static_cast<uint8_t>(port->number);
                r.status = -115;
                r.urbLength = t.TransferBufferLength;
                r.startFrame = static_cast<int32_t>(start);
                r.iso = t.IsoPacket;
                r.isoCount = t.NumberOfPackets;
                r.transferFlags = t.TransferFlags;
                r.interval = 1;
                if (!in) {
                    r.data = static_cast<const uint8_t*>(t.TransferBuffer);
                    r.dataLength = t.TransferBufferLength;
                }
                pcap_->Write(r, static_cast<int64_t>(frame_) * 1000);
            }
            IoMarkIrpPending(irp);
            e->queue.push_back(irp);
            return STATUS_PENDING;
        }
        default:
            lock.unlock();
            return fail(USBD_STATUS_INVALID_URB_FUNCTION, "unknown function");
    }
    lock.unlock();
    return fail(USBD_STATUS_INVALID_PARAMETER, "URB too short");
}

// ---- Frames ----------------------------------------------------------------------

namespace {

// Finds the interface descriptor (number, alternate) in a configuration
// descriptor and the endpoint descriptors behind it.
bool FindInterface(const USB_CONFIGURATION_DESCRIPTOR* config, UCHAR number, UCHAR alternate,
                   const USB_INTERFACE_DESCRIPTOR** found,
                   std::vector<USB_ENDPOINT_DESCRIPTOR>* endpoints) {
    auto* d = static_cast<USB_INTERFACE_DESCRIPTOR*>(USBD_ParseConfigurationDescriptorEx(
        const_cast<USB_CONFIGURATION_DESCRIPTOR*>(config),
        const_cast<USB_CONFIGURATION_DESCRIPTOR*>(config), number, alternate, -1, -1, -1));
    if (d == nullptr) return false;
    *found = d;
    const UCHAR* p = reinterpret_cast<const UCHAR*>(d) + d->bLength;
    const UCHAR* end = reinterpret_cast<const UCHAR*>(config) + config->wTotalLength;
    while (endpoints->size() < d->bNumEndpoints && p + 2 <= end && p[0] >= 2 && p + p[0] <= end) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            USB_ENDPOINT_DESCRIPTOR e;
            std::memcpy(&e, p, sizeof e);
            endpoints->push_back(e);
        }
        p += p[0];
    }
    return endpoints->size() == d->bNumEndpoints;
}

}  // namespace

// Carries out the control request at the head of the port's queue.
static USBD_STATUS RunControl(Port* port, PURB urb, uint64_t id, PcapWriter* pcap, int64_t time_us,
                              std::vector<std::unique_ptr<Endpoint>>* fresh, bool* replaced,
                              std::string* log) {
    UsbBackEnd* dev = port->device;
    const USHORT f = urb->UrbHeader.Function;
    if (f == URB_FUNCTION_SELECT_CONFIGURATION || f == URB_FUNCTION_SELECT_INTERFACE) {
        *replaced = true;
        if (f == URB_FUNCTION_SELECT_CONFIGURATION &&
            urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) {
            dev->SetConfiguration(0);
            port->configuration = 0;
            return USBD_STATUS_SUCCESS;
        }
        USB_CONFIGURATION_DESCRIPTOR* config = nullptr;
        USBD_INTERFACE_INFORMATION* info = nullptr;
        ULONG count = 1;
        const UCHAR* urbEnd = reinterpret_cast<const UCHAR*>(urb) + urb->UrbHeader.Length;
        if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
            config = urb->UrbSelectConfiguration.ConfigurationDescriptor;
            if (config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
                *log = "malformed configuration descriptor";
                return USBD_STATUS_INVALID_PARAMETER;
            }
            info = &urb->UrbSelectConfiguration.Interface;
            count = config->bNumInterfaces;
            if (dev->SetConfiguration(config->bConfigurationValue) != Handshake::Ack)
                return USBD_STATUS_STALL_PID;
            port->configuration = config->bConfigurationValue;
            urb->UrbSelectConfiguration.ConfigurationHandle = port;
        } else {
            if (port->configuration == 0) return USBD_STATUS_INVALID_PARAMETER;
            info = &urb->UrbSelectInterface.Interface;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (reinterpret_cast<const UCHAR*>(info) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) >
                urbEnd) {
                *log = "interface information outside the URB";
                return USBD_STATUS_INVALID_PARAMETER;
            }
            const USB_INTERFACE_DESCRIPTOR* id = nullptr;
            std::vector<USB_ENDPOINT_DESCRIPTOR> eps;
            std::vector<uint8_t> own;
            const USB_CONFIGURATION_DESCRIPTOR* search = config;
            if (search == nullptr) {
                own = dev->ConfigurationDescriptor();
                search = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(own.data());
            }
            if (!FindInterface(search, info->InterfaceNumber, info->AlternateSetting, &id, &eps)) {
                *log = "no such interface";
                return USBD_STATUS_INVALID_PARAMETER;
            }
            if (info->Length < GetInterfaceInformationSize(static_cast<ULONG>(eps.size())) ||
                reinterpret_cast<const UCHAR*>(info) +
                        GetInterfaceInformationSize(static_cast<ULONG>(eps.size())) >
                    urbEnd) {
                *log = "interface information too short for its pipes";
                return USBD_STATUS_INVALID_PARAMETER;
            }
            if (dev->SetInterface(info->InterfaceNumber, info->AlternateSetting) != Handshake::Ack)
                return USBD_STATUS_STALL_PID;
            info->Class = id->bInterfaceClass;
            info->SubClass = id->bInterfaceSubClass;
            info->Protocol = id->bInterfaceProtocol;
            info->InterfaceHandle = port;
            info->NumberOfPipes = static_cast<ULONG>(eps.size());
            for (size_t k = 0; k < eps.size(); ++k) {
                auto e = std::make_unique<Endpoint>();
                e->address = eps[k].bEndpointAddress;
                e->type = eps[k].bmAttributes & USB_ENDPOINT_TYPE_MASK;
                e->maxPacket = eps[k].wMaxPacketSize;
                e->interval = eps[k].bInterval;
                auto& pipe = info->Pipes[k];
                pipe.MaximumPacketSize = e->maxPacket;
                pipe.EndpointAddress = e->address;
                pipe.Interval = e->interval;
                pipe.PipeType = static_cast<USBD_PIPE_TYPE>(e->type);
                pipe.PipeHandle = e.get();
                if (pipe.MaximumTransferSize == 0) pipe.MaximumTransferSize = 4096;
                fresh->push_back(std::move(e));
            }
            info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(info) +
                                                                 info->Length);
        }
        return USBD_STATUS_SUCCESS;
    }
    USB_SETUP_PACKET setup;
    if (!ControlSetup(urb, &setup)) return USBD_STATUS_INVALID_URB_FUNCTION;
    auto& c = urb->UrbControlRequest;
    uint8_t data[kMaxControlData];
    const bool in = (setup.bmRequestType & 0x80) != 0;
    if (!in && setup.wLength) std::memcpy(data, c.TransferBuffer, setup.wLength);
    uint32_t actual = 0;
    const Handshake h = dev->Control(setup, data, &actual);
    USBD_STATUS status = h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    if (in) {
        actual = std::min<uint32_t>(actual, setup.wLength);
        if (actual) std::memcpy(c.TransferBuffer, data, actual);
        c.TransferBufferLength = actual;
    } else if (h != Handshake::Ack) {
        c.TransferBufferLength = 0;
    }
    if (pcap) {
        PcapWriter::Record r;
        r.id = id;
        r.kind = PcapWriter::Kind::Complete;
        r.transfer = PcapWriter::Transfer::Control;
        r.endpoint = setup.bmRequestType & 0x80;
        r.device = static_cast<uint8_t>(port->number);
        r.status = h == Handshake::Ack ? 0 : -32;  // -EPIPE for a stall
        r.urbLength = in ? actual : setup.wLength;
        if (in) {
            r.data = data;
            r.dataLength = actual;
        }
        pcap->Write(r, time_us);
    }
    return status;
}

void UsbBus::RunFrameLocked(std::vector<PIRP>& done) {
    const uint32_t frame = ++frame_;
    ++counters_.frames;
    const int64_t timeUs = static_cast<int64_t>(frame) * 1000;
    for (auto& holder : ports_) {
        Port* port = holder.get();
        if (port == nullptr || port->gone) continue;
        UsbBackEnd* dev = port->device;
        dev->BeginFrame(frame);
        if (port->notResponding) {
            dev->EndFrame(frame);
            continue;
        }
        // Endpoint 0: one request per frame.
        if (!port->control.empty()) {
            PIRP irp = port->control.front();
            port->control.pop_front();
            PURB urb = UrbOf(irp);
            std::vector<std::unique_ptr<Endpoint>> fresh;
            bool replaced = false;
            std::string why;
            USBD_STATUS s = RunControl(
                port, urb, reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[3]),
                pcap_.get(), timeUs, &fresh, &replaced, &why);
            if (!why.empty()) Log("usb: port " + std::to_string(port->number) + ": " + why);
            if (replaced && USBD_SUCCESS(s)) {
                for (auto& e : port->endpoints)
                    for (PIRP q : e->queue) {
                        UrbOf(q)->UrbHeader.Status = USBD_STATUS_CANCELED;
                        done.push_back(q);
                    }
                port->endpoints = std::move(fresh);
                std::sort(port->endpoints.begin(), port->endpoints.end(),
                          [](const auto& a, const auto& b) {
                              return (a->address & 0x0F) * 2 + (a->address >> 7) <
                                     (b->address & 0x0F) * 2 + (b->address >> 7);
                          });
            }
            urb->UrbHeader.Status = s;
            done.push_back(irp);
        }
        // Data endpoints, in address order.
        for (auto& holderE : port->endpoints) {
            Endpoint* e = holderE.get();
            const bool in = USB_ENDPOINT_DIRECTION_IN(e->address);
            if (e->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
                if (e->queue.empty()) continue;
                PIRP irp = e->queue.front();
                auto& t = UrbOf(irp)->UrbBulkOrInterruptTransfer;
                uint32_t actual = 0;
                Handshake h;
                if (in)
                    h = dev->In(e->address, static_cast<uint8_t*>(t.TransferBuffer),
                                std::min<uint32_t>(t.TransferBufferLength, e->maxPacket), &actual);
                else
                    h = dev->Out(e->address, static_cast<uint8_t*>(t.TransferBuffer),
                                 std::min<uint32_t>(t.TransferBufferLength, e->maxPacket));
                if (h == Handshake::Nak) continue;
                if (e->drop) {
                    --e->drop;
                    ++counters_.droppedPackets;
                    h = Handshake::Stall;
                }
                e->queue.pop_front();
                t.TransferBufferLength =
                    h == Handshake::Ack ? (in ? actual : t.TransferBufferLength) : 0;
                UrbOf(irp)->UrbHeader.Status =
                    h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
                if (pcap_) {
                    PcapWriter::Record r;
                    r.id = reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[3]);
                    r.kind = PcapWriter::Kind::Complete;
                    r.transfer = PcapWriter::Transfer::Interrupt;
                    r.endpoint = e->address;
                    r.device = static_cast<uint8_t>(port->number);
                    r.status = h == Handshake::Ack ? 0 : -32;
                    r.urbLength = t.TransferBufferLength;
                    r.interval = e->interval;
                    if (in) {
                        r.data = static_cast<const uint8_t*>(t.TransferBuffer);
                        r.dataLength = t.TransferBufferLength;
                    }
                    pcap_->Write(r, timeUs);
                }
                done.push_back(irp);
                continue;
            }
            // Isochronous: the packet of this frame, if a URB holds one.
            bool served = false;
            for (PIRP irp : e->queue) {
                auto& t = UrbOf(irp)->UrbIsochronousTransfer;
                const int32_t index = static_cast<int32_t>(frame - t.StartFrame);
                if (index < 0 || index >= static_cast<int32_t>(t.NumberOfPackets)) continue;
                auto& p = t.IsoPacket[index];
                if (p.Status != USBD_STATUS_PENDING) continue;
                served = true;
                auto* buffer = static_cast<uint8_t*>(t.TransferBuffer);
                const ULONG end = index + 1 < static_cast<int32_t>(t.NumberOfPackets)
                                      ? t.IsoPacket[index + 1].Offset
                                      : t.TransferBufferLength;
                const ULONG room = end - p.Offset;
                if (e->drop) {
                    --e->drop;
                    ++counters_.droppedPackets;
                    p.Status = USBD_STATUS_XACT_ERROR;
                    if (in) p.Length = 0;
                    ++t.ErrorCount;
                    if (in) dev->IsoMissed(e->address);
                    break;
                }
                if (in) {
                    uint32_t actual = 0;
                    Handshake h = dev->In(e->address, buffer + p.Offset,
                                          std::min<uint32_t>(room, e->maxPacket), &actual);
                    p.Length = h == Handshake::Ack ? actual : 0;
                    p.Status = h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
                } else if (room > e->maxPacket) {
                    p.Status = USBD_STATUS_BUFFER_OVERRUN;
                } else {
                    Handshake h = dev->Out(e->address, buffer + p.Offset, room);
                    p.Status = h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
                }
                if (p.Status != USBD_STATUS_SUCCESS) ++t.ErrorCount;
                break;
            }
            if (!served) {
                dev->IsoMissed(e->address);
                ++counters_.missedIsoFrames;
            }
            // URBs whose last frame has passed are done.
            for (auto it = e->queue.begin(); it != e->queue.end();) {
                auto& t = UrbOf(*it)->UrbIsochronousTransfer;
                if (static_cast<int32_t>(t.StartFrame + t.NumberOfPackets - 1 - frame) > 0) {
                    ++it;
                    continue;
                }
                for (ULONG i = 0; i < t.NumberOfPackets; ++i)
                    if (t.IsoPacket[i].Status == USBD_STATUS_PENDING) {
                        t.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED;
                        ++t.ErrorCount;
                    }
                UrbOf(*it)->UrbHeader.Status = t.ErrorCount == t.NumberOfPackets
                                                   ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                   : USBD_STATUS_SUCCESS;
                if (pcap_) {
                    PcapWriter::Record r;
                    r.id = reinterpret_cast<uintptr_t>((*it)->Tail.Overlay.DriverContext[3]);
                    r.kind = PcapWriter::Kind::Complete;
                    r.transfer = PcapWriter::Transfer::Iso;
                    r.endpoint = e->address;
                    r.device = static_cast<uint8_t>(port->number);
                    r.urbLength = t.TransferBufferLength;
                    r.startFrame = static_cast<int32_t>(t.StartFrame);
                    r.iso = t.IsoPacket;
                    r.isoCount = t.NumberOfPackets;
                    r.transferFlags = t.TransferFlags;
                    r.interval = 1;
                    if (in) {
                        r.data = static_cast<const uint8_t*>(t.TransferBuffer);
                        r.dataLength = t.TransferBufferLength;
                    }
                    pcap_->Write(r, timeUs);
                }
                done.push_back(*it);
                it = e->queue.erase(it);
            }
        }
        dev->EndFrame(frame);
        if (dev->TakeRemoteWakeup() && port->power != PowerDeviceD0 && port->waitWake != nullptr) {
            PIRP wake = port->waitWake;
            if (IoSetCancelRoutine(wake, nullptr) != nullptr) {
                port->waitWake = nullptr;
                wake->IoStatus.Status = STATUS_SUCCESS;
                done.push_back(wake);
            }
        }
    }
}

void UsbBus::RunFrame() {
    // A CPU spinning at DISPATCH_LEVEL (or in a DPC) lets time pass: the
    // devices go on, but the frame's completions wait for the next frame
    // that runs at PASSIVE_LEVEL.
    const bool spinning = KeGetCurrentIrql() >= DISPATCH_LEVEL || mirel::kernel::IsDpcThread();
    std::vector<PIRP> done;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!held_ && !spinning) done.swap(heldCompletions_);
        RunFrameLocked(done);
        if (uhci_) uhci_->Frame();
        if (held_ || spinning) {
            ++counters_.heldFrames;
            heldCompletions_.insert(heldCompletions_.end(), done.begin(), done.end());
            done.clear();
        }
        counters_.urbsCompleted += done.size();
    }
    CompleteBatch(done);
    mirel::kernel::RunWokenThreads();
}

void UsbBus::CompleteBatch(const std::vector<PIRP>& done) {
    if (done.empty()) return;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (PIRP irp : done) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
            irp->IoStatus.Status = IrpStatusFor(UrbOf(irp)->UrbHeader.Status);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(old);
    if (!mirel::kernel::IsDpcThread()) KeFlushQueuedDpcs();
}

UsbBus::FramePace UsbBus::Pace(int64_t due, int64_t now) {
    if (now - due <= kCatchUpNs) return {due, 0};
    const int64_t owed = (now - due) / kFrameNs;
    return {due + owed * kFrameNs, static_cast<uint64_t>(owed)};
}

void UsbBus::StartFrameThread() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (frameThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> stop(stopMutex_);
        stopFrames_ = false;
    }
    frameThread_ = std::thread([this] { FrameThread(); });
}

void UsbBus::FrameThread() {
    int64_t due = mirel::clock::NowNs() + kFrameNs;
    uint64_t late = 0;   // frames of this stretch run a frame or more late
    int64_t behind = 0;  // the most the stretch was behind
    uint32_t first = 0;  // the stretch's first late frame
    char line[128];
    for (;;) {
        const int64_t now = mirel::clock::NowNs();
        if (due > now) {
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
            mirel::clock::WaitUntil(stop, stopCv_, due, [this] { return stopFrames_; });
            if (stopFrames_) return;
            continue;
        }
        const FramePace pace = Pace(due, now);
        if (pace.skipped != 0) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            ++counters_.frameSkips;
            counters_.framesSkipped += pace.skipped;
            std::snprintf(line, sizeof line,
                          "usb: frame thread %lld ms behind: %llu frames skipped before frame %u",
                          static_cast<long long>((now - due) / kFrameNs),
                          static_cast<unsigned long long>(pace.skipped), frame_ + 1);
            Log(line);
        }
        due = pace.due;
        if (now - due >= kFrameNs) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (late++ == 0) first = frame_ + 1;
            behind = std::max(behind, now - due);
            ++counters_.framesRunLate;
        }
        RunFrame();
        due += kFrameNs;
        std::lock_guard<std::mutex> stop(stopMutex_);
        if (stopFrames_) return;
    }
}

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
    if (t.joinable()) t.join();
}

// ---- PnP and power of the bus's devices ----------------------------------------

NTSTATUS UsbBus::DispatchPdo(Port* port, PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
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
                return mirel::kernel::CompleteIrp(
                    irp, gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS, 0);
            }
            if (code == IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME) {
                auto* out = static_cast<USB_HUB_NAME*>(s->Parameters.Others.Argument1);
                const ULONG length =
                    static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Parameters.Others.Argument2));
                const std::u16string name(controller_->NameBuffer);
                const ULONG needed = static_cast<ULONG>(offsetof(USB_HUB_NAME, HubName) +
                                                        (name.size() + 1) * sizeof(WCHAR));
                if (out == nullptr || length < sizeof(ULONG))
                    return mirel::kernel::CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
                out->ActualLength = needed;
                if (length < needed)
                    return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, sizeof(ULONG));
                std::memcpy(out->HubName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
                return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, needed);
            }
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
        case IRP_MJ_PNP: {
            NTSTATUS status = irp->IoStatus.Status;
            ULONG_PTR info = irp->IoStatus.Information;
            switch (s->MinorFunction) {
                case IRP_MN_QUERY_ID: {
                    char text[96];
                    const auto type = static_cast<BUS_QUERY_ID_TYPE>(PnpParameters::Arg(s, 0));
                    std::u16string id;
                    if (type == BusQueryHardwareIDs) {
                        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&REV_%04X",
                                      port->vendor, port->product, port->revision);
                        id = Widen(text);
                        id.push_back(0);
                        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", port->vendor,
                                      port->product);
                        id += Widen(text);
                        id.push_back(0);
                    } else if (type == BusQueryDeviceID) {
                        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", port->vendor,
                                      port->product);
                        id = Widen(text);
                    } else if (type == BusQueryInstanceID) {
                        std::snprintf(text, sizeof text, "%d", port->number);
                        id = Widen(text);
                    } else {
                        break;
                    }
                    PWCH p = PoolText(id);
                    status = p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
                    info = reinterpret_cast<ULONG_PTR>(p);
                    break;
                }
                case IRP_MN_QUERY_DEVICE_TEXT: {
                    if (static_cast<DEVICE_TEXT_TYPE>(PnpParameters::Arg(s, 0)) !=
                        DeviceTextDescription)
                        break;
                    char text[64];
                    std::snprintf(text, sizeof text, "USB device %04X:%04X", port->vendor,
                                  port->product);
                    PWCH p = PoolText(Widen(text));
                    status = p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
                    info = reinterpret_cast<ULONG_PTR>(p);
                    break;
                }
                case IRP_MN_QUERY_CAPABILITIES: {
                    auto* caps = static_cast<DEVICE_CAPABILITIES*>(s->Parameters.Others.Argument1);
                    if (caps == nullptr) break;
                    caps->Removable = 1;
                    caps->UniqueID = 0;
                    caps->WakeFromD3 = 1;
                    caps->Address = static_cast<ULONG>(port->number);
                    caps->UINumber = static_cast<ULONG>(port->number);
                    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
                    for (int st = PowerSystemSleeping1; st <= PowerSystemShutdown; ++st)
                        caps->DeviceState[st] = PowerDeviceD3;
                    caps->SystemWake = PowerSystemHibernate;
                    caps->DeviceWake = PowerDeviceD3;
                    status = STATUS_SUCCESS;
                    break;
                }
                case IRP_MN_QUERY_DEVICE_RELATIONS:
                    if (static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(s, 0)) ==
                        TargetDeviceRelation) {
                        auto* r = static_cast<DEVICE_RELATIONS*>(
                            ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(1), kTag));
                        if (r == nullptr) {
                            status = STATUS_INSUFFICIENT_RESOURCES;
                            break;
                        }
                        r->Count = 1;
                        r->Objects[0] = port->pdo;
                        status = STATUS_SUCCESS;
                        info = reinterpret_cast<ULONG_PTR>(r);
                    }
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
                case IRP_MN_REMOVE_DEVICE: {
                    std::unique_lock<std::recursive_mutex> lock(mutex_);
                    const bool gone = port->gone;
                    port->removed = true;
                    PDEVICE_OBJECT pdo = port->pdo;
                    if (gone) {
                        for (auto& slot : ports_)
                            if (slot.get() == port) {
                                static_cast<Extension*>(pdo->DeviceExtension)->port = nullptr;
                                static_cast<Extension*>(pdo->DeviceExtension)->bus = nullptr;
                                slot.reset();
                            }
                    }
                    lock.unlock();
                    irp->IoStatus.Status = STATUS_SUCCESS;
                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                    if (gone) IoDeleteDevice(pdo);
                    return STATUS_SUCCESS;
                }
                default:
                    break;
            }
            return mirel::kernel::CompleteIrp(irp, status, info);
        }
        case IRP_MJ_POWER: {
            PoStartNextPowerIrp(irp);
            if (s->MinorFunction == IRP_MN_WAIT_WAKE) {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                if (port->gone) return mirel::kernel::CompleteIrp(irp, STATUS_NO_SUCH_DEVICE, 0);
                if (port->waitWake != nullptr)
                    return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_STATE, 0);
                IoMarkIrpPending(irp);
                port->waitWake = irp;
                IoSetCancelRoutine(irp, CancelWaitWake);
                return STATUS_PENDING;
            }
            if (s->MinorFunction == IRP_MN_SET_POWER && PowerType(s) == DevicePowerState) {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                port->power = PowerStateOf(s).DeviceState;
                PoSetPowerState(port->pdo, DevicePowerState, PowerStateOf(s));
            }
            if (s->MinorFunction == IRP_MN_SET_POWER || s->MinorFunction == IRP_MN_QUERY_POWER)
                return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
            return mirel::kernel::CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
            return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, 0);
        default:
            return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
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
                    for (auto& p : ports_)
                        if (p && !p->gone) live.push_back(p->pdo);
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
