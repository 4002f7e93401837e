/*
 * Runs one port of a software USB bus, carrying the URBs of queued IRPs to a device back end and
 * writing the results back. RunFrame is one frame: at most one control request, then each endpoint
 * in address order, then the device's wake signal. Finished IRPs are not completed here; they go
 * into the frame's done list with the URB status already set. A successful select replaces the
 * endpoint list, and the addresses of its Endpoint objects are the pipe handles a driver uses.
 * Frame numbers are compared by signed difference, so they may wrap. The remaining methods answer
 * Plug and Play queries.
 */
#include "platform/usb/usb_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/pool.h"
#include "platform/usb/pcap_writer.h"
#include "platform/usb/usb_bus.h"

namespace mirel::usb {

namespace {

constexpr ULONG kTag = PoolTag("Usbb");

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
    // The walk starts just behind the interface descriptor and is bounded by wTotalLength, the
    // length the whole configuration claims.
    const UCHAR* p = reinterpret_cast<const UCHAR*>(d) + d->bLength;
    const UCHAR* end = reinterpret_cast<const UCHAR*>(config) + config->wTotalLength;
    // A length byte below 2 ends the walk; a zero would otherwise leave p in place forever. A
    // descriptor reaching past the end is not read either.
    while (endpoints->size() < d->bNumEndpoints && p + 2 <= end && p[0] >= 2 && p + p[0] <= end) {
        // The next interface descriptor opens another interface or alternate setting, whose
        // endpoints must not be counted here.
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        // Other descriptors in between, such as class-specific ones, are stepped over. A longer
        // endpoint descriptor is accepted and only its standard leading part is copied.
        if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            USB_ENDPOINT_DESCRIPTOR e;
            std::memcpy(&e, p, sizeof e);
            endpoints->push_back(e);
        }
        p += p[0];
    }
    // Fewer endpoints than bNumEndpoints announces is a failure, although found is already set by
    // then.
    return endpoints->size() == d->bNumEndpoints;
}

// Endpoints in address order: 0x01, 0x81, 0x02, 0x82, ...
bool AddressOrder(const std::unique_ptr<Endpoint>& a, const std::unique_ptr<Endpoint>& b) {
    // The key is twice the endpoint number plus the direction bit: 0x01 gives 2, 0x81 gives 3,
    // 0x02 gives 4, so OUT comes before IN of the same number.
    return (a->address & 0x0F) * 2 + (a->address >> 7) <
           (b->address & 0x0F) * 2 + (b->address >> 7);
}

// A pool copy of a wide text (multi-string when extra NULs are inside).
PWCH PoolText(const std::u16string& s) {
    // One character more than the text, for the closing NUL. A text that already ends in NUL, as
    // the hardware ID list does, thereby gets the second NUL that ends a multi-string.
    auto* p =
        static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, (s.size() + 1) * sizeof(WCHAR), kTag));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

// Widens byte by byte, which is right for ASCII only, and stops at the first NUL; multi-strings
// are therefore put together piece by piece.
std::u16string Widen(const char* s) {
    return std::u16string(s, s + std::strlen(s));
}

NTSTATUS AnswerText(const std::u16string& text, ULONG_PTR* info) {
    // Ownership of the copy passes to whoever sent the query. When the allocation fails, info
    // becomes 0 along with the error status.
    PWCH p = PoolText(text);
    *info = reinterpret_cast<ULONG_PTR>(p);
    return p != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The controller's DMA read of an OUT packet: its bytes as memory holds
// them at the packet's frame. A driver may be writing the buffer of a
// running stream meanwhile (a card's start fills its whole playback ring
// with silence while the first blocks go out); the hardware reads what is
// there. That read is the controller's, not the program's, so the thread
// sanitizer does not look at it; the packet goes to the device as a copy.
__attribute__((no_sanitize("thread"))) void DmaRead(uint8_t* to, const uint8_t* from, uint32_t n) {
    // Volatile access keeps the compiler from turning the loop into a memcpy call, which the
    // sanitizer would intercept in spite of the attribute.
    const volatile uint8_t* source = from;
    volatile uint8_t* target = to;
    for (uint32_t i = 0; i < n; ++i) target[i] = source[i];
}

}  // namespace

