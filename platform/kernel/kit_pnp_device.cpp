/*
 * Takes each IRP of a kit device from the driver's dispatch table to the C++ object behind it.
 * Dispatch asks Admit, which checks the gate in the device extension and counts the request on the
 * object, then calls the virtual operation for the major function. That operation, or a helper it
 * ends in, completes the IRP or sends it down and lowers the count once. START opens the gate,
 * REMOVE closes it and waits for the count to reach zero, and the destructor clears the
 * extension's pointer to the object.
 */
#include "platform/kernel/kit_pnp_device.h"

#include <cstring>

#include "platform/kernel/interlocked.h"
#include "platform/kernel/kit_driver.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/poll.h"

namespace {

// What the device object keeps of its kit object. The device object (and
// so this) outlives the object while a handle or a caller still holds it:
// a request that reaches the device finds here, under the lock, whether the
// object may take it, and is counted on the object before the lock goes.
struct Extension {
    KSPIN_LOCK lock;
    KPnpDevice* device;  // nullptr once the object is gone
    bool waitsForStart;  // in a Plug and Play stack and not started yet
    bool removed;        // IRP_MN_REMOVE_DEVICE has come
};

Extension* ExtensionOf(PDEVICE_OBJECT device) {
    // The cast checks nothing: it holds for device objects created by the constructor below, so Of
    // and Admit test KitMade first.
    return static_cast<Extension*>(device->DeviceExtension);
}

// Sets the gate of device's requests (see Extension).
void SetGate(PDEVICE_OBJECT device, bool waitsForStart, bool removed) {
    Extension* e = ExtensionOf(device);
    KIRQL old;
    KeAcquireSpinLock(&e->lock, &old);
    e->waitsForStart = waitsForStart;
    e->removed = removed;
    KeReleaseSpinLock(&e->lock, old);
}

NTSTATUS OnForwarded(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The event lives on ForwardAndWait's stack, so context must not be touched once it is set.
    // The status returned next stops the completion, which leaves the IRP to the waiter.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

KPnpDevice::KPnpDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, PCWSTR name,
                       ULONG device_type, PCWSTR link, ULONG characteristics, ULONG flags)
    : pdo_(physical_device) {
    KeInitializeSpinLock(&countLock_);
    // Starts set because the count starts at 0, and as a notification event it stays set for every
    // waiter until a request clears it.
    KeInitializeEvent(&idle_, NotificationEvent, TRUE);
    UNICODE_STRING device_name;
    if (name != nullptr) RtlInitUnicodeString(&device_name, name);
    status_ = IoCreateDevice(driver, sizeof(Extension), name ? &device_name : nullptr, device_type,
                             characteristics, FALSE, &device_);
    if (!NT_SUCCESS(status_)) {
        // A null device_ marks the failed object: the destructor and AttachToStack then do
        // nothing, and ConstructorStatus holds the reason.
        device_ = nullptr;
        return;
    }
    Extension* e = ExtensionOf(device_);
    KeInitializeSpinLock(&e->lock);
    e->device = this;
    // A device without a physical device gets no START to wait for, so it takes requests at once.
    e->waitsForStart = physical_device != nullptr;
    // Added with OR, so the flags IoCreateDevice has set, such as DO_DEVICE_INITIALIZING, remain.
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
        // The destructor deletes the link by this copy, as the caller's string may be gone by
        // then. Testing n + 1 leaves room for the final zero, and an empty link_ means that no
        // link was made.
        while (link[n] != 0 && n + 1 < kKernelNameChars) {
            link_[n] = link[n];
            ++n;
        }
        link_[n] = 0;
    }
}

KPnpDevice::~KPnpDevice() {
    if (device_ == nullptr) return;
    DetachFromStack();
    if (link_[0] != 0) {
        UNICODE_STRING link_name;
        RtlInitUnicodeString(&link_name, link_);
        IoDeleteSymbolicLink(&link_name);
    }
    Extension* e = ExtensionOf(device_);
    KIRQL old;
    // Under this lock Admit either has counted its request already or finds nullptr. Requests
    // already counted are not waited for here; the REMOVE case in Pnp does that.
    KeAcquireSpinLock(&e->lock, &old);
    e->device = nullptr;
    KeReleaseSpinLock(&e->lock, old);
    IoDeleteDevice(device_);
}

