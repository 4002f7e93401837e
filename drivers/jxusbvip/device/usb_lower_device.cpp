/*
 * Walks the configuration's interfaces, keeps the records used to configure them, and sends the
 * bus requests the kit's lower device is extended with: frame number, port reset or cycle,
 * controller name and controller type. The port and name requests share one pattern: an event and
 * status block on the stack, a wait without a timeout, then the final status from the block. The
 * frame number can also be asked for above PASSIVE_LEVEL, so its request lives in pool memory and
 * can outlast the call. Finding the controller type builds on the controller name, opens that
 * device and reads its PCI class bytes.
 */
#include "drivers/jxusbvip/device/usb_lower_device.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/device/driver_services.h"
#include "platform/kernel/device.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/object.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/unicode_string.h"

// The -1 arguments match any interface number, alternate setting, class, subclass and protocol, so
// each alternate setting is returned as an entry of its own. To walk on, pass *next back as
// position. A caller must stop at the nullptr result: *next is then nullptr too, and passing that
// in starts the walk again from the beginning.
USB_INTERFACE_DESCRIPTOR* USBLowerDevice::NextInterface(PVOID position, PVOID* next) {
    USB_CONFIGURATION_DESCRIPTOR* config = ConfigurationDescriptor();
    auto* found = static_cast<USB_INTERFACE_DESCRIPTOR*>(USBD_ParseConfigurationDescriptorEx(
        config, position ? position : config, -1, -1, -1, -1, -1));
    if (next != nullptr) *next = found ? reinterpret_cast<UCHAR*>(found) + found->bLength : nullptr;
    return found;
}

// The record's size depends on the endpoint count, so it is worked out from the descriptor before
// allocating. The list owns the record from AppendInterface until ClearInterfaceList frees it. The
// descriptor is kept as a pointer, so the memory it lies in must outlast the entry.
NTSTATUS USBLowerDevice::AddInterface(USB_INTERFACE_DESCRIPTOR* descriptor) {
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG pipes = descriptor->bNumEndpoints;
    const USHORT length = GetInterfaceInformationSize(pipes);
    auto* info = static_cast<USBD_INTERFACE_INFORMATION*>(SDAllocMemory(length));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing leaves the handle, class and pipe fields empty; selecting the configuration is what
    // fills them in.
    std::memset(info, 0, length);
    info->Length = length;
    info->InterfaceNumber = descriptor->bInterfaceNumber;
    info->AlternateSetting = descriptor->bAlternateSetting;
    info->NumberOfPipes = pipes;
    auto* first = reinterpret_cast<UCHAR*>(info) + offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    for (ULONG i = 0; i < pipes; ++i) {
        USBD_PIPE_INFORMATION pipe{};
        // The largest transfer size is an input to the configuration request, unlike the endpoint
        // address and pipe handle, which the bus driver returns.
        pipe.MaximumTransferSize = 8192;
        // Entry i lies i * sizeof pipe bytes behind the first one; with no endpoints the loop
        // writes nothing.
        std::memcpy(first + i * sizeof pipe, &pipe, sizeof pipe);
    }
    AppendInterface({info, descriptor});
    return STATUS_SUCCESS;
}

// Frees the records alone; the descriptors were passed in by the caller of AddInterface and are
// not this list's to free.
void USBLowerDevice::ClearInterfaceList() {
    for (const InterfaceEntry& e : TakeInterfaces()) SDFreeMemory(e.info);
}

// The list is emptied even when the deconfigure request fails, and the caller still gets that
// request's status. The request comes first, so the records exist until it has returned.
NTSTATUS USBLowerDevice::Unconfigure() {
    cTraceChannel trace("KUsbLowerDevice");
    const NTSTATUS status = DeconfigureDevice();
    TRACE_CH(trace, 0, "Clean up interfaces list...");
    ClearInterfaceList();
    TRACE_CH(trace, 0, "Clean configured interfaces array...");
    TRACE_CH(trace, 0, "Done.");
    return status;
}