PURB UrbOf(PIRP irp) {
    // Reads the current stack location, so it is valid only while the IRP is at this driver's
    // level.
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// Statuses without a case of their own, a stall among them, end as STATUS_UNSUCCESSFUL.
NTSTATUS IrpStatusFor(USBD_STATUS s) {
    if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
    if (s == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    if (s == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
    if (s == USBD_STATUS_INVALID_PARAMETER || s == USBD_STATUS_INVALID_PIPE_HANDLE ||
        s == USBD_STATUS_INVALID_URB_FUNCTION || s == USBD_STATUS_BAD_START_FRAME)
        return STATUS_INVALID_PARAMETER;
    return STATUS_UNSUCCESSFUL;
}

uint64_t CaptureId(PIRP irp) {
    // The id travels in the IRP itself, so submit and completion records can be paired without a
    // table. Nothing else may use this slot while the IRP is held here.
    return reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[3]);
}

void SetCaptureId(PIRP irp, uint64_t id) {
    irp->Tail.Overlay.DriverContext[3] = reinterpret_cast<PVOID>(static_cast<uintptr_t>(id));
}

// Builds the capture record for one end of a non-control transfer. The record points into the
// URB's buffer instead of copying it, so it has to be written while the IRP is still held. A
// completion starts with status 0, and the caller overwrites that for a stall.
PcapWriter::Record TransferRecord(PIRP irp, const Endpoint& e, int device, PcapWriter::Kind kind) {
    PURB urb = UrbOf(irp);
    PcapWriter::Record r;
    r.id = CaptureId(irp);
    r.kind = kind;
    r.endpoint = e.address;
    r.device = static_cast<uint8_t>(device);
    r.status = kind == PcapWriter::Kind::Submit ? -115 : 0;  // -115: in progress
    const void* buffer = nullptr;
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        const auto& t = urb->UrbIsochronousTransfer;
        r.transfer = PcapWriter::Transfer::Iso;
        r.urbLength = t.TransferBufferLength;
        r.startFrame = static_cast<int32_t>(t.StartFrame);
        r.iso = t.IsoPacket;
        r.isoCount = t.NumberOfPackets;
        r.transferFlags = t.TransferFlags;
        // One packet per frame, as RunIsoPacket serves them.
        r.interval = 1;
        buffer = t.TransferBuffer;
    } else {
        const auto& t = urb->UrbBulkOrInterruptTransfer;
        r.transfer = PcapWriter::Transfer::Interrupt;
        r.urbLength = t.TransferBufferLength;
        r.interval = e.interval;
        buffer = t.TransferBuffer;
    }
    const bool in = USB_ENDPOINT_DIRECTION_IN(e.address);
    // Data is attached at the end where it exists: an OUT transfer's at submit, an IN transfer's
    // at completion. For IN at submit the test is true == false, so only the length is recorded.
    if (in == (kind == PcapWriter::Kind::Complete)) {
        r.data = static_cast<const uint8_t*>(buffer);
        r.dataLength = r.urbLength;
    }
    return r;
}

// Translates a control URB into the setup packet the device sees. False means the function has no
// translation, and setup is then left unwritten.
bool ControlSetup(PURB urb, USB_SETUP_PACKET* setup) {
    const auto& c = urb->UrbControlRequest;
    const bool in = (c.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // wLength has 16 bits, so a longer buffer is cut to 0xFFFF rather than wrapped: 0x10008 would
    // otherwise turn into 8.
    const USHORT length = static_cast<USHORT>(std::min<ULONG>(c.TransferBufferLength, 0xFFFF));
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            *setup = {0x80, USB_REQUEST_GET_DESCRIPTOR, c.Value, c.Index, length};
            return true;
        // The three function codes follow one another in the order device, interface, endpoint, so
        // the difference is the recipient number: for an endpoint it is 2 and the request type
        // 0x82.
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
            *setup = {static_cast<UCHAR>(
                          0x80 | (urb->UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE)),
                      USB_REQUEST_GET_STATUS, 0, c.Index, length};
            return true;
        // Same arithmetic on the function code, but host to device and without a data stage, hence
        // no 0x80 and length 0.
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
            // The vendor codes lie directly below the class codes, so one comparison separates the
            // two groups.
            const bool vendor = f <= URB_FUNCTION_VENDOR_ENDPOINT;
            const UCHAR recipient = static_cast<UCHAR>(vendor ? f - URB_FUNCTION_VENDOR_DEVICE
                                                              : f - URB_FUNCTION_CLASS_DEVICE);
            // Direction, type and recipient are joined: a class request reading from an interface
            // gives 0x80 | 0x20 | 1 = 0xA1, a vendor request writing to an endpoint 0x42. The
            // reserved bits can touch only the low five bits, never direction or type.
            const UCHAR type = static_cast<UCHAR>((in ? 0x80 : 0) | (vendor ? 0x40 : 0x20) |
                                                  recipient | (c.RequestTypeReservedBits & 0x1F));
            *setup = {type, c.Request, c.Value, c.Index, length};
            return true;
        }
        default:
            return false;
    }
}

