// The adapter device's request entry points: open, close and cleanup, the
// programs' device request, the internal requests of kernel clients, the
// Plug and Play dispatch's own steps and pass-down, the power pass-down and
// the wait for outstanding requests; the audio gates and the interface
// query; the modem-side card's open and close.
#include <cstring>

#include "drivers/jxusbvip/device/audio_gates.h"
#include "drivers/jxusbvip/device/basic_usb_device.h"
#include "drivers/jxusbvip/device/child_audio_device.h"
#include "drivers/jxusbvip/device/device_request_entry.h"
#include "platform/kernel/pnp.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

// The level is tested before the arguments are evaluated, so a suppressed line costs only the
// comparison. Lower numbers print more readily: at level 0 just the 0 lines appear, at -1 none. It
// reads m_Trace, so it works only inside methods of a class that has one.
#define DEV_TRACE(n, ...)                                               \
    do {                                                                \
        if (m_Trace.m_Level >= (n)) g_DriverChannel.Print(__VA_ARGS__); \
    } while (0)

namespace {

constexpr ULONG IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE = 0x1B0004;
constexpr ULONG IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE = 0x1B0008;

unsigned long U(ULONG v) {
    return static_cast<unsigned long>(v);
}
// Going through ULONG first keeps a failing status from being sign-extended where unsigned long
// has 64 bits: 0xC000000D then prints as C000000D, not FFFFFFFFC000000D.
unsigned long U(NTSTATUS v) {
    return static_cast<unsigned long>(static_cast<ULONG>(v));
}

}  // namespace

// ---- Open, close, cleanup ---------------------------------------------------