PDEVICE_OBJECT KPnpDevice::AttachToStack() {
    // A second call changes nothing and returns the device already below; without a device or a
    // physical device the result is nullptr.
    if (device_ == nullptr || pdo_ == nullptr || lower_ != nullptr) return lower_;
    lower_ = IoAttachDeviceToDeviceStack(device_, pdo_);
    // An IRP needs one stack location for each device it passes, so with a lower StackSize of 2
    // this device asks for 3.
    if (lower_ != nullptr) device_->StackSize = static_cast<CCHAR>(lower_->StackSize + 1);
    return lower_;
}

void KPnpDevice::DetachFromStack() {
    // Makes a repeated call harmless: REMOVE detaches, and the destructor calls this again.
    if (lower_ == nullptr) return;
    IoDetachDevice(lower_);
    lower_ = nullptr;
}

namespace {

// Whether device was made by the kit (its extension is an Extension).
bool KitMade(PDEVICE_OBJECT device) {
    // Another driver's extension has a different layout, so a non-null pointer is not enough; the
    // driver object must also be one that KDriver knows.
    return device != nullptr && device->DeviceExtension != nullptr &&
           KDriver::Of(device->DriverObject) != nullptr;
}

}  // namespace

KPnpDevice* KPnpDevice::Of(PDEVICE_OBJECT device) {
    // Unlike Admit, this neither looks at the gate nor counts a request, so the result does not
    // keep the object alive.
    return KitMade(device) ? ExtensionOf(device)->device : nullptr;
}

// ---- Outstanding requests ----------------------------------------------------

LONG KPnpDevice::OutstandingRequests() const {
    return outstanding_;
}

// The count and the idle signal change in one step: a request that arrives
// as the last one ends on another thread never finds the signal set after
// its own count, nor an idle device without it.
void KPnpDevice::IncrementOutstandingRequestCount() {
    KIRQL old;
    KeAcquireSpinLock(&countLock_, &old);
    // Only the step from 0 to 1 clears the event; at higher counts it is clear already.
    if (InterlockedIncrement(&outstanding_) == 1) KeClearEvent(&idle_);
    KeReleaseSpinLock(&countLock_, old);
}

void KPnpDevice::DecrementOutstandingRequestCount() {
    KIRQL old;
    KeAcquireSpinLock(&countLock_, &old);
    // With two requests out, the first decrement gives 1 and leaves waiters asleep, and the second
    // gives 0 and wakes them.
    if (InterlockedDecrement(&outstanding_) == 0) KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&countLock_, old);
}

NTSTATUS KPnpDevice::WaitRemove(ULONGLONG timeout) {
    LARGE_INTEGER due;
    // Negative means relative: a timeout of 10000 becomes -10000, which is 1 ms from now. Zero is
    // passed as nullptr below, because a due time of 0 would end at once.
    due.QuadPart = -static_cast<LONGLONG>(timeout);
    return mirel::kernel::WaitLettingTimeRun(&idle_, timeout ? &due : nullptr);
}

// ---- Dispatch ----------------------------------------------------------------

KPnpDevice* KPnpDevice::Admit(PDEVICE_OBJECT device, UCHAR major, NTSTATUS* refused) {
    *refused = STATUS_INVALID_DEVICE_REQUEST;
    if (!KitMade(device)) return nullptr;
    Extension* e = ExtensionOf(device);
    // These two pass a closed gate because START is itself a Plug and Play request, and a removed
    // device still has to answer them.
    const bool pnpOrPower = major == IRP_MJ_PNP || major == IRP_MJ_POWER;
    KIRQL old;
    KeAcquireSpinLock(&e->lock, &old);
    KPnpDevice* self = e->device;
    if (self == nullptr || (e->removed && !pnpOrPower)) {
        *refused = STATUS_DELETE_PENDING;
        self = nullptr;
    } else if (e->waitsForStart && !pnpOrPower) {
        *refused = STATUS_NO_SUCH_DEVICE;
        self = nullptr;
    } else {
        // Counted before e->lock is released: SetGate takes the same lock, so a request is either
        // counted before REMOVE begins to wait or refused. countLock_ is taken inside e->lock, and
        // code that needs both must keep this order.
        self->IncrementOutstandingRequestCount();
    }
    KeReleaseSpinLock(&e->lock, old);
    return self;
}

NTSTATUS KPnpDevice::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    NTSTATUS refused;
    KPnpDevice* self = Admit(device, major, &refused);
    // Not the member Complete, since a refused request was never counted.
    if (self == nullptr) return mirel::kernel::CompleteIrp(irp, refused, 0);
    switch (major) {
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
    // The IRP may be gone after this call, so the status returned is the argument and not read
    // back from it. The count drops last, which keeps WaitRemove waiting until completion is done.
    mirel::kernel::CompleteIrp(irp, status, information);
    DecrementOutstandingRequestCount();
    return status;
}