// The last frame is inclusive: start 100 with 10 packets gives 109.
uint32_t LastIsoFrame(PURB urb) {
    const auto& t = urb->UrbIsochronousTransfer;
    return t.StartFrame + t.NumberOfPackets - 1;
}

// The earliest frame, up to limit, at which a control request or an iso URB can finish. With now
// 100, limit 150 and iso URBs ending at 109 and 119 it returns 109. Interrupt and bulk pipes are
// not considered, since their completion depends on what the device answers.
uint32_t Port::NextCompletionFrame(uint32_t now, uint32_t limit) const {
    // A port that does not respond runs no queue, so nothing on it can finish.
    if (notResponding) return limit;
    if (!control.empty()) return now + 1;
    uint32_t next = limit;
    for (const auto& e : endpoints) {
        if (e->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) continue;
        for (PIRP irp : e->queue) {
            const uint32_t last = LastIsoFrame(UrbOf(irp));
            // An URB whose last frame is not after now is retired by the next frame that runs. The
            // signed difference stays right across a wrap: last 2 and now 0xFFFFFFFE give 4.
            if (static_cast<int32_t>(last - now) <= 0) return now + 1;
            if (static_cast<int32_t>(last - next) < 0) next = last;
        }
    }
    return next;
}

Endpoint* Port::Find(USBD_PIPE_HANDLE h) {
    // The handle is only compared, never dereferenced, so a value that matches no current endpoint
    // gives null instead of a bad access.
    for (auto& e : endpoints)
        if (e.get() == h) return e.get();
    return nullptr;
}

// ---- Frames ----------------------------------------------------------------------