NTSTATUS BasicUsbDevice::Create(PIRP irp) {
    DEV_TRACE(3, "Create call (req.%lX)", U(static_cast<ULONG>(OutstandingRequests())));
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS BasicUsbDevice::Close(PIRP irp) {
    DEV_TRACE(3, "Close call(req.%lX)", U(static_cast<ULONG>(OutstandingRequests())));
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS BasicUsbDevice::CleanUp(PIRP irp) {
    // The queue clients of a closed handle go with it.
    m_IoHandler.ReleaseRequester(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS, 0);
}

// ---- Device control ---------------------------------------------------------

NTSTATUS BasicUsbDevice::DeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // A foreign code succeeds with no data here, whereas InternalDeviceControl fails the codes it
    // does not know.
    if (code != IOCTL_DEVICE_REQUEST) {
        DEV_TRACE(0, "Unknown DeviceControl code %lX", U(code));
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    DeviceRequest request;
    // A request is taken only when the input and output lengths both equal the header's Length
    // plus 32. Length 600 needs exactly 632 and 632; 633 is refused. Length 0xFFFFFFF0 would wrap
    // to 16, and is refused even with a 16-byte buffer.
    switch (CheckDeviceRequest(irp, &request, g_DriverChannel)) {
        case DeviceRequestCheck::kNoBuffer:
        case DeviceRequestCheck::kLengthMismatch:
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        case DeviceRequestCheck::kTaken:
            break;
    }
    // The file object identifies the handle the request came through; CleanUp releases by the same
    // key.
    const VoipRequester who{stack->FileObject, irp->RequestorMode};
    // The outcome travels in the request's own header, while the IRP succeeds even when Control
    // refuses. A CTL_GET_INFO with Length 0 completes with STATUS_SUCCESS and carries
    // STATUS_BUFFER_TOO_SMALL in the header, so callers must read both.
    SetDeviceRequestStatus(request, Control(request.buffer, request.length, who));
    return Complete(irp, STATUS_SUCCESS, request.outputLength);
}

// Entry for callers that hold a request but no IRP. The size comes from the header alone, so the
// buffer must really hold Length plus the header. It acts as a kernel-mode requester without a
// file object, and the status is returned here rather than stored in the header.
ULONG BasicUsbDevice::Control(PVOID header) {
    auto* buffer = static_cast<UCHAR*>(header);
    if (buffer == nullptr) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    const ULONG length = mirel::le::Get32(buffer + mirel::protocol::kIoctlOffLength) +
                         mirel::protocol::kIoctlHeaderSize;
    return static_cast<ULONG>(Control(buffer, length, VoipRequester{nullptr, KernelMode}));
}

NTSTATUS BasicUsbDevice::InternalDeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
        case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
            // The flag is inverted: 0 means that wake on ring is on. Both wake requests only
            // switch it and complete at once; neither stays pending.
            m_bWakeOnRingDisabled = 0;
            DEV_TRACE(0, "Wakeup on Ring enabled.");
            return Complete(irp, STATUS_SUCCESS, 0);
        case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
            m_bWakeOnRingDisabled = 1;
            DEV_TRACE(0, "Wakeup on Ring disabled.");
            return Complete(irp, STATUS_SUCCESS, 0);
        case IOCTL_INTERNAL_MODEM_CONNECT: {
            // The client and the answer are in-process pointers.
            auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            // One buffer serves both ways, client pointer in and table pointer out, so each length
            // must cover a pointer.
            if (buffer == nullptr ||
                stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(PVOID) ||
                stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(PVOID))
                return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            ModemClient* client = nullptr;
            std::memcpy(&client, buffer, sizeof client);
            ModemClientInterface* table = nullptr;
            // Open gives a non-zero result when another client is already bound. The buffer then
            // keeps the caller's pointer and no bytes are reported.
            if (Open(client, &table) != 0) return Complete(irp, STATUS_UNSUCCESSFUL, 0);
            std::memcpy(buffer, &table, sizeof table);
            return Complete(irp, STATUS_SUCCESS, sizeof table);
        }
        default:
            DEV_TRACE(0, "InternalDeviceControl (FAIL code %lX, req.%lX)", U(code),
                      U(static_cast<ULONG>(OutstandingRequests())));
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
}

// ---- Plug and Play and power pass-down ------------------------------------

NTSTATUS BasicUsbDevice::OnQueryInterface(PIRP irp) {
    DEV_TRACE(0, "IRP_MN_QUERY_INTERFACE");
    // The two null entries become the record's AddRef and Release, so a holder of this interface
    // has no reference count to keep the device alive.
    const BusInterfaceAnswer answer{"BasicUsbDevice::OnQueryInterface",
                                    this,
                                    nullptr,
                                    nullptr,
                                    static_cast<AudioStreamInterface*>(this),
                                    true,
                                    PhysicalDeviceObject()};
    // The status must be in the IRP before it goes down, because the IRP may be completed and gone
    // once DefaultPnp returns.
    irp->IoStatus.Status = AnswerBusInterfaceQuery(irp, answer, g_DriverChannel);
    return DefaultPnp(irp);
}

NTSTATUS BasicUsbDevice::DefaultPnp(PIRP irp) {
    // Traced before the pass-down, since the stack location must not be read afterwards.
    DEV_TRACE(1, "Sending down Pnp IRP %s",
              IrpMinorName(IoGetCurrentIrpStackLocation(irp)->MinorFunction));
    return PassDown(irp);
}

NTSTATUS BasicUsbDevice::DefaultPower(PIRP irp) {
    DEV_TRACE(0, "BasicUsbDevice::DefaultPower: Power IRP %lX sent down",
              U(static_cast<ULONG>(reinterpret_cast<uintptr_t>(irp))));
    const NTSTATUS status = KPnpDevice::DefaultPower(irp);
    // Only the pointer's value is printed here, cut to its low 32 bits; the IRP itself may no
    // longer exist.
    DEV_TRACE(1, "DefaultPower: Power IRP %lX returns %lX",
              U(static_cast<ULONG>(reinterpret_cast<uintptr_t>(irp))), U(status));
    return status;
}

NTSTATUS BasicUsbDevice::WaitRemove(ULONGLONG timeout) {
    DEV_TRACE(0, "WaitRemove... %ld req.out", static_cast<long>(OutstandingRequests()));
    // Zero selects the default limit and never reaches the base class as a zero wait.
    if (timeout == 0) timeout = 1000000;
    const NTSTATUS status = KPnpDevice::WaitRemove(timeout);
    DEV_TRACE(0, "WaitRemove finished %lX", U(status));
    return status;
}

// ---- Audio gates ------------------------------------------------------------

ULONG BasicUsbDevice::CaptureData(ULONG id, PVOID buffer, ULONG count) {
    // With no state machine attached, capture fills the buffer with zeros and returns 0.
    return AudioGates::CaptureData(*this, m_Trace, id, buffer, count);
}

ULONG BasicUsbDevice::PlaybackData(ULONG id, PVOID buffer, ULONG count) {
    // With no state machine attached, playback still reports the data as taken: 960 bytes in, 960
    // returned.
    return AudioGates::PlaybackData(*this, m_Trace, id, buffer, count);
}

ULONG BasicUsbDevice::SetStreamState(ULONG id, ULONG_PTR streamId, ULONG state) {
    return AudioGates::SetStreamState(*this, m_Trace, id, streamId, state);
}

ULONG BasicUsbDevice::GetPosition(ULONG id, ULONG_PTR streamId) {
    return AudioGates::GetPosition(*this, id, streamId);
}

// ---- The child audio device ----------------------------------------------------

void BasicUsbDevice::CreateChildDevice() {
    DEV_TRACE(0, "BasicUsbDevice::CreateChildDevice()");
    // An existing child is kept, so a repeated call only announces the bus relations again.
    if (m_pChildDevice == nullptr) {
        DEV_TRACE(0, "Allocate new child device...");
        DEV_TRACE(0, "Creating device %s with link %s", "BrennoVoIP0", "JXVOIP0");
        auto* child = new cChildAudioDevice(
            DeviceObject()->DriverObject, this, &m_SavedCapabilities,
            static_cast<AudioStreamInterface*>(this), &m_Bus, m_ChildIndex, kChildAudioDeviceName,
            FILE_DEVICE_BUS_EXTENDER, kChildAudioLinkName, ChildAudioHardwareIdBlock(),
            kChildAudioHardwareIdBytes);
        if (child != nullptr) {
            DEV_TRACE(0, "Device created. Status %x", static_cast<unsigned>(child->Status()));
            // The constructor reports failure through Status(). A failed child is deleted before
            // the bus learns of it, and m_pChildDevice stays null, so a later call can try again
            // with the same index.
            if (!NT_SUCCESS(child->Status())) {
                delete child;
                child = nullptr;
            }
        }
        if (child != nullptr) {
            m_Bus.AddChild(child);
            // The I/O manager does not clear this flag for a device created outside DriverEntry,
            // and the device cannot be opened while it is set.
            child->DeviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
            // RemoveChildDevice does not reset the index, so a child created after a removal gets
            // a new one.
            ++m_ChildIndex;
            m_pChildDevice = child;
        }
    }
    DEV_TRACE(0, "Invalidating bus relations...");
    // Plug and Play answers this with a bus relations query, which reaches OnQueryDeviceRelations
    // and reports the child from m_Bus.
    IoInvalidateDeviceRelations(PhysicalDeviceObject(), BusRelations);
}

NTSTATUS BasicUsbDevice::OnQueryDeviceRelations(PIRP irp) {
    const auto type =
        static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(IoGetCurrentIrpStackLocation(irp), 0));
    DEV_TRACE(0, "BasicUsbDevice::OnQueryDeviceRelations (Type = %x) \n",
              static_cast<unsigned>(type));
    if (type != BusRelations) return DefaultPnp(irp);
    const NTSTATUS status = m_Bus.QueryDeviceRelations(irp);
    // A failure ends the IRP here; on success the status is set first and the lower drivers get
    // the IRP with the list.
    if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
    irp->IoStatus.Status = status;
    return DefaultPnp(irp);
}

void BasicUsbDevice::RemoveChildDevice() {
    m_Bus.RemoveChildren();
    // In the kernel layer a removed adapter's children get their REMOVE
    // first; one that the surprise removal let go afterwards is deleted here.
    // The child may have deleted itself meanwhile: it is looked up by name.
    PDEVICE_OBJECT named = mirel::kernel::FindDevice(kChildAudioDeviceName);
    // The order of the tests matters: m_pChildDevice may dangle, so it is only compared until the
    // named device proves to be that child. Only then is Removed() called on it.
    if (m_pChildDevice != nullptr && named != nullptr &&
        KPnpDevice::Of(named) == static_cast<KPnpDevice*>(m_pChildDevice) &&
        m_pChildDevice->Removed() && !mirel::kernel::PnpExists(named))
        m_pChildDevice->DestroySelf(true);
    // Cleared in every case, so that the next CreateChildDevice builds a new child.
    m_pChildDevice = nullptr;
}