void USBLowerDevice::Release() {
    ClearInterfaceList();
    ReleaseLower();
}

// ---- Frame number ------------------------------------------------------------

namespace {

// The frame-number request: the URB and who frees it. State 0 while the
// caller waits, 1 once the completion ran; a caller that gives up sets 2 and
// leaves the freeing to the completion.
struct FrameRequest {
    _URB_FRAME_NUMBER Urb;
    KEVENT Done;
    std::atomic<int> State;
};

// Exactly one side moves State away from 0. If this exchange wins, the caller is still interested
// and is woken through Done. If it loses, the caller has set 2 and left, so the request is freed
// here.
NTSTATUS OnFrameNumber(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<FrameRequest*>(context);
    IoFreeIrp(irp);
    int expected = 0;
    if (!r->State.compare_exchange_strong(expected, 1)) {
        SDDelete(r);
    } else {
        KeSetEvent(&r->Done, IO_NO_INCREMENT, FALSE);
    }
    // The IRP was freed above, so the I/O manager must be told to stop processing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The result comes from the URB's status, not from what IoCallDriver returned, and *frame is
// written on success alone. A null lower takes the same path as a failed allocation: no IRP is
// sent, the request is freed at the end and STATUS_INSUFFICIENT_RESOURCES comes back.
NTSTATUS GetCurrentFrameNumber(KUsbLowerDevice* lower, ULONG* frame, cTraceChannel& channel) {
    auto* r = SDNew<FrameRequest>();
    PIRP irp = nullptr;
    if (r != nullptr) {
        std::memset(&r->Urb, 0, sizeof r->Urb);
        r->Urb.Hdr.Length = sizeof r->Urb;
        r->Urb.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
        KeInitializeEvent(&r->Done, NotificationEvent, FALSE);
        r->State = 0;
        irp = lower != nullptr ? lower->BuildUrbIrp(reinterpret_cast<PURB>(&r->Urb)) : nullptr;
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        IoSetCompletionRoutine(irp, OnFrameNumber, r, TRUE, TRUE, TRUE);
        status = IoCallDriver(lower->DeviceObject(), irp);
        // Waiting is allowed at PASSIVE_LEVEL. Above it the code goes straight on to the exchange
        // below, which settles whether the number has already come.
        if (r->State.load() == 0 && KeGetCurrentIrql() == PASSIVE_LEVEL)
            mirel::kernel::WaitLettingTimeRun(&r->Done, nullptr);
        int expected = 0;
        // Winning here means the completion has not run. The request now belongs to it, so r is
        // cleared to keep the SDDelete below away from memory still in use.
        if (r->State.compare_exchange_strong(expected, 2)) {
            r = nullptr;  // still pending: the completion frees it
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = USBD_SUCCESS(r->Urb.Hdr.Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
            if (NT_SUCCESS(status) && frame != nullptr) *frame = r->Urb.FrameNumber;
        }
    }
    if (r != nullptr) SDDelete(r);
    if (!NT_SUCCESS(status)) TRACE_CH(channel, 0, "ERROR: CurrentFrame() failed!");
    return status;
}

// ---- Port reset and cycle, controller name and type --------------------------

namespace {

// Going through ULONG stops sign extension where unsigned long has 64 bits: 0xC0000001 prints as
// C0000001 and not as FFFFFFFFC0000001.
unsigned long Hex(NTSTATUS status) {
    return static_cast<unsigned long>(static_cast<ULONG>(status));
}
// Trace lines show the low 32 bits of a pointer, which fits the %lX format whatever the width of
// long.
unsigned long Low32(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

}  // namespace

// The I/O manager owns and frees an IRP built this way, so it must not be touched after
// IoCallDriver. It also fills io and sets event, both on this stack, which is why the wait has no
// timeout: returning earlier would leave a pending request writing to a dead frame.
NTSTATUS USBLowerDevice::ResetPort(BOOLEAN reset) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        TRACE_CH(m_Trace, 0, "Reset device is valid only on passive level");
        return STATUS_UNSUCCESSFUL;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(
        reset ? IOCTL_INTERNAL_USB_RESET_PORT : IOCTL_INTERNAL_USB_CYCLE_PORT, DeviceObject(),
        nullptr, 0, nullptr, 0, TRUE, &event, &io);
    if (irp == nullptr) {
        TRACE_CH(m_Trace, 0, "Could not allocate IRP to reset device");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TRACE_CH(m_Trace, 0, "IRP 0x%lX is allocated for ResetDevice", Low32(irp));
    const NTSTATUS status = IoCallDriver(DeviceObject(), irp);
    // STATUS_PENDING counts as success and goes on to the wait. A request that ended at once with
    // success has already set the event, so the wait returns immediately.
    if (!NT_SUCCESS(status)) {
        TRACE_CH(m_Trace, 0, "Reset device returns 0x%lx", Hex(status));
        return status;
    }
    TRACE_CH(m_Trace, 0, "Wait>>>");
    const NTSTATUS wait = mirel::kernel::WaitLettingTimeRun(&event, nullptr);
    TRACE_CH(m_Trace, 0, "Wait(0x%lX)<<<", Hex(wait));
    return io.Status;
}

// Sends the request in the same way as ResetPort, so buffer too must stay valid until the wait
// ends, which it does because the call does not return before.
NTSTATUS USBLowerDevice::GetControllerName(PVOID buffer, ULONG length) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        TRACE_CH(m_Trace, 0, "Function's call is valid only on passive level");
        return STATUS_UNSUCCESSFUL;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, DeviceObject(),
                                             nullptr, 0, nullptr, 0, TRUE, &event, &io);
    if (irp == nullptr) {
        TRACE_CH(m_Trace, 0, "Could not allocate IRP to reset device");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This request takes its buffer and length from the next stack location's arguments, so the
    // buffer parameters of the build call stay empty.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = buffer;
    next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(length));
    TRACE_CH(m_Trace, 1, "IRP 0x%lX is allocated for GetUSBControllerName", Low32(irp));
    const NTSTATUS status = IoCallDriver(DeviceObject(), irp);
    if (!NT_SUCCESS(status)) {
        TRACE_CH(m_Trace, 0, "GetControllerName returns 0x%lx", Hex(status));
        return status;
    }
    TRACE_CH(m_Trace, 0, "Wait>>>");
    const NTSTATUS wait = mirel::kernel::WaitLettingTimeRun(&event, nullptr);
    TRACE_CH(m_Trace, 0, "Wait(0x%lX)<<<", Hex(wait));
    return io.Status;
}

namespace {

struct ControllerKind {
    UCHAR programmingInterface;
    ULONG type;
    const char* line;
};
// Keyed by the programming interface byte. The last two rows share type 4 and differ in the traced
// line.
constexpr ControllerKind kControllerKinds[] = {
    {0x00, 1, "USB following the Universal Host Controller Interface is found"},
    {0x10, 2, "USB following the Open Host Controller Interface is found"},
    {0x20, 3, "USB2 following the Intel EHC Interface is found"},
    {0x80, 4, "USB with no specific programming interface is found"},
    {0xFE, 4, "USB device (not host controller) is found"},
};

// Bytes 8-11 of the PCI configuration space of device (revision, programming
// interface, subclass, class).
NTSTATUS ReadPciConfiguration(PDEVICE_OBJECT device, UCHAR* bytes) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &io);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // PnP requests must start out as STATUS_NOT_SUPPORTED, so that a request no driver handles
    // comes back as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MinorFunction = IRP_MN_READ_CONFIG;
    s->Parameters.Others.Argument1 = bytes;
    s->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(8));
    s->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(4));
    NTSTATUS status = IoCallDriver(device, irp);
    // Unlike the port requests, this waits only when the request is pending; otherwise
    // IoCallDriver's own status is already final.
    if (status == STATUS_PENDING) {
        mirel::kernel::WaitLettingTimeRun(&event, nullptr);
        status = io.Status;
    }
    return status;
}

}  // namespace