void Port::RunFrame(FrameOutcome& out) {
    // BeginFrame and EndFrame also enclose a frame in which the port does not respond, so the
    // device still sees the frame number advance.
    device->BeginFrame(out.frame);
    if (notResponding) {
        device->EndFrame(out.frame);
        return;
    }
    // Control runs before the loop because a select replaces the endpoint list; the loop then
    // already works on the new pipes in the same frame.
    if (!control.empty()) RunControlRequest(out);
    for (auto& e : endpoints) {
        if (e->type != USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            RunInterruptOrBulk(*e, out);
            continue;
        }
        // The packet is served before retirement, so an URB whose last packet belongs to this
        // frame finishes in this frame, not one later.
        RunIsoPacket(*e, out);
        RetirePassedIso(*e, out);
    }
    device->EndFrame(out.frame);
    // The device is asked first, whatever the power state; only a port outside D0 with a waiting
    // IRP acts on the answer.
    if (device->TakeRemoteWakeup() && power != PowerDeviceD0 && waitWake != nullptr) {
        PIRP wake = waitWake;
        // A null return means cancellation has already taken the routine and owns the IRP. It must
        // then not be completed here as well, so waitWake is left alone.
        if (IoSetCancelRoutine(wake, nullptr) != nullptr) {
            waitWake = nullptr;
            wake->IoStatus.Status = STATUS_SUCCESS;
            out.done->push_back(wake);
        }
    }
}

// Endpoint 0: one request per frame.
void Port::RunControlRequest(FrameOutcome& out) {
    PIRP irp = control.front();
    control.pop_front();
    PURB urb = UrbOf(irp);
    const USHORT f = urb->UrbHeader.Function;
    USBD_STATUS s;
    if (f == URB_FUNCTION_SELECT_CONFIGURATION || f == URB_FUNCTION_SELECT_INTERFACE) {
        // The new pipes are built aside, so a failed select leaves the old endpoints and their
        // queues in place.
        std::vector<std::unique_ptr<Endpoint>> fresh;
        std::string why;
        s = SelectInterfaces(urb, &fresh, &why);
        if (!why.empty()) bus->Log("usb: port " + std::to_string(number) + ": " + why);
        if (USBD_SUCCESS(s)) {
            // The pipes of the old setting are gone with their URBs.
            for (auto& e : endpoints)
                for (PIRP q : e->queue) {
                    // The old pipes' IRPs enter the done list ahead of the select's own, and
                    // before the assignment below destroys the Endpoint objects whose queues hold
                    // them.
                    UrbOf(q)->UrbHeader.Status = USBD_STATUS_CANCELED;
                    out.done->push_back(q);
                }
            endpoints = std::move(fresh);
            // Sorting moves the unique_ptrs and not the Endpoint objects, so the pipe handles
            // already written into the URB stay valid.
            std::sort(endpoints.begin(), endpoints.end(), AddressOrder);
        }
    } else {
        s = ControlTransfer(urb, CaptureId(irp), out);
    }
    urb->UrbHeader.Status = s;
    out.done->push_back(irp);
}

