/*
 * Sends USB requests down a device stack by wrapping a URB in an IRP allocated here. The
 * descriptor, status, feature, vendor and configuration calls build their URB in local memory and
 * submit it without a completion routine, so they return only once the lower driver is done with
 * it. Initialize must succeed first; selecting a configuration also needs a kept descriptor and at
 * least one listed interface. The spin lock guards the interface list alone, not the descriptor or
 * the configuration handle.
 */
#include "platform/usb/kit_usb_lower_device.h"

#include <cstddef>
#include <cstring>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/ke_time.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/pool.h"

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays allocated for
// SubmitUrb, which reads its status and frees it once the event is set.
NTSTATUS OnSyncDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Clears the whole URB, so fields a caller leaves alone, such as Index, are zero. Short answers to
// reads count as success, which is why callers check TransferBufferLength afterwards.
void FillControl(_URB_CONTROL_REQUEST& c, USHORT function, bool in, PVOID buffer, ULONG length) {
    std::memset(&c, 0, sizeof c);
    c.Hdr.Length = sizeof c;
    c.Hdr.Function = function;
    c.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    c.TransferBuffer = buffer;
    c.TransferBufferLength = length;
}

// Returns a failed send as it is; otherwise the URB's own status decides, and any USBD error
// becomes STATUS_UNSUCCESSFUL.
NTSTATUS UrbResult(NTSTATUS sent, PURB urb) {
    if (!NT_SUCCESS(sent)) return sent;
    // Only the header: a request's URB is as large as its own kind, not the union.
    const auto* header = reinterpret_cast<const _URB_HEADER*>(urb);
    return USBD_SUCCESS(header->Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

KUsbLowerDevice::~KUsbLowerDevice() = default;

NTSTATUS KUsbLowerDevice::Initialize(KPnpDevice* device) {
    if (device == nullptr || device->DeviceObject() == nullptr) return STATUS_INVALID_PARAMETER;
    lower_ = device->AttachToStack();
    return lower_ != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

PIRP KUsbLowerDevice::BuildUrbIrp(PURB urb) const {
    if (lower_ == nullptr) return nullptr;
    // One location more than the lower stack needs: with a StackSize of 2 the IRP gets 3, the
    // first taken by this layer and the rest left for the drivers below.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower_->StackSize + 1), FALSE);
    if (irp == nullptr) return nullptr;
    // The kit's own location first, so a completion routine sees a device.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    return irp;
}

NTSTATUS KUsbLowerDevice::SubmitUrb(PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context,
                                    ULONG timeout_ms) {
    if (urb == nullptr) return STATUS_INVALID_PARAMETER;
    PIRP irp = BuildUrbIrp(urb);
    if (irp == nullptr) return lower_ ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NO_SUCH_DEVICE;
    if (completion != nullptr) {
        // From here the completion routine owns the IRP and may have freed it before IoCallDriver
        // returns, so irp is not touched again.
        IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
        return IoCallDriver(lower_, irp);
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        IoFreeIrp(irp);
        return STATUS_INVALID_DEVICE_STATE;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, OnSyncDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower_, irp);
    LARGE_INTEGER due;
    // Negative means relative to now, in units of 100 ns: 5 ms becomes -50,000.
    due.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10'000;
    NTSTATUS status = STATUS_SUCCESS;
    if (mirel::kernel::WaitLettingTimeRun(&done, timeout_ms ? &due : nullptr) == STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        // Cancelling only asks for an early end. Until completion the lower driver may still use
        // the URB, and the event lives on this stack, so this wait has no limit. A request that
        // finishes normally meanwhile still reports STATUS_IO_TIMEOUT.
        mirel::kernel::WaitLettingTimeRun(&done, nullptr);
        status = STATUS_IO_TIMEOUT;
    }
    if (status == STATUS_SUCCESS) status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// ---- Requests on the default pipe -------------------------------------------

NTSTATUS KUsbLowerDevice::GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* descriptor) {
    if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
    _URB_CONTROL_REQUEST c;
    FillControl(c, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, true, descriptor, sizeof *descriptor);
    // The descriptor type goes in the high byte, the index in the low one: type 1, index 0 gives
    // 0x0100.
    c.Value = USB_DEVICE_DESCRIPTOR_TYPE << 8;
    NTSTATUS s = UrbResult(SubmitUrb(reinterpret_cast<PURB>(&c)), reinterpret_cast<PURB>(&c));
    if (NT_SUCCESS(s) && c.TransferBufferLength != sizeof *descriptor) s = STATUS_DEVICE_DATA_ERROR;
    return s;
}

NTSTATUS KUsbLowerDevice::ReadConfigurationDescriptor(ULONG length) {
    // The lower bound leaves room for the header fields used below; the upper one is the most a
    // control transfer's 16-bit length can express.
    if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR) || length > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> buffer(length);
    _URB_CONTROL_REQUEST c;
    FillControl(c, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, true, buffer.data(), length);
    c.Value = USB_CONFIGURATION_DESCRIPTOR_TYPE << 8;
    NTSTATUS s = UrbResult(SubmitUrb(reinterpret_cast<PURB>(&c)), reinterpret_cast<PURB>(&c));
    if (!NT_SUCCESS(s)) return s;
    if (c.TransferBufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return STATUS_DEVICE_DATA_ERROR;
    buffer.resize(c.TransferBufferLength);
    // The kept copy never claims more than came back: parsers stop at its end.
    auto* d = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(buffer.data());
    // After reading just 9 bytes of a 32-byte configuration, the kept wTotalLength is 9, so the
    // full size cannot be learned from this copy.
    if (d->wTotalLength > buffer.size()) d->wTotalLength = static_cast<USHORT>(buffer.size());
    // Swapped in only on success, so a failed read keeps the former descriptor. Pointers obtained
    // earlier from ConfigurationDescriptor dangle once this returns.
    config_.swap(buffer);
    return STATUS_SUCCESS;
}

USB_CONFIGURATION_DESCRIPTOR* KUsbLowerDevice::ConfigurationDescriptor() const {
    if (config_.empty()) return nullptr;
    return reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(const_cast<uint8_t*>(config_.data()));
}

NTSTATUS KUsbLowerDevice::GetStatus(USHORT* status) {
    uint8_t data[2] = {};
    _URB_CONTROL_REQUEST c;
    FillControl(c, URB_FUNCTION_GET_STATUS_FROM_DEVICE, true, data, sizeof data);
    NTSTATUS s = UrbResult(SubmitUrb(reinterpret_cast<PURB>(&c)), reinterpret_cast<PURB>(&c));
    if (NT_SUCCESS(s) && c.TransferBufferLength != sizeof data) s = STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(s) && status != nullptr) *status = static_cast<USHORT>(data[0] | data[1] << 8);
    return s;
}

NTSTATUS KUsbLowerDevice::SetFeature(USHORT feature) {
    _URB_CONTROL_REQUEST c;
    FillControl(c, URB_FUNCTION_SET_FEATURE_TO_DEVICE, false, nullptr, 0);
    c.Value = feature;
    return UrbResult(SubmitUrb(reinterpret_cast<PURB>(&c)), reinterpret_cast<PURB>(&c));
}

NTSTATUS KUsbLowerDevice::ClearFeature(USHORT feature) {
    _URB_CONTROL_REQUEST c;
    FillControl(c, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, false, nullptr, 0);
    c.Value = feature;
    return UrbResult(SubmitUrb(reinterpret_cast<PURB>(&c)), reinterpret_cast<PURB>(&c));
}

NTSTATUS KUsbLowerDevice::VendorRequest(bool in, UCHAR request, USHORT value, USHORT index,
                                        PVOID buffer, ULONG length, ULONG* actual) {
    _URB_CONTROL_REQUEST c;
    FillControl(c, URB_FUNCTION_VENDOR_DEVICE, in, buffer, length);
    c.Request = request;
    c.Value = value;
    c.Index = index;
    NTSTATUS s = UrbResult(SubmitUrb(reinterpret_cast<PURB>(&c)), reinterpret_cast<PURB>(&c));
    // A failed request reports 0 bytes, whatever the URB's length field holds.
    if (actual != nullptr) *actual = NT_SUCCESS(s) ? c.TransferBufferLength : 0;
    return s;
}

// ---- Configuration ------------------------------------------------------------

void KUsbLowerDevice::AppendInterface(const InterfaceEntry& entry) {
    KIRQL old;
    KeAcquireSpinLock(&listLock_, &old);
    interfaces_.push_back(entry);
    KeReleaseSpinLock(&listLock_, old);
}

std::vector<KUsbLowerDevice::InterfaceEntry> KUsbLowerDevice::TakeInterfaces() {
    std::vector<InterfaceEntry> out;
    KIRQL old;
    KeAcquireSpinLock(&listLock_, &old);
    // Taking and emptying the list is one step under the lock, so two callers cannot receive the
    // same entry.
    out.swap(interfaces_);
    KeReleaseSpinLock(&listLock_, old);
    return out;
}

size_t KUsbLowerDevice::InterfaceCount() const {
    KIRQL old;
    KeAcquireSpinLock(&listLock_, &old);
    const size_t n = interfaces_.size();
    KeReleaseSpinLock(&listLock_, old);
    return n;
}

USBD_INTERFACE_INFORMATION* KUsbLowerDevice::ConfiguredInterface(size_t i) const {
    KIRQL old;
    KeAcquireSpinLock(&listLock_, &old);
    // The lock covers the lookup only; the returned record stays valid just as long as its owner
    // keeps it allocated.
    USBD_INTERFACE_INFORMATION* info = i < interfaces_.size() ? interfaces_[i].info : nullptr;
    KeReleaseSpinLock(&listLock_, old);
    return info;
}

NTSTATUS KUsbLowerDevice::ActivateConfiguration() {
    if (config_.empty()) return STATUS_INVALID_DEVICE_STATE;
    // Works on a copy because the lock raises the IRQL to DISPATCH_LEVEL, while SubmitUrb has to
    // wait at PASSIVE_LEVEL. The records behind the info pointers are still shared and must
    // outlive the call.
    const std::vector<InterfaceEntry> list = [&] {
        KIRQL old;
        KeAcquireSpinLock(&listLock_, &old);
        std::vector<InterfaceEntry> copy = interfaces_;
        KeReleaseSpinLock(&listLock_, old);
        return copy;
    }();
    if (list.empty()) return STATUS_INVALID_PARAMETER;
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (const InterfaceEntry& e : list) size += e.info->Length;
    // The URB header stores its length in 16 bits.
    if (size > 0xFFFF) return STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> buffer(size);
    auto* urb = reinterpret_cast<_URB_SELECT_CONFIGURATION*>(buffer.data());
    urb->Hdr.Length = static_cast<USHORT>(size);
    urb->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->ConfigurationDescriptor = ConfigurationDescriptor();
    size_t at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (const InterfaceEntry& e : list) {
        std::memcpy(buffer.data() + at, e.info, e.info->Length);
        at += e.info->Length;
    }
    NTSTATUS s = UrbResult(SubmitUrb(reinterpret_cast<PURB>(urb)), reinterpret_cast<PURB>(urb));
    if (!NT_SUCCESS(s)) return s;
    configuration_ = urb->ConfigurationHandle;
    at = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (const InterfaceEntry& e : list) {
        // The records were packed back to back in list order, so the same walk finds each one
        // again and returns its pipe data to the owner.
        std::memcpy(e.info, buffer.data() + at, e.info->Length);
        at += e.info->Length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KUsbLowerDevice::DeconfigureDevice() {
    _URB_SELECT_CONFIGURATION urb;
    std::memset(&urb, 0, sizeof urb);
    urb.Hdr.Length = static_cast<USHORT>(offsetof(_URB_SELECT_CONFIGURATION, Interface));
    urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // Cleared before sending, so the old handle is gone even if the request fails.
    configuration_ = nullptr;
    return UrbResult(SubmitUrb(reinterpret_cast<PURB>(&urb)), reinterpret_cast<PURB>(&urb));
}