// A failure on the way leaves the kept type as it was. With 3 found earlier, a forced call whose
// name request or PCI read fails still returns 3, and a first call that fails returns 0, so the
// next call tries again.
ULONG USBLowerDevice::GetHostControllerType(BOOLEAN force) {
    if (m_HostControllerType != 0 && !force) return m_HostControllerType;
    if (KeGetCurrentIrql() > APC_LEVEL) {
        TRACE_CH(m_Trace, 0,
                 "GetHostControllerType function's call is valid only on passive level");
        return m_HostControllerType;
    }
    TRACE_CH(m_Trace, 0, "GetControllerName");
    constexpr ULONG kNameBytes = 1024;
    auto* name = static_cast<USB_HUB_NAME*>(SDAllocMemory(kNameBytes));
    if (name == nullptr) return m_HostControllerType;
    std::memset(name, 0, kNameBytes);
    // The zeroed buffer is announced one WCHAR short, so the name stays terminated for WideLength
    // and RtlInitUnicodeString.
    NTSTATUS status = GetControllerName(name, kNameBytes - sizeof(WCHAR));
    if (!NT_SUCCESS(status)) {
        TRACE_CH(m_Trace, 0, "GetControllerName returns 0x%lX", Hex(status));
        SDFreeMemory(name);
        return m_HostControllerType;
    }
    const ULONG chars = static_cast<ULONG>(mirel::kernel::WideLength(name->HubName));
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name->HubName);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    status = IoGetDeviceObjectPointer(&path, FILE_ALL_ACCESS, &file, &device);
    if (NT_SUCCESS(status) && device != nullptr) {
        TRACE_CH(m_Trace, 0, "Device object pointer %lx(%lx)", Low32(device), Low32(file));
        UCHAR config[4] = {};
        const NTSTATUS read = ReadPciConfiguration(device, config);
        // The bytes are put together with the lowest first. Revision 0x10, interface 0x20,
        // subclass 0x03 and class 0x0C give 0x0C032010, which the table turns into type 3. The top
        // byte is widened before its shift, as a value of 0x80 or more would not fit a signed int.
        const ULONG word =
            config[0] | config[1] << 8 | config[2] << 16 | static_cast<ULONG>(config[3]) << 24;
        TRACE_CH(m_Trace, 0, "ReadPCIConfiguration at 8 = %lX(st. %lX)",
                 static_cast<unsigned long>(word), Hex(read));
        // Class 0x0C with subclass 0x03 is a USB controller in PCI terms; for other devices the
        // interface byte has another meaning, so the type is left alone.
        if (NT_SUCCESS(read) && config[3] == 0x0C && config[2] == 0x03) {
            const ControllerKind* kind = nullptr;
            for (const ControllerKind& k : kControllerKinds)
                if (k.programmingInterface == config[1]) kind = &k;
            TRACE_CH(
                m_Trace, 0, "%s",
                kind != nullptr ? kind->line : "Unknown type of USB device/controller is found");
            // A USB controller whose interface byte is not in the table still counts as type 4.
            m_HostControllerType = kind != nullptr ? kind->type : 4;
        }
    } else if (NT_SUCCESS(status)) {
        m_HostControllerType = 4;
        TRACE_CH(m_Trace, 0, "Could not get device object pointer for controller");
    } else {
        TRACE_CH(m_Trace, 0, "Could not get device object pointer %lx", Hex(status));
        if (GetWdmVersionLevel() == kWdmLevelWin2000 && chars >= 4 && name->HubName[0] == u'\\' &&
            name->HubName[1] == u'?' && name->HubName[2] == u'?' && name->HubName[3] == u'\\') {
            TRACE_CH(m_Trace, 0, "Though it's USB2 (EHCI)");
            m_HostControllerType = 3;
        }
    }
    // The reference on the file object keeps the device object usable, so it is dropped after the
    // PCI read.
    if (file != nullptr) ObDereferenceObject(file);
    SDFreeMemory(name);
    return m_HostControllerType;
}