// SELECT_CONFIGURATION and SELECT_INTERFACE: the device's new setting and
// the pipes of its interfaces (fresh), written into the URB's interface
// information records.
USBD_STATUS Port::SelectInterfaces(PURB urb, std::vector<std::unique_ptr<Endpoint>>* fresh,
                                   std::string* why) {
    const USHORT f = urb->UrbHeader.Function;
    // A null descriptor means unconfigure: fresh stays empty, and the caller therefore drops all
    // pipes.
    if (f == URB_FUNCTION_SELECT_CONFIGURATION &&
        urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr) {
        device->SetConfiguration(0);
        configuration = 0;
        return USBD_STATUS_SUCCESS;
    }
    USB_CONFIGURATION_DESCRIPTOR* config = nullptr;
    USBD_INTERFACE_INFORMATION* info = nullptr;
    ULONG count = 1;
    // The end of the URB by its own header; each interface record is checked against it before
    // use.
    const UCHAR* urbEnd = reinterpret_cast<const UCHAR*>(urb) + urb->UrbHeader.Length;
    if (f == URB_FUNCTION_SELECT_CONFIGURATION) {
        config = urb->UrbSelectConfiguration.ConfigurationDescriptor;
        if (config->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            *why = "malformed configuration descriptor";
            return USBD_STATUS_INVALID_PARAMETER;
        }
        info = &urb->UrbSelectConfiguration.Interface;
        count = config->bNumInterfaces;
        // If the device refuses, the port keeps its previous configuration value.
        if (device->SetConfiguration(config->bConfigurationValue) != Handshake::Ack)
            return USBD_STATUS_STALL_PID;
        configuration = config->bConfigurationValue;
        urb->UrbSelectConfiguration.ConfigurationHandle = this;
    } else {
        // An interface can be selected only within a configuration; value 0 stands for
        // unconfigured.
        if (configuration == 0) return USBD_STATUS_INVALID_PARAMETER;
        info = &urb->UrbSelectInterface.Interface;
    }
    for (ULONG i = 0; i < count; ++i) {
        // The fixed part up to Pipes must lie inside the URB before Length and the interface
        // number are read from it.
        if (reinterpret_cast<const UCHAR*>(info) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) >
            urbEnd) {
            *why = "interface information outside the URB";
            return USBD_STATUS_INVALID_PARAMETER;
        }
        const USB_INTERFACE_DESCRIPTOR* id = nullptr;
        std::vector<USB_ENDPOINT_DESCRIPTOR> eps;
        std::vector<uint8_t> own;
        const USB_CONFIGURATION_DESCRIPTOR* search = config;
        // SELECT_INTERFACE brings no configuration descriptor, so the device's own is searched.
        // The vector must outlive the search, because id points into its bytes until the class
        // fields are copied.
        if (search == nullptr) {
            own = device->ConfigurationDescriptor();
            search = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(own.data());
        }
        if (!FindInterface(search, info->InterfaceNumber, info->AlternateSetting, &id, &eps)) {
            *why = "no such interface";
            return USBD_STATUS_INVALID_PARAMETER;
        }
        // The record must have room for all pipes found, both by its own Length and within the
        // URB, because the loop below writes one entry for each.
        const ULONG size = GetInterfaceInformationSize(static_cast<ULONG>(eps.size()));
        if (info->Length < size || reinterpret_cast<const UCHAR*>(info) + size > urbEnd) {
            *why = "interface information too short for its pipes";
            return USBD_STATUS_INVALID_PARAMETER;
        }
        // The device is told only after the record has passed its checks, so a record that is too
        // short does not change this interface's setting.
        if (device->SetInterface(info->InterfaceNumber, info->AlternateSetting) != Handshake::Ack)
            return USBD_STATUS_STALL_PID;
        info->Class = id->bInterfaceClass;
        info->SubClass = id->bInterfaceSubClass;
        info->Protocol = id->bInterfaceProtocol;
        info->InterfaceHandle = this;
        info->NumberOfPipes = static_cast<ULONG>(eps.size());
        for (size_t k = 0; k < eps.size(); ++k) {
            auto e = std::make_unique<Endpoint>();
            e->address = eps[k].bEndpointAddress;
            // Only the transfer type is kept; the iso synchronisation bits are dropped, so
            // attributes 0x05 give 1, isochronous. The same numbers serve as USBD_PIPE_TYPE below.
            e->type = eps[k].bmAttributes & USB_ENDPOINT_TYPE_MASK;
            e->maxPacket = eps[k].wMaxPacketSize;
            e->interval = eps[k].bInterval;
            auto& pipe = info->Pipes[k];
            pipe.MaximumPacketSize = e->maxPacket;
            pipe.EndpointAddress = e->address;
            pipe.Interval = e->interval;
            pipe.PipeType = static_cast<USBD_PIPE_TYPE>(e->type);
            // The handle is the Endpoint's address, which Port::Find later looks up; it stays good
            // as long as the endpoint list holds this object.
            pipe.PipeHandle = e.get();
            // MaximumTransferSize is the driver's input and is kept, except that 0 is replaced by
            // 4096.
            if (pipe.MaximumTransferSize == 0) pipe.MaximumTransferSize = 4096;
            fresh->push_back(std::move(e));
        }
        // The next record starts Length bytes on, as the driver laid them out, even when Length is
        // larger than the pipes need.
        info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(info) +
                                                             info->Length);
    }
    return USBD_STATUS_SUCCESS;
}