NTSTATUS KPnpDevice::PassDown(PIRP irp) {
    // With nothing below, the status already in the IRP becomes the final one, so callers set it
    // before they pass the request down.
    if (lower_ == nullptr) return Complete(irp, irp->IoStatus.Status);
    // The device below reuses this stack location, so no completion routine can be set on this
    // path. The count drops when the call returns, even if the IRP is still pending below.
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS s = IoCallDriver(lower_, irp);
    DecrementOutstandingRequestCount();
    return s;
}

NTSTATUS KPnpDevice::ForwardAndWait(PIRP irp) {
    if (lower_ == nullptr) return irp->IoStatus.Status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copied, not skipped, because the completion routine needs a location of its own. The count
    // stays raised, and the caller still has to complete the IRP.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnForwarded, &done, TRUE, TRUE, TRUE);
    // Any other status means that OnForwarded has already run. The wait has no time limit because
    // done must outlive the request below.
    if (IoCallDriver(lower_, irp) == STATUS_PENDING)
        mirel::kernel::WaitLettingTimeRun(&done, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS KPnpDevice::Pnp(PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The device below starts first so that OnStartDevice can use it. The gate opens only
            // when both succeeded; after a failure it stays as it was.
            NTSTATUS s = ForwardAndWait(irp);
            if (NT_SUCCESS(s)) s = OnStartDevice(irp);
            if (NT_SUCCESS(s)) SetGate(device_, false, false);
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
            // A refusal ends here and the devices below do not see the request. None of these four
            // requests changes the gate.
            if (!NT_SUCCESS(s)) return Complete(irp, s);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            // No new request but Plug and Play and power reaches the object
            // from here; the ones it has are waited for below.
            SetGate(device_, false, true);
            // Comes before the wait so that the hook can finish requests the device still holds,
            // which the wait depends on. Its status is not used: the removal goes on regardless.
            OnRemoveDevice(irp);
            // The remove request itself is not waited for.
            DecrementOutstandingRequestCount();
            WaitRemove(0);
            // Restores the count that PassDown lowers. With two other requests open the count goes
            // 3, 2, down to 0 during the wait, then 1 here and 0 after PassDown.
            IncrementOutstandingRequestCount();
            irp->IoStatus.Status = STATUS_SUCCESS;
            // PassDown needs lower_, so detaching comes after it. The local copy means that, with
            // nothing below, the object is not touched again once the IRP is completed.
            PDEVICE_OBJECT lower = lower_;
            NTSTATUS s = PassDown(irp);
            if (lower != nullptr) DetachFromStack();
            return s;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            // The device below fills in the capabilities first, so the hook adjusts finished
            // values.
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
    // Only device power states concern this device's own hardware here; a system state just goes
    // down.
    if (PowerType(IoGetCurrentIrpStackLocation(irp)) == DevicePowerState)
        return SetDevicePower(irp);
    return DefaultPower(irp);
}

NTSTATUS KPnpDevice::SetDevicePower(PIRP irp) {
    const DEVICE_POWER_STATE state = PowerStateOf(IoGetCurrentIrpStackLocation(irp)).DeviceState;
    if (state == PowerDeviceD0) {
        // On the way up the device below must have power before this one is used; on the way to
        // sleep the order is reversed, and OnDeviceSleep runs before the request goes down.
        NTSTATUS s = lower_ != nullptr ? ForwardAndWait(irp) : STATUS_SUCCESS;
        if (NT_SUCCESS(s)) s = OnDevicePowerUp(irp);
        PoStartNextPowerIrp(irp);
        return Complete(irp, s, irp->IoStatus.Information);
    }
    const NTSTATUS s = OnDeviceSleep(irp);
    if (!NT_SUCCESS(s)) {
        // Called here because this path ends without DefaultPower, which makes the same call; each
        // path makes it once, before the IRP is completed or sent on.
        PoStartNextPowerIrp(irp);
        return Complete(irp, s);
    }
    return DefaultPower(irp);
}

NTSTATUS KPnpDevice::DefaultPower(PIRP irp) {
    // Must come while the IRP still points at this device's stack location, so before the skip
    // below.
    PoStartNextPowerIrp(irp);
    if (lower_ == nullptr) return Complete(irp, irp->IoStatus.Status);
    IoSkipCurrentIrpStackLocation(irp);
    // Power requests go down through PoCallDriver, which is why PassDown is not used here; the
    // count is lowered in the same way.
    NTSTATUS s = PoCallDriver(lower_, irp);
    DecrementOutstandingRequestCount();
    return s;
}
