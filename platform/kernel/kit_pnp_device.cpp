#include "platform/kernel/kit_pnp_device.h"

#include <cstring>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/kit_driver.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/poll.h"

namespace {

struct Extension {
    KPnpDevice* device;
};

NTSTATUS OnForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

KPnpDevice::KPnpDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, PCWSTR name,
                       ULONG device_type, PCWSTR link, ULONG characteristics, ULONG flags)
    : pdo_(physical_device) {
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    UNICODE_STRING device_name;
    if (name != nullptr) RtlInitUnicodeString(&device_name, name);
    status_ = IoCreateDevice(driver, sizeof(Extension), name ? &device_name : nullptr, device_type,
                             characteristics, FALSE, &device_);
    if (!NT_SUCCESS(status_)) {
        device_ = nullptr;
        return;
    }
    static_cast<Extension*>(device_->DeviceExtension)->device = this;
    device_->Flags |= flags;
    if (link != nullptr && name != nullptr) {
        UNICODE_STRING link_name;
        RtlInitUnicodeString(&link_name, link);
        status_ = IoCreateSymbolicLink(&link_name, &device_name);
        if (!NT_SUCCESS(status_)) {
            IoDeleteDevice(device_);
            device_ = nullptr;
            return;
        }
        size_t n = 0;
        while (link[n] != 0 && n + 1 < kKernelNameChars) {
            link_[n] = link[n];
            ++n;
        }
        link_[n] = 0;
    }
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

KPnpDevice::~KPnpDevice() {
    if (device_ == nullptr) return;
    DetachFromStack();
    if (link_[0] != 0) {
        UNICODE_STRING link_name;
        RtlInitUnicodeString(&link_name, link_);
        IoDeleteSymbolicLink(&link_name);
    }
    static_cast<Extension*>(device_->DeviceExtension)->device = nullptr;
    IoDeleteDevice(device_);
}

PDEVICE_OBJECT KPnpDevice::AttachToStack() {
    if (device_ == nullptr || pdo_ == nullptr || lower_ != nullptr) return lower_;
    lower_ = IoAttachDeviceToDeviceStack(device_, pdo_);
    if (lower_ != nullptr) device_->StackSize = static_cast<CCHAR>(lower_->StackSize + 1);
    return lower_;
}

void KPnpDevice::DetachFromStack() {
    if (lower_ == nullptr) return;
    IoDetachDevice(lower_);
    lower_ = nullptr;
}

KPnpDevice* KPnpDevice::Of(PDEVICE_OBJECT device) {
    if (device == nullptr || device->DeviceExtension == nullptr ||
        KDriver::Of(device->DriverObject) == nullptr)
        return nullptr;
    return static_cast<Extension*>(device->DeviceExtension)->device;
}

// ---- Outstanding requests ----------------------------------------------------

LONG KPnpDevice::OutstandingRequests() const {
    return outstanding_;
}

void KPnpDevice::IncrementOutstandingRequestCount() {
    if (InterlockedIncrement(&outstanding_) == 1) KeClearEvent(&idle_);
}

void KPnpDevice::DecrementOutstandingRequestCount() {
    const LONG left = InterlockedDecrement(&outstanding_);
    if (left == 0) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    // A request that arrived meanwhile cleared the event again or will.
    if (left > 0 && outstanding_ > 0) KeClearEvent(&idle_);
}

NTSTATUS KPnpDevice::WaitRemove(ULONGLONG timeout) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(timeout);
    for (;;) {
        NTSTATUS s = mirel::kernel::WaitLettingTimeRun(&idle_, timeout ? &due : nullptr);
        if (s != STATUS_SUCCESS || outstanding_ == 0) return s;
        // Set and cleared again between the wake and the look: wait on.
    }
}

// ---- Dispatch ----------------------------------------------------------------