// A standard, vendor or class request through the device's Control.
USBD_STATUS Port::ControlTransfer(PURB urb, uint64_t id, FrameOutcome& out) {
    USB_SETUP_PACKET setup;
    if (!ControlSetup(urb, &setup)) return USBD_STATUS_INVALID_URB_FUNCTION;
    auto& c = urb->UrbControlRequest;
    uint8_t data[kMaxControlData];
    const bool in = (setup.bmRequestType & 0x80) != 0;
    // The OUT data has to be in the local buffer before Control runs; IN data is copied back
    // afterwards.
    if (!in && setup.wLength) std::memcpy(data, c.TransferBuffer, setup.wLength);
    uint32_t actual = 0;
    const Handshake h = device->Control(setup, data, &actual);
    if (in) {
        // A device may report more than was asked for: 18 bytes for a wLength of 8 count as 8, so
        // the driver's buffer receives no more than the request's length.
        actual = std::min<uint32_t>(actual, setup.wLength);
        if (actual) std::memcpy(c.TransferBuffer, data, actual);
        // The driver reads the number of bytes moved from the same field that held its buffer
        // size.
        c.TransferBufferLength = actual;
    } else if (h != Handshake::Ack) {
        c.TransferBufferLength = 0;
    }
    if (out.pcap != nullptr) {
        PcapWriter::Record r;
        r.id = id;
        r.kind = PcapWriter::Kind::Complete;
        r.transfer = PcapWriter::Transfer::Control;
        // Endpoint 0 with the direction bit: 0x80 for IN, 0x00 for OUT.
        r.endpoint = setup.bmRequestType & 0x80;
        r.device = static_cast<uint8_t>(number);
        r.status = h == Handshake::Ack ? 0 : -32;  // -EPIPE for a stall
        r.urbLength = in ? actual : setup.wLength;
        if (in) {
            r.data = data;
            r.dataLength = actual;
        }
        out.pcap->Write(r, out.timeUs);
    }
    // The request has already left the queue, so any answer but Ack, Nak included, ends it as a
    // stall; there is no retry.
    return h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
}

// The transfer at the head of an interrupt or bulk pipe: one transaction,
// which completes it unless the device has nothing (Nak).
void Port::RunInterruptOrBulk(Endpoint& e, FrameOutcome& out) {
    if (e.queue.empty()) return;
    const bool in = USB_ENDPOINT_DIRECTION_IN(e.address);
    PIRP irp = e.queue.front();
    auto& t = UrbOf(irp)->UrbBulkOrInterruptTransfer;
    uint32_t actual = 0;
    // A single packet at most: a 512-byte buffer on a 64-byte IN pipe asks the device for 64
    // bytes, and the transfer completes with what arrives.
    const uint32_t max = std::min<uint32_t>(t.TransferBufferLength, e.maxPacket);
    Handshake h = in ? device->In(e.address, static_cast<uint8_t*>(t.TransferBuffer), max, &actual)
                     : device->Out(e.address, static_cast<uint8_t*>(t.TransferBuffer), max);
    // Nak leaves the IRP at the head of the queue for the next frame, and it uses up no injected
    // drop because this test comes first.
    if (h == Handshake::Nak) return;
    // The device has already handled the transaction when a drop turns it into a stall, so the
    // loss is seen on the driver's side, with length 0.
    if (e.drop) {
        --e.drop;
        ++out.droppedPackets;
        h = Handshake::Stall;
    }
    e.queue.pop_front();
    // Set before the capture record is made, because TransferRecord takes its length from this
    // field.
    t.TransferBufferLength = h == Handshake::Ack ? (in ? actual : t.TransferBufferLength) : 0;
    UrbOf(irp)->UrbHeader.Status =
        h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    if (out.pcap != nullptr) {
        PcapWriter::Record r = TransferRecord(irp, e, number, PcapWriter::Kind::Complete);
        if (h != Handshake::Ack) r.status = -32;  // -EPIPE for a stall
        out.pcap->Write(r, out.timeUs);
    }
    out.done->push_back(irp);
}

// The packet of this frame on an iso pipe, if a queued URB holds one.
void Port::RunIsoPacket(Endpoint& e, FrameOutcome& out) {
    const bool in = USB_ENDPOINT_DIRECTION_IN(e.address);
    for (PIRP irp : e.queue) {
        auto& t = UrbOf(irp)->UrbIsochronousTransfer;
        // Start 100 and frame 103 give packet 3; frame 99 gives -1 through the signed cast and the
        // URB is skipped as not yet begun.
        const int32_t index = static_cast<int32_t>(out.frame - t.StartFrame);
        if (index < 0 || index >= static_cast<int32_t>(t.NumberOfPackets)) continue;
        auto& p = t.IsoPacket[index];
        // A packet that already has a result is not served twice; the search goes on with the next
        // URB.
        if (p.Status != USBD_STATUS_PENDING) continue;
        auto* buffer = static_cast<uint8_t*>(t.TransferBuffer);
        // A packet's space ends where the next one begins, or at the buffer's end for the last:
        // offsets 0, 192, 384 in a 576-byte buffer give 192 bytes each.
        const ULONG end = index + 1 < static_cast<int32_t>(t.NumberOfPackets)
                              ? t.IsoPacket[index + 1].Offset
                              : t.TransferBufferLength;
        const ULONG room = end - p.Offset;
        // Here, unlike on interrupt and bulk pipes, the drop comes before the transfer: the
        // device's In or Out is not called for this packet.
        if (e.drop) {
            --e.drop;
            ++out.droppedPackets;
            p.Status = USBD_STATUS_XACT_ERROR;
            if (in) p.Length = 0;
            ++t.ErrorCount;
            if (in) device->IsoMissed(e.address);
            return;
        }
        if (in) {
            uint32_t actual = 0;
            Handshake h = device->In(e.address, buffer + p.Offset,
                                     std::min<uint32_t>(room, e.maxPacket), &actual);
            // Only Length reports how much arrived; the offsets stay, so short packets leave gaps
            // in the buffer.
            p.Length = h == Handshake::Ack ? actual : 0;
            p.Status = h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
        } else if (room > e.maxPacket) {
            // An OUT packet larger than the endpoint allows is failed without being sent, not
            // split or shortened.
            p.Status = USBD_STATUS_BUFFER_OVERRUN;
        } else {
            // A packet is at most the endpoint's wMaxPacketSize.
            static thread_local uint8_t packet[0x10000];
            // room is at most maxPacket here, which comes from a 16-bit field, so the 0x10000
            // bytes suffice. The device gets this copy and not the buffer a driver may still be
            // writing.
            DmaRead(packet, buffer + p.Offset, room);
            Handshake h = device->Out(e.address, packet, room);
            p.Status = h == Handshake::Ack ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
        }
        if (p.Status != USBD_STATUS_SUCCESS) ++t.ErrorCount;
        return;
    }
    // No queued URB had a pending packet for this frame, so the stream has a gap: the device is
    // told and the frame counted.
    device->IsoMissed(e.address);
    ++out.missedIsoFrames;
}