NTSTATUS KPnpDevice::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    KPnpDevice* self = Of(device);
    if (self == nullptr) return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    self->IncrementOutstandingRequestCount();
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_CREATE:
            return self->Create(irp);
        case IRP_MJ_CLOSE:
            return self->Close(irp);
        case IRP_MJ_CLEANUP:
            return self->CleanUp(irp);
        case IRP_MJ_DEVICE_CONTROL:
            return self->DeviceControl(irp);
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return self->InternalDeviceControl(irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return self->SystemControl(irp);
        case IRP_MJ_PNP:
            return self->Pnp(irp);
        case IRP_MJ_POWER:
            return self->Power(irp);
        default:
            return self->Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS KPnpDevice::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    mirel::kernel::CompleteIrp(irp, status, information);
    DecrementOutstandingRequestCount();
    return status;
}

NTSTATUS KPnpDevice::PassDown(PIRP irp) {
    if (lower_ == nullptr) return Complete(irp, irp->IoStatus.Status);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS s = IoCallDriver(lower_, irp);
    DecrementOutstandingRequestCount();
    return s;
}

NTSTATUS KPnpDevice::ForwardAndWait(PIRP irp) {
    if (lower_ == nullptr) return irp->IoStatus.Status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwarded, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower_, irp) == STATUS_PENDING)
        mirel::kernel::WaitLettingTimeRun(&done, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS KPnpDevice::Pnp(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS s = ForwardAndWait(irp);
            if (NT_SUCCESS(s)) s = OnStartDevice(irp);
            return Complete(irp, s, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: {
            const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
            NTSTATUS s = minor == IRP_MN_QUERY_STOP_DEVICE     ? OnQueryStopDevice(irp)
                         : minor == IRP_MN_STOP_DEVICE         ? OnStopDevice(irp)
                         : minor == IRP_MN_QUERY_REMOVE_DEVICE ? OnQueryRemoveDevice(irp)
                                                               : OnSurpriseRemoval(irp);
            if (!NT_SUCCESS(s)) return Complete(irp, s);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            OnRemoveDevice(irp);
            // The remove request itself is not waited for.
            DecrementOutstandingRequestCount();
            WaitRemove(0);
            IncrementOutstandingRequestCount();
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = lower_;
            NTSTATUS s = PassDown(irp);
            if (lower != nullptr) DetachFromStack();
            return s;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            NTSTATUS s = ForwardAndWait(irp);
            if (NT_SUCCESS(s)) s = OnQueryCapabilities(irp);
            return Complete(irp, s, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return OnQueryDeviceRelations(irp);
        case IRP_MN_QUERY_INTERFACE:
            return OnQueryInterface(irp);
        default:
            return DefaultPnp(irp);
    }
}

NTSTATUS KPnpDevice::Power(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_SET_POWER:
            return OnSetPower(irp);
        case IRP_MN_QUERY_POWER:
            return OnQueryPower(irp);
        case IRP_MN_WAIT_WAKE:
            return OnWaitWake(irp);
        case IRP_MN_POWER_SEQUENCE:
            return OnPowerSequence(irp);
        default:
            return DefaultPower(irp);
    }
}

NTSTATUS KPnpDevice::OnSetPower(PIRP irp) {
    if (PowerType(IoGetCurrentIrpStackLocation(irp)) == DevicePowerState)
        return SetDevicePower(irp);
    return DefaultPower(irp);
}

NTSTATUS KPnpDevice::SetDevicePower(PIRP irp) {
    const DEVICE_POWER_STATE state = PowerStateOf(IoGetCurrentIrpStackLocation(irp)).DeviceState;
    if (state == PowerDeviceD0) {
        NTSTATUS s = lower_ != nullptr ? ForwardAndWait(irp) : STATUS_SUCCESS;
        if (NT_SUCCESS(s)) s = OnDevicePowerUp(irp);
        PoStartNextPowerIrp(irp);
        return Complete(irp, s, irp->IoStatus.Information);
    }
    const NTSTATUS s = OnDeviceSleep(irp);
    if (!NT_SUCCESS(s)) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, s);
    }
    return DefaultPower(irp);
}

NTSTATUS KPnpDevice::DefaultPower(PIRP irp) {
    PoStartNextPowerIrp(irp);
    if (lower_ == nullptr) return Complete(irp, irp->IoStatus.Status);
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS s = PoCallDriver(lower_, irp);
    DecrementOutstandingRequestCount();
    return s;
}