// Iso URBs whose last frame has passed are done.
void Port::RetirePassedIso(Endpoint& e, FrameOutcome& out) {
    // The whole queue is checked and not just its head, since each URB carries its own start
    // frame.
    for (auto it = e.queue.begin(); it != e.queue.end();) {
        auto& t = UrbOf(*it)->UrbIsochronousTransfer;
        // With last frame 109 the URB stays through frame 108 and is retired in 109, where the
        // difference is 0.
        if (static_cast<int32_t>(LastIsoFrame(UrbOf(*it)) - out.frame) > 0) {
            ++it;
            continue;
        }
        // Packets still pending here had their frame pass unserved. An URB for frames 100 to 109
        // first served in 103 gets three of them as not accessed.
        for (ULONG i = 0; i < t.NumberOfPackets; ++i)
            if (t.IsoPacket[i].Status == USBD_STATUS_PENDING) {
                t.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED;
                ++t.ErrorCount;
            }
        // The URB fails only when the error count equals the number of packets; with three errors
        // in ten it succeeds, and the driver finds the losses in the packet statuses.
        UrbOf(*it)->UrbHeader.Status = t.ErrorCount == t.NumberOfPackets
                                           ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                           : USBD_STATUS_SUCCESS;
        // The record is built from the IRP, so it is written while the IRP is still in the queue.
        if (out.pcap != nullptr)
            out.pcap->Write(TransferRecord(*it, e, number, PcapWriter::Kind::Complete), out.timeUs);
        out.done->push_back(*it);
        it = e.queue.erase(it);
    }
}

// ---- Plug and Play answers -------------------------------------------------------

bool Port::QueryId(BUS_QUERY_ID_TYPE type, NTSTATUS* status, ULONG_PTR* info) const {
    // False means the ID type is not answered, with status and info untouched. True means
    // answered, though status may still report a failed allocation.
    char text[96];
    std::u16string id;
    // A list of two IDs, the more specific one with the revision first, each closed by its own
    // NUL.
    if (type == BusQueryHardwareIDs) {
        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&REV_%04X", vendor, product,
                      revision);
        id = Widen(text);
        id.push_back(0);
        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendor, product);
        id += Widen(text);
        id.push_back(0);
    } else if (type == BusQueryDeviceID) {
        std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendor, product);
        id = Widen(text);
    } else if (type == BusQueryInstanceID) {
        // The port number is the instance ID, so a device that returns to the same port is known
        // as the same instance.
        std::snprintf(text, sizeof text, "%d", number);
        id = Widen(text);
    } else {
        return false;
    }
    *status = AnswerText(id, info);
    return true;
}

// Follows QueryId's contract: false leaves both results untouched. A device 0x1234/0x5678 reads
// "USB device 1234:5678".
bool Port::QueryText(DEVICE_TEXT_TYPE type, NTSTATUS* status, ULONG_PTR* info) const {
    if (type != DeviceTextDescription) return false;
    char text[64];
    std::snprintf(text, sizeof text, "USB device %04X:%04X", vendor, product);
    *status = AnswerText(Widen(text), info);
    return true;
}

NTSTATUS Port::QueryCapabilities(DEVICE_CAPABILITIES* caps) const {
    caps->Removable = 1;
    // The instance ID is only a port number, so it is declared unique under this bus and not in
    // the whole system.
    caps->UniqueID = 0;
    caps->WakeFromD3 = 1;
    caps->Address = static_cast<ULONG>(number);
    caps->UINumber = static_cast<ULONG>(number);
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every system state from the first sleep to shutdown puts the device in D3, the state it is
    // also declared able to wake from.
    for (int st = PowerSystemSleeping1; st <= PowerSystemShutdown; ++st)
        caps->DeviceState[st] = PowerDeviceD3;
    caps->SystemWake = PowerSystemHibernate;
    caps->DeviceWake = PowerDeviceD3;
    return STATUS_SUCCESS;
}

NTSTATUS Port::QueryTargetRelation(ULONG_PTR* info) const {
    auto* r = static_cast<DEVICE_RELATIONS*>(
        ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(1), kTag));
    // On failure info is left as it was, unlike in AnswerText, which sets it to 0.
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    r->Count = 1;
    r->Objects[0] = pdo;
    *info = reinterpret_cast<ULONG_PTR>(r);
    return STATUS_SUCCESS;
}

}  // namespace mirel::usb
